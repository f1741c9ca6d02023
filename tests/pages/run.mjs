#!/usr/bin/env node
// Browser tests of the pages' shell: the built pages (local build, pointed at
// the stand-ins' default ports) served on 127.0.0.1 by a server that answers
// like the program's page table, driven in Debian's Chromium with
// playwright-core. Tests of the signed-in area sign in for real.
//
//   bash standins/with-standins.sh node tests/pages/run.mjs [--build pages/build] [--filter text]
import { existsSync, readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './server.mjs';
import { admin } from '../../standins/testing/admin-client.mjs';
import { click, clickButton, clickMenuItem, exists, rootVariable, waitFor } from './ui.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream'
];
// The analytics client ignores automated browsers; tests look like a user's.
const USER_AGENT =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36';

const READY = { username: 'aspirante.listo', password: 'Listo#2025' };
let endpoints;

const pathOf = (page) => { const u = new URL(page.url()); return u.pathname + u.search; };
const ready = (page) => waitFor('the top bar', () => exists(page, '[data-testid="top-bar"]'));
function expectEqual(actual, expected, what) {
  if (actual !== expected) throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}
async function until(page, what, fn, expected) {
  await waitFor(`${what} to be ${JSON.stringify(expected)}`, async () => (await fn()) === expected, { timeout: 5000 })
    .catch(async (e) => { throw new Error(`${e.message} (last ${JSON.stringify(await fn())})`); });
}

async function pressAccessibility(page, label, times) {
  await clickButton(page, 'Accesibilidad');
  await waitFor('the accessibility menu', () => exists(page, '[data-testid="accessibility-menu"]'));
  for (let i = 0; i < times; i++) {
    await click(page, '[data-testid="accessibility-menu"] button', label);
    await page.waitForTimeout(200); // the root's 150 ms transition moves the menu
  }
}

/** Replaces the text of a field by typing, as a user would. */
async function typeInto(page, selector, text) {
  await page.evaluate((s) => { const el = document.querySelector(s); el.focus(); el.select(); }, selector);
  await page.keyboard.type(text);
}

/** Signs the ready applicant in through the sign-in page and waits for the home page. */
async function signIn(page, origin) {
  await page.goto(`${origin}/guest/login`);
  await waitFor('the sign-in form', () => exists(page, '[data-testid="login-form"]'));
  expectEqual(await exists(page, '[data-testid="logout-button"]'), false, 'log-out button before sign-in');
  await typeInto(page, '#username', READY.username);
  await typeInto(page, '#password', READY.password);
  await click(page, '[data-testid="login-submit"]');
  await waitFor('the home page', async () => pathOf(page) === '/user', { timeout: 20000 });
  await waitFor('the log-out button', () => exists(page, '[data-testid="logout-button"]'));
}

/**
 * Holds the user pool's token revocation, the last step of a log-out, until
 * `release()`; `reached()` tells whether the log-out got there.
 */
async function holdRevocation(page) {
  let release;
  const released = new Promise((resolve) => { release = resolve; });
  let reached = false;
  await page.route(`${endpoints.userPool.endpoint.replace(/\/$/, '')}/**`, async (route) => {
    if ((route.request().headers()['x-amz-target'] ?? '').endsWith('.RevokeToken')) {
      reached = true;
      await released;
    }
    await route.continue();
  });
  return { release, reached: () => reached };
}

/** Whether the element's box centre is within 2px of the viewport's. */
const centred = (page, selector) => page.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return Math.abs(r.left + r.width / 2 - innerWidth / 2) <= 2 && Math.abs(r.top + r.height / 2 - innerHeight / 2) <= 2;
}, selector);

/** Every request for the GraphQL root `field` fails, until `clearFaults`. */
const failField = (field) => admin(endpoints, '/_test/faults', 'POST', { field, message: `${field} unavailable`, times: -1 });
const clearFaults = () => admin(endpoints, '/_test/faults', 'DELETE');
/** The visible text of the content area (what a failure leaves on screen). */
const shownText = (page) => page.evaluate(() => (document.querySelector('main')?.innerText ?? '').replace(/\s+/g, ' ').trim());
const testId = (id) => `[data-testid="${id}"]`;

