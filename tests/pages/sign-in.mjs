#!/usr/bin/env node
// Browser tests of sign-in and the session: the built pages (local build,
// pointed at the stand-ins' default ports) in Debian's Chromium, against the
// running stand-ins.
//
//   bash standins/with-standins.sh node tests/pages/sign-in.mjs [--build pages/build] [--filter text]
import { existsSync, readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { adminRequest } from '../../standins/testing/admin-client.mjs';
import { startServer } from './server.mjs';
import { click, exists, sleep, waitFor } from './ui.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'
];
// The analytics client ignores automated browsers; tests look like a user's.
const USER_AGENT =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';

const CLIENT_ID = 'zelvanelocalpagesclient001';
const READY = { username: 'aspirante.listo', password: 'Listo#2025' };
const TEMPORARY = { username: 'aspirante.nuevo', password: 'Temporal#2025' };

let endpoints;

const pathOf = (page) => { const u = new URL(page.url()); return u.pathname + u.search; };
function expectEqual(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}
async function until(what, fn, expected, timeout = 10000) {
  await waitFor(`${what} to be ${JSON.stringify(expected)}`, async () => JSON.stringify(await fn()) === JSON.stringify(expected), { timeout })
    .catch(async (e) => { throw new Error(`${e.message} (last ${JSON.stringify(await fn())})`); });
}

const admin = async (path, method = 'GET') => (await adminRequest(endpoints, path, { method })).body;
const READY_SUB = '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c01';
/** The identity ids the API was told for `sub` (one row per SaveIdentityId). */
const savedIdentityIds = async (sub) =>
  (await admin('/_test/tables/saved_identity_ids')).filter((r) => r.cognito_sub === sub);

/** Replaces the text of a field by typing, as a user would. */
async function typeInto(page, selector, text) {
  await page.evaluate((s) => { const el = document.querySelector(s); el.focus(); el.select(); }, selector);
  if (text === '') await page.keyboard.press('Backspace');
  else await page.keyboard.type(text);
}

// Every toast shown since the page loaded, in order (recorded by an init script).
function recordToasts() {
  window.__toastNodes = [];
  new MutationObserver((records) => {
    for (const r of records) {
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        const found = n.matches('[data-sonner-toast]') ? [n] : [...n.querySelectorAll('[data-sonner-toast]')];
        for (const t of found) if (!window.__toastNodes.includes(t)) window.__toastNodes.push(t);
      }
    }
  }).observe(document, { subtree: true, childList: true });
}
const toasts = (page) =>
  page.evaluate(() => window.__toastNodes.map((t) => ({ type: t.getAttribute('data-type'), text: t.textContent.trim() })));
/** Waits until exactly the expected toasts have been shown since the last check, then forgets them. */
async function expectToast(page, type, text) {
  await until('the toasts', () => toasts(page), [{ type, text }]);
  await page.evaluate(() => { window.__toastNodes = []; });
}

async function openLogin(page, origin, query = '') {
  await page.goto(`${origin}/guest/login${query}`);
  await waitFor('the sign-in form', () => exists(page, '[data-testid="login-form"]'));
}

async function signIn(page, { username, password }) {
  await typeInto(page, '#username', username);
  await typeInto(page, '#password', password);
  await click(page, '[data-testid="login-submit"]');
}

