// Dialogs in the real window (Chromium 102, which has no individual transform
// properties and no color-mix()): the top bar's two log-out dialogs sit
// centred in the window and wholly inside it, and theme colours with an
// opacity keep it; a double click on a button that opens a dialog leaves the
// dialog open. Needs the stand-ins on their default ports:
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter dialogs
import { readFileSync } from 'node:fs';
import { assert, assertEqual, clickAt, doubleClickDialog, skipUnless, waitFor } from '../lib.mjs';
import { chooseDevices, openExamList, signIn, startExam, table } from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '36-dialogs.mjs';
const READY = { username: 'aspirante.listo', password: 'Listo#2025' };
const endpointsFile = process.env.ZELVANE_STANDINS_ENDPOINTS;
const endpoints = endpointsFile ? JSON.parse(readFileSync(endpointsFile, 'utf8')) : null;

async function typeInto(page, selector, text) {
  await page.evaluate((s) => { const el = document.querySelector(s); el.focus(); el.select(); }, selector);
  await page.keyboard.type(text);
}

// The box of a dialog against the window's viewport.
function boxOf(selector) {
  const r = document.querySelector(selector).getBoundingClientRect();
  return {
    left: r.left, top: r.top, right: r.right, bottom: r.bottom,
    centreX: r.left + r.width / 2, centreY: r.top + r.height / 2,
    width: innerWidth, height: innerHeight,
    transform: getComputedStyle(document.querySelector(selector)).transform,
  };
}

function assertCentred(box, what) {
  const detail = JSON.stringify(box);
  assert(Math.abs(box.centreX - box.width / 2) <= 2 && Math.abs(box.centreY - box.height / 2) <= 2,
         `${what} not centred: ${detail}`);
  assert(box.left >= 0 && box.top >= 0 && box.right <= box.width && box.bottom <= box.height,
         `${what} not inside the window: ${detail}`);
}

export const tests = [
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'dialogs: the log-out confirmation and the closing dialog sit centred in the window',
    async run(ctx) {
      const app = await ctx.launch();
      const page = await app.connect();
      await waitFor('the sign-in form', () => page.evaluate(() =>
        location.pathname === '/guest/login' && document.querySelector('[data-testid="login-form"]') !== null));
      await typeInto(page, '#username', READY.username);
      await typeInto(page, '#password', READY.password);
      await clickAt(page, '[data-testid="login-submit"]');
      await waitFor('the log-out button', () => page.evaluate(() =>
        location.pathname === '/user' && document.querySelector('[data-testid="logout-button"]') !== null),
        { timeout: 20000 });

      await clickAt(page, '[data-testid="logout-button"]');
      await waitFor('the confirmation dialog', () => page.evaluate(() =>
        document.querySelector('[data-testid="logout-confirm"]') !== null));
      assertCentred(await page.evaluate(boxOf, '[data-testid="logout-confirm"]'), 'the confirmation dialog');
      // Every element's outline is the ring colour at half opacity (outline-ring/50).
      const outline = await page.evaluate(() => {
        const probe = document.createElement('span');
        probe.style.color = 'var(--ring)';
        document.body.appendChild(probe);
        const ring = getComputedStyle(probe).color;
        probe.remove();
        return { ring, outline: getComputedStyle(document.querySelector('[data-testid="logout-confirm"]')).outlineColor };
      });
      const ring = /^rgb\((\d+), (\d+), (\d+)\)$/.exec(outline.ring);
      assert(ring && outline.outline === `rgba(${ring[1]}, ${ring[2]}, ${ring[3]}, 0.5)`,
             `ring colour at half opacity: ${JSON.stringify(outline)}`);

      // The closing dialog may stay up only briefly: its box is taken the
      // moment it enters the page.
      await page.evaluate(`window.__boxOf = ${boxOf.toString()}`);
      await page.evaluate(() => {
        window.__closingBox = null;
        const take = () => {
          if (!window.__closingBox && document.querySelector('[data-testid="logout-closing"]'))
            window.__closingBox = window.__boxOf('[data-testid="logout-closing"]');
        };
        new MutationObserver(take).observe(document.body, { subtree: true, childList: true });
      });
      await clickAt(page, '[data-testid="logout-confirm-button"]');
      await waitFor('the closing dialog', () => page.evaluate(() => window.__closingBox !== null));
      assertCentred(await page.evaluate(() => window.__closingBox), 'the closing dialog');
      await waitFor('the sign-in page', () => page.evaluate(() =>
        location.pathname === '/guest/login' && document.querySelector('[data-testid="logout-closing"]') === null),
        { timeout: 20000 });
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'dialogs: a double click on a button that opens a dialog leaves it open, and nothing in it pressed',
    async run(ctx) {
      const app = await ctx.launch();
      const page = await app.connect();
      const card = '[data-testid="exam-card"][data-exam-id="9001"]';
      // Each button that opens a dialog, on its page, and how to get there from the row before.
      const rows = [
        { button: '[data-testid="logout-button"]', dialog: '[data-testid="logout-confirm"]', reach: () => signIn(page) },
        { button: `${card} [data-testid="exam-start-preflight"]`, dialog: '[data-testid="blocked-programs-dialog"]',
          reach: async () => {
            await chooseDevices(page);
            await openExamList(page, { 9001: 'startWithPreflight' });
            await page.evaluate((s) => document.querySelector(s).scrollIntoView({ block: 'center' }), card);
          } },
        { button: '[data-testid="exam-finish"]', dialog: '[data-testid="exam-finish-dialog"]', reach: () => startExam(page, '9001') },
        { button: '[data-testid="question-map-trigger"]', dialog: '[data-testid="question-map"]', reach: async () => {} },
      ];
      const lost = [];
      for (const row of rows) {
        await row.reach();
        const r = await doubleClickDialog(app, ctx.display, page, row.button, row.dialog);
        if (!r.kept) lost.push(r);
        await page.keyboard.press('Escape');
        await waitFor(`${row.dialog} closed by Escape`, () => page.evaluate((d) => document.querySelector(d) === null, row.dialog));
      }
      assertEqual(lost, [], 'dialogs that a double click did not leave open');
      // Neither "Cerrar sesión" nor "Terminar" was pressed by a second click.
      assertEqual(await page.evaluate(() => document.querySelector('[data-testid="login-form"]') === null), true, 'still signed in');
      assertEqual((await table('state_changes')).filter((r) => r.id_aplicante_examen === '9001' && ['4', '5'].includes(r.id_estado)),
                  [], 'exam 9001 ended');
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),
];