/** The device check counts as done in a page opened from now on (after the home page, which clears it). */
async function deviceCheckDone(page) {
  await waitFor('the home page', () => exists(page, testId('page-home')), { timeout: 20000 });
  await page.evaluate(() => localStorage.setItem('systemConfigSettings', JSON.stringify({ videoId: 'cam', audioId: 'mic' })));
}

/** From the exam list, starts exam 9001 through the blocked-programs dialog. */
async function startFirstExam(page, origin) {
  await deviceCheckDone(page);
  await page.goto(`${origin}/user/1/10/examenes`);
  await waitFor('the startable exam card', () => exists(page, '[data-exam-id="9001"][data-footer="startWithPreflight"]'), { timeout: 20000 });
  await click(page, '[data-exam-id="9001"] [data-testid="exam-start-preflight"]');
  await click(page, testId('exam-start-confirm'));
}

/**
 * Shows the error of a page whose data could not be loaded, waits for the
 * error with its title and then, once the service answers again, for the
 * content, without any action on the page.
 */
async function failsThenRecovers(page, { error, title, content }, fault) {
  const shown = await waitFor(`the load error ${error}`, async () =>
    (await exists(page, testId(error))) && page.evaluate((s) => document.querySelector(s).innerText, testId(error)),
  { timeout: 30000 }).catch(async (e) => { throw new Error(`${e.message} (the page shows: "${await shownText(page)}")`); });
  if (!shown.includes(title)) throw new Error(`the load error reads "${shown}", not "${title}"`);
  expectEqual(await exists(page, testId(content)), false, `${content} while the load failed`);
  expectEqual(await exists(page, `${testId(error)} ${testId('load-retry')}`), true, 'retry button');
  await fault.lift();
  await waitFor(`${content} once the service answers`, () => exists(page, testId(content)), { timeout: 20000 })
    .catch(async (e) => { throw new Error(`${e.message} (the page shows: "${await shownText(page)}")`); });
  expectEqual(await exists(page, testId(error)), false, 'load error after the content came');
}

// Every signed-in page that loads data, opened while the service it needs fails.
const LOAD_FAILURES = [
  { page: 'home', field: 'spAplicacionesByAplicanteSub', path: '/user', error: 'applications-load-error',
    title: 'No se pudieron cargar sus aplicaciones', content: 'application-card' },
  { page: 'stages', field: 'spEtapasAplicacion', path: '/user/1/10/etapas', error: 'stages-load-error',
    title: 'No se pudieron cargar las etapas de la aplicación', content: 'stage-card' },
  { page: 'documents, in English', field: 'spRequerimientos', path: '/en/user/1/10/subir-archivos', error: 'documents-load-error',
    title: 'The required documents could not be loaded', content: 'document-card' },
  { page: 'exam list', field: 'spAplicacionesByAplicanteSub', path: '/user/1/10/examenes', error: 'exams-load-error',
    title: 'No se pudieron cargar los exámenes', content: 'exam-card' },
  { page: 'exam page', field: 'tgPreguntas', open: startFirstExam, error: 'exam-load-error',
    title: 'No se pudieron cargar las preguntas del examen', content: 'question-panel' }
];