const tests = [
  {
    name: 'the sign-in form: fields, labels and the show/hide button',
    async run(page, origin) {
      await openLogin(page, origin);
      const form = await page.evaluate(() => {
        const field = (id) => {
          const el = document.getElementById(id);
          return { type: el.type, autocomplete: el.autocomplete, label: el.labels[0]?.textContent.trim() };
        };
        return {
          title: document.querySelector('[data-testid="login-page"] h1').textContent.trim(),
          username: field('username'), password: field('password'),
          button: document.querySelector('[data-testid="login-submit"]').textContent.trim()
        };
      });
      expectEqual(form, {
        title: 'Iniciar sesión',
        username: { type: 'text', autocomplete: 'username', label: 'Usuario' },
        password: { type: 'password', autocomplete: 'current-password', label: 'Contraseña' },
        button: 'Entrar'
      }, 'the form');
      await click(page, '[data-testid="password-toggle"]');
      await until('the password type', () => page.evaluate(() => document.getElementById('password').type), 'text');
      await click(page, '[data-testid="password-toggle"]');
      await until('the password type', () => page.evaluate(() => document.getElementById('password').type), 'password');
    }
  },
  {
    name: 'each failed sign-in shows its toast; the form is disabled while it runs',
    async run(page, origin) {
      await openLogin(page, origin);
      const cases = [
        [{ username: READY.username, password: 'Falsa#2025' }, 'Usuario y/o Contraseña incorrecto(s)'],
        [{ username: 'nadie.existe', password: 'Falsa#2025' }, 'Usuario no encontrado'],
        // An empty password fails inside the library: an unexpected failure.
        [{ username: READY.username, password: '' }, 'Error desconocido, favor de contactar a soporte']
      ];
      for (const [credentials, text] of cases) {
        await page.evaluate(() => {
          // Records whether the form was disabled at any moment after submitting.
          window.__sawBusy = false;
          const observer = new MutationObserver(() => {
            const b = document.querySelector('[data-testid="login-submit"]');
            if (b?.disabled && document.getElementById('username').disabled && document.querySelector('[data-testid="busy-icon"]')) window.__sawBusy = true;
          });
          observer.observe(document.body, { subtree: true, attributes: true, childList: true });
        });
        await signIn(page, credentials);
        await expectToast(page, 'error', text);
        expectEqual(pathOf(page), '/guest/login', 'path');
        if (credentials.password !== '') expectEqual(await page.evaluate(() => window.__sawBusy), true, 'busy while signing in');
        expectEqual(await page.evaluate(() => document.querySelector('[data-testid="login-submit"]').disabled), false, 'busy after');
      }
      // The English texts.
      await page.goto(`${origin}/en/guest/login`);
      await waitFor('the sign-in form', () => exists(page, '[data-testid="login-form"]'));
      await signIn(page, { username: 'nadie.existe', password: 'Falsa#2025' });
      await expectToast(page, 'error', 'User not found');
    }
  },
  {
    name: 'the code parameter: known codes with a toast show it, others show nothing',
    async run(page, origin) {
      const cases = [
        ['8b33383c9eedccbe', [{ type: 'success', text: 'Contraseña cambiada exitosamente, favor de volver a iniciar sesión' }]],
        ['176195584f30956e', [{ type: 'error', text: 'Acción no permitida' }]],
        ['ee13a2be3c537ba9', [{ type: 'error', text: 'Sesión expirada, favor de volver a iniciar sesión' }]],
        ['72a45649160e931b', [{ type: 'error', text: 'Este reto de autenticación no está soportado en esta aplicación. Favor de contactar a soporte.' }]],
        ['b7379a0f1d5c2296', []],
        ['1f9e4fd3b464e8cd', []],
        ['8B33383C9EEDCCBE', []],
        ['no-es-un-codigo', []]
      ];
      for (const [code, expected] of cases) {
        await openLogin(page, origin, `?code=${code}`);
        if (expected.length) await until(`toasts for ${code}`, () => toasts(page), expected);
        else { await sleep(400); expectEqual(await toasts(page), [], `toasts for ${code}`); }
      }
      await page.goto(`${origin}/en/guest/login?code=176195584f30956e`);
      await until('the English toast', () => toasts(page), [{ type: 'error', text: 'Action not allowed' }]);
    }
  },
  {
    name: 'the forced new password: rules, checks, a reload loses the challenge, success ends signed out',
    async run(page, origin) {
      await openLogin(page, origin);
      await signIn(page, TEMPORARY);
      await until('path', () => pathOf(page), '/guest/required-new-password');
      await waitFor('the form', () => exists(page, '[data-testid="new-password-form"]'));
      const rules = () => page.evaluate(() =>
        [...document.querySelectorAll('[data-rule]')].map((li) => `${li.textContent.trim()}:${li.dataset.met}`));
      expectEqual(await rules(), [
        'Mínimo 8 caracteres:false', 'Mínimo 1 mayúscula:false', 'Mínimo 1 minúscula:false', 'Mínimo 1 número:false',
        'Mínimo 1 carácter especial ( #?!@$%^&*- ):false'
      ], 'rules of an empty password');
      await typeInto(page, '#password', 'abc1');
      await until('rules met', () => page.evaluate(() =>
        [...document.querySelectorAll('[data-rule]')].filter((li) => li.dataset.met === 'true').map((li) => li.dataset.rule)),
        ['lowercase', 'digit']);
      expectEqual(await page.evaluate(() => ({
        title: document.querySelector('[data-testid="new-password-page"] h1').textContent.trim(),
        password: document.getElementById('password').labels[0].textContent.trim(),
        confirm: document.getElementById('confirmPassword').labels[0].textContent.trim(),
        autocomplete: [document.getElementById('password').autocomplete, document.getElementById('confirmPassword').autocomplete],
        button: document.querySelector('[data-testid="new-password-submit"]').textContent.trim()
      })), {
        title: 'Cambio de contraseña requerido', password: 'Nueva contraseña', confirm: 'Confirmar contraseña',
        autocomplete: ['new-password', 'new-password'], button: 'Cambiar'
      }, 'the form');

      const checks = [
        ['abc1', '', 'Uno o más campos están vacios'],
        ['Nueva#2025', 'Nueva#2026', 'Las contraseñas no coinciden'],
        ['corta', 'corta', "La contraseña introducida no cumple con las características descritas en el recuadro 'Recuerde'"]
      ];
      for (const [password, confirmation, text] of checks) {
        await typeInto(page, '#password', password);
        await typeInto(page, '#confirmPassword', confirmation);
        await click(page, '[data-testid="new-password-submit"]');
        await expectToast(page, 'error', text);
      }

      // A reload loses the pending challenge: back to the sign-in page, no toast.
      await page.reload();
      await until('path after reload', () => pathOf(page), '/guest/login');
      await sleep(300);
      expectEqual(await toasts(page), [], 'toasts after reload');

      await signIn(page, TEMPORARY);
      await until('path', () => pathOf(page), '/guest/required-new-password');
      await waitFor('the form', () => exists(page, '[data-testid="new-password-form"]'));
      await typeInto(page, '#password', 'Nueva#2025');
      await typeInto(page, '#confirmPassword', 'Nueva#2025');
      await click(page, '[data-testid="new-password-submit"]');
      await until('path', () => pathOf(page), '/guest/login?code=8b33383c9eedccbe');
      await expectToast(page, 'success', 'Contraseña cambiada exitosamente, favor de volver a iniciar sesión');
      expectEqual(await exists(page, '[data-testid="logout-button"]'), false, 'log-out button');
      await signIn(page, { username: TEMPORARY.username, password: 'Nueva#2025' });
      await until('path', () => pathOf(page), '/user');
    }
  },
  {
    name: 'sign-in, restore after a reload, identity id saved once, sign-out revokes the token',
    async run(page, origin) {
      await openLogin(page, origin);
      await signIn(page, READY);
      await until('path', () => pathOf(page), '/user');
      await waitFor('the log-out button', () => exists(page, '[data-testid="logout-button"]'));
      await until('SaveIdentityId requests', async () => (await savedIdentityIds(READY_SUB)).length, 1);
      const saved = await savedIdentityIds(READY_SUB);
      const keys = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('identityIdSaved:') || k.startsWith('aws.cognito.last-user-sub.')));
      expectEqual(keys.sort(), [`aws.cognito.last-user-sub.${endpoints.identityPool.id}`, `identityIdSaved:${saved[0].cognito_sub}`], 'stored keys');

      // A reload keeps the session; the guest area sends the user on.
      await page.reload();
      await waitFor('the log-out button after reload', () => exists(page, '[data-testid="logout-button"]'));
      expectEqual(pathOf(page), '/user', 'path after reload');
      await page.goto(`${origin}/guest/login`);
      await until('path', () => pathOf(page), '/user');

      const refreshToken = await page.evaluate((id) => {
        const user = localStorage.getItem(`CognitoIdentityServiceProvider.${id}.LastAuthUser`);
        return localStorage.getItem(`CognitoIdentityServiceProvider.${id}.${user}.refreshToken`);
      }, CLIENT_ID);
      await waitFor('the log-out button', () => exists(page, '[data-testid="logout-button"]'));
      await click(page, '[data-testid="logout-button"]');
      await click(page, '[data-testid="logout-confirm-button"]');
      await until('path', () => pathOf(page), '/guest/login');
      await waitFor('the log-out button to go', async () => !(await exists(page, '[data-testid="logout-button"]')));
      const res = await fetch(endpoints.userPool.endpoint, {
        method: 'POST',
        headers: { 'content-type': 'application/x-amz-json-1.1', 'x-amz-target': 'AWSCognitoIdentityProviderService.InitiateAuth' },
        body: JSON.stringify({ AuthFlow: 'REFRESH_TOKEN_AUTH', ClientId: CLIENT_ID, AuthParameters: { REFRESH_TOKEN: refreshToken } })
      });
      expectEqual([res.status, (await res.json()).message], [400, 'Refresh Token has been revoked'], 'refresh after sign-out');
      await page.reload();
      await waitFor('the sign-in form', () => exists(page, '[data-testid="login-form"]'));

      // The same user again on this device: no second SaveIdentityId.
      await signIn(page, READY);
      await until('path', () => pathOf(page), '/user');
      await sleep(500);
      expectEqual((await savedIdentityIds(READY_SUB)).length, 1, 'SaveIdentityId requests');
    }
  }
];

