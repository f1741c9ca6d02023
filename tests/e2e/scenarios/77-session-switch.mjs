// Applicants taking turns at one window, in the real window with the local
// stand-ins: "Cerrar sesión" then "Entrar" signs the next applicant in at the
// first press (or says why not), every round; and what a supervisor did to one
// applicant's session (a block received off the exam page) is gone for the next.
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 77-session-switch
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { assert, assertEqual, clickAt, runOptions, skipUnless, waitFor } from '../lib.mjs';
import {
  READY, admin, chooseDevices, endpoints, enterExam, fillInputs, sendAction, signIn, signOutFromTopBar,
} from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '77-session-switch.mjs';

const { build } = runOptions();
const ready = Boolean(endpoints) && Boolean(build) && existsSync(resolve(build, 'bin'));
const why = !endpoints ? 'needs the stand-ins (run inside standins/with-standins.sh)' : 'needs --build';

const OTHER = { username: 'aspirante.cierre', password: 'Cierre#2025' };
const subscriptions = async () => (await admin('/_test/subscriptions')).length;

// One press of "Entrar": where it leads (home, or a message on the sign-in
// page), or "nothing" when the form is back idle on the sign-in page with no
// message after the press was taken (the form was busy, or the address moved).
async function pressEnter(page, user) {
  await page.evaluate(() => {
    window.__pressTaken = false;
    window.__trail = [];
    if (!window.__trailing) {
      window.__trailing = true;
      document.addEventListener('submit', () => (window.__pressTaken = true), true);
      for (const name of ['pushState', 'replaceState']) {
        const original = history[name].bind(history);
        history[name] = (state, title, url) => {
          window.__trail?.push(String(url));
          return original(state, title, url);
        };
      }
    }
  });
  await fillInputs(page, { username: user.username, password: user.password });
  const before = await page.evaluate(() => {
    const button = document.querySelector('[data-testid="login-submit"]');
    const r = button.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return `before the press: body ${document.body.getAttribute('style')}, ` +
      `button's own ${top === button || button.contains(top)}, pointer-events ${getComputedStyle(button).pointerEvents}`;
  });
  await clickAt(page, '[data-testid="login-submit"]');
  const outcome = await waitFor('the outcome of the press', () => page.evaluate(() => {
    if (location.pathname === '/user' && document.querySelector('[data-testid="page-home"]')) return 'home';
    const toast = document.querySelector('[data-sonner-toast]');
    if (toast) return `message: ${toast.textContent.trim()}`;
    const form = document.querySelector('[data-testid="login-submit"]');
    if (window.__pressTaken && location.pathname === '/guest/login' && form && !form.disabled) return 'nothing';
    return null;
  }), { timeout: 30000 }).catch((e) => `no outcome (${e.message})`);
  if (outcome === 'home') return outcome;
  const state = await page.evaluate(() => {
    const button = document.querySelector('[data-testid="login-submit"]');
    const r = button?.getBoundingClientRect();
    const top = r ? document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2) : null;
    return `addresses: ${window.__trail.join(' > ')}; at the button: ${top?.outerHTML.slice(0, 120)}; ` +
      `body: ${document.body.getAttribute('style')}; dialogs: ${document.querySelectorAll('[role="dialog"]').length}`;
  });
  return `${outcome} [${before}; ${state}]`;
}

// A window with the ready applicant signed in and the supervisor's channel open.
async function signedInWindow(ctx) {
  const app = await ctx.launch();
  const page = await app.connect();
  await signIn(page);
  await waitFor('the remote-action subscription', async () => (await subscriptions()) === 1, { timeout: 20000 });
  return page;
}

export const tests = [
  ...skipUnless(ready, FILE, {
    name: '"Cerrar sesión" then "Entrar": every first press signs the next applicant in',
    timeoutMs: 240000,
    async run(ctx) {
      const app = await ctx.launch();
      const page = await app.connect();
      await signIn(page);
      const turns = [OTHER, READY, READY, OTHER, OTHER, READY, OTHER, READY];
      const outcomes = [];
      for (const user of turns) {
        await signOutFromTopBar(page);
        const outcome = await pressEnter(page, user);
        outcomes.push(`${user.username}: ${outcome}`);
        if (outcome !== 'home') break;
      }
      assertEqual(outcomes, turns.map((u) => `${u.username}: home`), 'the first press of every turn');
    },
  }, why),

  ...skipUnless(ready, FILE, {
    name: 'a supervisor\'s log-out, "Entendido", then "Entrar": every first press signs the applicant in again',
    timeoutMs: 180000,
    async run(ctx) {
      const page = await signedInWindow(ctx);
      const outcomes = [];
      for (let round = 0; round < 3; round++) {
        if (round > 0) await waitFor('the remote-action subscription', async () => (await subscriptions()) === 1, { timeout: 20000 });
        await sendAction({ tipo: 'LOG_OUT' });
        await waitFor('the session-closed dialog', () => page.evaluate(() =>
          document.querySelector('[data-testid="session-closed-button"]') !== null), { timeout: 20000 });
        await clickAt(page, '[data-testid="session-closed-button"]');
        await waitFor('the sign-in form', () => page.evaluate(() =>
          location.pathname === '/guest/login' && document.querySelector('[data-testid="login-submit"]')?.disabled === false),
        { timeout: 20000 });
        const outcome = await pressEnter(page, READY);
        outcomes.push(outcome);
        if (outcome !== 'home') break;
      }
      assertEqual(outcomes, ['home', 'home', 'home'], 'the first press of every round');
    },
  }, why),

  ...skipUnless(ready, FILE, {
    name: 'a block received off the exam page ends with its session: the next applicant opens an exam unblocked',
    timeoutMs: 180000,
    async run(ctx) {
      const page = await signedInWindow(ctx);
      const blocked = () => page.evaluate(() => window.__zelvaneStores?.ExamBlockedStore.isBlocked ?? null);
      await sendAction({ tipo: 'BLOCK_EXAM' });
      await waitFor('the block to reach the window', async () => (await blocked()) === true, { timeout: 20000 });

      await signOutFromTopBar(page);
      assertEqual(await pressEnter(page, OTHER), 'home', 'the next sign-in');
      await chooseDevices(page);
      await enterExam(page, '9201');
      assertEqual(await blocked(), false, 'blocked flag in the next session');
      assert(await page.evaluate(() => document.querySelector('[data-testid="exam-blocked-dialog"]') === null),
             'the next applicant\'s exam opened blocked');
    },
  }, why),
];