const loadFailureTests = [
  ...LOAD_FAILURES.map((row) => ({
    name: `${row.page}: a load that fails says so and the content comes once the service answers`,
    async run(page, origin) {
      await signIn(page, origin);
      await failField(row.field);
      try {
        if (row.open) await row.open(page, origin);
        else await page.goto(`${origin}${row.path}`);
        await failsThenRecovers(page, row, { lift: clearFaults });
      } finally {
        await clearFaults();
      }
    }
  })),
  {
    name: 'exam list: opened with the connection lost it says so, comes back when the connection does; a refresh shows its outcome',
    // Other requests of the page fail too while the connection is down.
    expectedErrors: [/Failed to fetch/],
    async run(page, origin) {
      await signIn(page, origin);
      await deviceCheckDone(page);
      await page.goto(`${origin}/user/1/10/etapas`);
      await waitFor('the stage cards', () => exists(page, testId('stage-card')), { timeout: 20000 });
      // Once there and back, so that the page's own code is at hand offline (the window has it built in).
      await clickButton(page, 'Continuar');
      await waitFor('the exam cards', () => exists(page, testId('exam-card')), { timeout: 20000 })
        .catch(async (e) => { throw new Error(`${e.message} (the page shows: "${await shownText(page)}")`); });
      await clickButton(page, 'Regresar');
      await waitFor('the stage cards', () => exists(page, testId('stage-card')), { timeout: 20000 });
      await page.context().setOffline(true);
      try {
        await clickButton(page, 'Continuar');
        await failsThenRecovers(page, { error: 'exams-load-error', title: 'No se pudieron cargar los exámenes', content: 'exam-card' },
          { lift: () => page.context().setOffline(false) });
      } finally {
        await page.context().setOffline(false);
      }
      const status = () => page.evaluate(() => document.querySelector('[data-testid="exams-refresh-status"]')?.innerText ?? null);
      await failField('spAplicacionesByAplicanteSub');
      try {
        await click(page, testId('exams-refresh'));
        await until(page, 'refresh outcome', status, 'No se pudieron actualizar los exámenes; se muestran los últimos cargados.');
        expectEqual(await exists(page, testId('exam-card')), true, 'cards kept after a failed refresh');
      } finally {
        await clearFaults();
      }
      await waitFor('the refresh button', () => page.evaluate(() => !document.querySelector('[data-testid="exams-refresh"]').disabled));
      await click(page, testId('exams-refresh'));
      await until(page, 'refresh outcome', status, 'Exámenes actualizados');
    }
  }
];