async function main() {
  const args = process.argv.slice(2);
  let build = resolve(here, '../../pages/build');
  let filter = null;
  for (let i = 0; i < args.length; i++) {
    if (args[i] === '--build') build = resolve(args[++i]);
    else if (args[i] === '--filter') filter = args[++i];
    else throw new Error(`unknown argument ${args[i]} (usage: sign-in.mjs [--build dir] [--filter text])`);
  }
  if (!process.env.ZELVANE_STANDINS_ENDPOINTS) {
    throw new Error('run inside the stand-ins: bash standins/with-standins.sh node tests/pages/sign-in.mjs');
  }
  endpoints = JSON.parse(readFileSync(process.env.ZELVANE_STANDINS_ENDPOINTS, 'utf8'));
  if (!existsSync(resolve(build, 'index.html'))) throw new Error(`${build}/index.html is missing: run npm run build in pages/`);

  const server = await startServer(build);
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, headless: true });
  let passed = 0;
  let failed = 0;
  try {
    for (const test of tests.filter((t) => !filter || t.name.includes(filter))) {
      const context = await browser.newContext({ userAgent: USER_AGENT, viewport: { width: 1200, height: 800 } });
      await context.addInitScript(() => Object.defineProperty(navigator, 'webdriver', { get: () => false }));
      await context.addInitScript(recordToasts);
      const page = await context.newPage();
      const pageErrors = [];
      page.on('pageerror', (e) => pageErrors.push(e.message));
      try {
        await test.run(page, server.origin);
        if (pageErrors.length) throw new Error(`script errors: ${pageErrors.join('; ')}`);
        console.log(`ok   ${test.name}`);
        passed++;
      } catch (e) {
        console.log(`FAIL ${test.name}\n     ${e.message}`);
        failed++;
      } finally {
        await context.close();
      }
    }
  } finally {
    await browser.close();
    await server.close();
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed ? 1 : 0);
}

main().catch((e) => {
  console.error(e);
  process.exit(1);
});