const tests = [
  ...loadFailureTests,
  {
    name: '"/" and the start document redirect to the sign-in page',
    async run(page, origin) {
      for (const [start, target] of [['/', '/guest/login'], ['/index.html', '/guest/login'], ['/en', '/en/guest/login']]) {
        await page.goto(`${origin}${start}`);
        await until(page, `path from ${start}`, () => pathOf(page), target);
        await waitFor('the sign-in page', () => exists(page, '[data-testid="login-page"]'));
      }
    }
  },
  {
    name: 'language switch on a deep route keeps the query, drops the fragment',
    async run(page, origin) {
      await signIn(page, origin);
      await page.goto(`${origin}/user/1/10/etapas?x=1#frag`);
      await waitFor('the stages page', () => exists(page, '[data-testid="page-stages"]'), { timeout: 20000 });
      await clickButton(page, 'Idioma');
      await clickMenuItem(page, 'English');
      await until(page, 'path', () => pathOf(page), '/en/user/1/10/etapas?x=1');
      expectEqual(new URL(page.url()).hash, '', 'fragment');
      await until(page, 'lang', () => page.evaluate(() => document.documentElement.lang), 'en');
      await waitFor('the English log-out label', () =>
        page.evaluate(() => document.querySelector('[data-testid="top-bar"]').textContent.includes('Accessibility')));
      await clickButton(page, 'Idioma');
      await clickMenuItem(page, 'Español');
      await until(page, 'path', () => pathOf(page), '/user/1/10/etapas?x=1');
      await until(page, 'lang', () => page.evaluate(() => document.documentElement.lang), 'es');
    }
  },
  {
    name: 'font size stops at 8px however often it is lowered; the reset gives 16px',
    async run(page, origin) {
      await page.goto(`${origin}/guest/login`);
      await ready(page);
      await pressAccessibility(page, 'Disminuir tamaño de letra', 9);
      await until(page, 'font size', () => rootVariable(page, '--default-font-size'), '8px');
      // The interface is still there to be read and used.
      await until(page, 'sign-in form height', () => page.evaluate(() =>
        document.querySelector('[data-testid="login-form"]').getBoundingClientRect().height > 50), true);
      await click(page, '[data-testid="accessibility-menu"] button', 'Valores por defecto');
      await until(page, 'font size', () => rootVariable(page, '--default-font-size'), '16px');
      await page.waitForTimeout(200);
      await click(page, '[data-testid="accessibility-menu"] button', 'Aumentar tamaño de letra');
      await until(page, 'font size', () => rootVariable(page, '--default-font-size'), '18px');
    }
  },
  {
    name: 'a page opens at the top of the content area',
    async run(page, origin) {
      await signIn(page, origin);
      await page.goto(`${origin}/user/1/10/etapas`);
      await waitFor('the stage cards', () => exists(page, '[data-testid="stage-card"]'), { timeout: 20000 });
      await page.setViewportSize({ width: 1200, height: 200 });
      const area = () => page.evaluate(() => {
        const main = document.querySelector('main');
        return { top: main.scrollTop, room: main.scrollHeight - main.clientHeight };
      });
      await page.evaluate(() => { const main = document.querySelector('main'); main.scrollTop = main.scrollHeight; });
      const before = await area();
      if (before.top <= 0) throw new Error(`the stages page did not scroll (${JSON.stringify(before)})`);
      // Back to the home page by keyboard, from the frame's back button.
      await page.evaluate(() => document.querySelector('main button[aria-label="Regresar"]').focus({ preventScroll: true }));
      await page.keyboard.press('Enter');
      await until(page, 'path', () => pathOf(page), '/user');
      await waitFor('the home page', () => exists(page, '[data-testid="application-card"]'), { timeout: 20000 });
      const after = await area();
      if (after.room <= 0) throw new Error(`the home page has nothing to scroll (${JSON.stringify(after)})`);
      expectEqual(after.top, 0, 'scroll of the content area on the home page');
    }
  },
  {
    name: 'letter spacing three times up gives 3px, the reset 0px',
    async run(page, origin) {
      await page.goto(`${origin}/guest/login`);
      await ready(page);
      await pressAccessibility(page, 'Aumentar espaciado entre letras', 3);
      await until(page, 'letter spacing', () => rootVariable(page, '--default-letter-spacing'), '3px');
      // The second "Valores por defecto" is the letter-spacing row's.
      const resets = await page.$$('[data-testid="accessibility-menu"] button[aria-label="Valores por defecto"]');
      const box = await resets[1].boundingBox();
      await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
      await until(page, 'letter spacing', () => rootVariable(page, '--default-letter-spacing'), '0px');
      await page.reload();
      await ready(page);
      await until(page, 'letter spacing after reload', () => rootVariable(page, '--default-letter-spacing'), '0');
    }
  },
  {
    name: 'the closing dialog ignores Escape and outside clicks until the log-out ends',
    async run(page, origin) {
      await signIn(page, origin);
      const revocation = await holdRevocation(page);
      await clickButton(page, 'Cerrar sesión');
      await waitFor('the confirmation', () => exists(page, '[data-testid="logout-confirm"]'));
      expectEqual(await centred(page, '[data-testid="logout-confirm"]'), true, 'confirmation centred');
      await click(page, '[data-testid="logout-confirm-button"]');
      await waitFor('the closing dialog', () => exists(page, '[data-testid="logout-closing"]'));
      await waitFor('the token revocation', () => revocation.reached());
      expectEqual(await centred(page, '[data-testid="logout-closing"]'), true, 'closing dialog centred');
      await page.keyboard.press('Escape');
      await page.mouse.click(5, 200);
      await page.waitForTimeout(300);
      expectEqual(await exists(page, '[data-testid="logout-closing"]'), true, 'closing dialog after Escape and outside click');
      expectEqual(await page.evaluate(() => document.querySelector('[data-testid="logout-button"]').disabled), true,
                  'log-out button while closing');
      revocation.release();
      await until(page, 'path', () => pathOf(page), '/guest/login');
      await waitFor('the closing dialog to close', async () => !(await exists(page, '[data-testid="logout-closing"]')));
      expectEqual(await exists(page, '[data-testid="logout-button"]'), false, 'log-out button after sign-out');
    }
  },
  {
    name: 'a failed log-out closes the dialog and stays on the page',
    // The failure goes on to the window's unhandled-rejection handler.
    expectedErrors: ['storage unavailable'],
    async run(page, origin) {
      await signIn(page, origin);
      // The log-out fails: the stored session cannot be read. The closing
      // dialog comes and goes at once, so its appearance is recorded.
      await page.evaluate(() => {
        window.__closingSeen = false;
        new MutationObserver(() => {
          if (document.querySelector('[data-testid="logout-closing"]')) window.__closingSeen = true;
        }).observe(document.body, { subtree: true, childList: true });
        const getItem = Storage.prototype.getItem;
        window.__restoreStorage = () => { Storage.prototype.getItem = getItem; };
        Storage.prototype.getItem = function (key) {
          if (this === window.localStorage && String(key).startsWith('CognitoIdentityServiceProvider.')) {
            throw new Error('storage unavailable');
          }
          return getItem.call(this, key);
        };
      });
      await clickButton(page, 'Cerrar sesión');
      await click(page, '[data-testid="logout-confirm-button"]');
      await waitFor('the closing dialog', () => page.evaluate(() => window.__closingSeen));
      await waitFor('the closing dialog to close', async () => !(await exists(page, '[data-testid="logout-closing"]')));
      await page.evaluate(() => window.__restoreStorage());
      await until(page, 'log-out button disabled after the failure',
                  () => page.evaluate(() => document.querySelector('[data-testid="logout-button"]')?.disabled), false);
      await page.waitForTimeout(300);
      expectEqual(pathOf(page), '/user', 'path');
    }
  },
  {
    name: 'the theme choice survives a reload',
    async run(page, origin) {
      await page.goto(`${origin}/guest/login`);
      await ready(page);
      const dark = () => page.evaluate(() => document.documentElement.classList.contains('dark'));
      await clickButton(page, 'Tema');
      await clickMenuItem(page, 'Oscuro');
      await until(page, 'dark class', dark, true);
      await until(page, 'body background', () => page.evaluate(() => getComputedStyle(document.body).backgroundColor),
                  'rgb(9, 9, 11)');
      await page.reload();
      await ready(page);
      await until(page, 'dark class after reload', dark, true);
      await clickButton(page, 'Tema');
      await clickMenuItem(page, 'Claro');
      await until(page, 'dark class', dark, false);
    }
  },
  {
    name: 'an unknown path shows the error page with 404',
    async run(page, origin) {
      for (const path of ['/no/such/page', '/en/no/such/page']) {
        await page.goto(`${origin}${path}`);
        const text = await waitFor('the error page', () =>
          page.evaluate(() => document.querySelector('[data-testid="error-page"]')?.textContent.trim()));
        if (!text.startsWith('404: ')) throw new Error(`error page on ${path} reads "${text}"`);
      }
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
    else throw new Error(`unknown argument ${args[i]} (usage: run.mjs [--build dir] [--filter text])`);
  }
  if (!process.env.ZELVANE_STANDINS_ENDPOINTS) {
    throw new Error('run inside the stand-ins: bash standins/with-standins.sh node tests/pages/run.mjs');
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
      const page = await context.newPage();
      const pageErrors = [];
      page.on('pageerror', (e) => pageErrors.push(e.message));
      try {
        await test.run(page, server.origin);
        const unexpected = pageErrors.filter((m) => !(test.expectedErrors ?? []).some((e) => (e instanceof RegExp ? e.test(m) : e === m)));
        if (unexpected.length) throw new Error(`script errors: ${unexpected.join('; ')}`);
        passed++;
        console.log(`ok    ${test.name}`);
      } catch (e) {
        failed++;
        console.log(`FAIL  ${test.name}\n      ${String(e.stack ?? e).split('\n').join('\n      ')}`);
      } finally {
        await context.close();
      }
    }
  } finally {
    await browser.close();
    await server.close();
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed > 0 ? 1 : 0;
}

main().catch((e) => {
  console.error(e.stack ?? e);
  console.log('0 passed, 1 failed');
  process.exitCode = 1;
});
