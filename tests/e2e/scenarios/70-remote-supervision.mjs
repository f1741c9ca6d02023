// Remote supervision in the real window: an applicant signs in through the
// sign-in page, the signed-in area subscribes to remote actions, and actions
// sent through the stand-ins' admin endpoint act on the window.
// Needs the stand-ins on their default ports:
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter remote-supervision
import { assert, assertEqual, clickAt, skipUnless, waitFor } from '../lib.mjs';
import { READY, admin, endpoints, sendAction } from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '70-remote-supervision.mjs';
const subscriptions = async () => (await admin('/_test/subscriptions')).length;

// Every toast shown since it was installed, in order.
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
async function expectToast(page, type, text) {
  const expected = JSON.stringify([{ type, text }]);
  await waitFor(`the toast ${expected}`, async () => JSON.stringify(await toasts(page)) === expected)
    .catch(async (e) => { throw new Error(`${e.message} (shown: ${JSON.stringify(await toasts(page))})`); });
  await page.evaluate(() => { window.__toastNodes = []; });
}

async function typeInto(page, selector, text) {
  await page.evaluate((s) => { const el = document.querySelector(s); el.focus(); el.select(); }, selector);
  await page.keyboard.type(text);
}

// A window whose applicant has signed in through the sign-in page and whose
// signed-in area holds the remote-action subscription.
async function signedInWindow(ctx) {
  await admin('/_test/graphql-requests', 'DELETE');
  const app = await ctx.launch();
  const page = await app.connect();
  await waitFor('the sign-in form', () => page.evaluate(() =>
    location.pathname === '/guest/login' && document.querySelector('[data-testid="login-form"]') !== null));
  await typeInto(page, '#username', READY.username);
  await typeInto(page, '#password', READY.password);
  await clickAt(page, '[data-testid="login-submit"]');
  await waitFor('the home page', () => page.evaluate(() => location.pathname === '/user'), { timeout: 20000 });
  await waitFor('the remote-action subscription', async () => (await subscriptions()) === 1, { timeout: 20000 });
  await page.evaluate(recordToasts);
  return { app, page };
}

export const tests = [
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'remote-supervision: alerts, a message that is not JSON, block and full screen act on the window',
    async run(ctx) {
      const { page } = await signedInWindow(ctx);

      // The signed-in area recorded the active session; the page frame's user card shows the applicant.
      const saved = await admin('/_test/graphql-requests?transport=http&operationName=SaveActiveSession');
      assertEqual(saved.length, 1, 'SaveActiveSession requests');
      await waitFor('the user card', () => page.evaluate(() =>
        (document.querySelector('[data-testid="user-card"]')?.textContent ?? '').trim() !== ''));

      await sendAction({ tipo: 'ALERT', mensaje: 'Mira a la cámara' });
      await expectToast(page, 'warning', 'Mira a la cámara');

      // Not JSON: reported and ignored; the next action still arrives.
      await fetch(endpoints.analytics.events, { method: 'DELETE' });
      await sendAction({ data: 'esto no es JSON' });
      await sendAction({ tipo: 'ALERT' });
      await expectToast(page, 'warning', 'Advertencia!!!');
      await waitFor('the parse report in analytics', async () => {
        const events = await (await fetch(`${endpoints.analytics.events}?event=operation_failed`)).json();
        return events.some((e) => e.properties?.tag === 'monitor_subscription_error' &&
                                  e.properties?.source === 'monitor.subscription.parse');
      }, { timeout: 20000 });

      assertEqual(await page.evaluate(() => window.__zelvaneStores.ExamBlockedStore.isBlocked), false, 'flag before');
      await sendAction({ tipo: 'BLOCK_EXAM' });
      await waitFor('the exam-blocked flag', () => page.evaluate(() => window.__zelvaneStores.ExamBlockedStore.isBlocked));

      const normalWidth = await page.evaluate(() => window.innerWidth);
      assert(normalWidth < (await page.evaluate(() => screen.width)), `window already full screen (${normalWidth})`);
      await sendAction({ tipo: 'ENTER_FULLSCREEN' });
      await waitFor('full screen', () => page.evaluate(() => window.innerWidth === screen.width && window.innerHeight === screen.height));
      await sendAction({ tipo: 'EXIT_FULLSCREEN' });
      await waitFor('the normal size', () => page.evaluate((w) => window.innerWidth === w, normalWidth));
      assertEqual(await toasts(page), [], 'no further toasts');
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'remote-supervision: an application\'s pages take the institution\'s colours and give them back when left',
    async run(ctx) {
      const { page } = await signedInWindow(ctx);
      const colours = () => page.evaluate(() => {
        const css = getComputedStyle(document.documentElement);
        return ['primary', 'secondary', 'tertiary', 'neutral'].map((n) => css.getPropertyValue(`--${n}`).trim());
      });
      const before = await colours();
      // A full load of an application page: the session is restored from storage.
      await page.evaluate(() => location.assign('/user/1/10/etapas'));
      await waitFor('the institution\'s colours', async () =>
        JSON.stringify(await colours()) === JSON.stringify(['#1d4ed8', '#0f766e', '#f59e0b', '#f1f5f9']), { timeout: 20000 })
        .catch(async (e) => { throw new Error(`${e.message} (have ${JSON.stringify(await colours())})`); });
      // Leave through the router (a link click), which unmounts the application layout.
      await page.evaluate(() => {
        const a = document.createElement('a');
        a.href = '/user';
        a.id = 'e2e-leave';
        a.textContent = 'leave';
        a.style.cssText = 'position:fixed;left:0;top:40px;z-index:99999;padding:8px;background:#fff';
        document.body.appendChild(a);
      });
      await clickAt(page, '#e2e-leave');
      await waitFor('the home page', () => page.evaluate(() => location.pathname === '/user'));
      await waitFor('the colours from before', async () => JSON.stringify(await colours()) === JSON.stringify(before))
        .catch(async (e) => { throw new Error(`${e.message} (have ${JSON.stringify(await colours())}, before ${JSON.stringify(before)})`); });
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'remote-supervision: a remote log-out opens the session-closed dialog, whose button leads to the sign-in page',
    async run(ctx) {
      const { page } = await signedInWindow(ctx);
      await sendAction({ tipo: 'LOG_OUT' });
      await waitFor('the session-closed dialog', () => page.evaluate(() =>
        document.querySelector('[data-testid="session-closed-dialog"]') !== null));
      const dialog = await page.evaluate(() => {
        const d = document.querySelector('[data-testid="session-closed-dialog"]');
        return { title: d.querySelector('[role="heading"]')?.textContent.trim(), button: d.querySelector('button')?.textContent.trim(),
                 buttons: d.querySelectorAll('button').length };
      });
      assertEqual(dialog, { title: 'Sesión cerrada', button: 'Entendido', buttons: 1 }, 'the dialog');
      // The subscription ended with the log-out.
      await waitFor('the subscription to end', async () => (await subscriptions()) === 0);
      // Escape does not close it.
      await page.keyboard.press('Escape');
      await new Promise((r) => setTimeout(r, 300));
      assert(await page.evaluate(() => document.querySelector('[data-testid="session-closed-dialog"]') !== null),
             'Escape closed the dialog');
      // The dialog sits centred in the window.
      const box = await page.evaluate(() => {
        const r = document.querySelector('[data-testid="session-closed-dialog"]').getBoundingClientRect();
        return { centreX: Math.round(r.left + r.width / 2), centreY: Math.round(r.top + r.height / 2),
                 width: innerWidth, height: innerHeight };
      });
      assert(Math.abs(box.centreX - box.width / 2) <= 1 && Math.abs(box.centreY - box.height / 2) <= 1,
             `dialog not centred: ${JSON.stringify(box)}`);
      await clickAt(page, '[data-testid="session-closed-button"]');
      await waitFor('the sign-in page', () => page.evaluate(() =>
        location.pathname === '/guest/login' && document.querySelector('[data-testid="login-form"]') !== null &&
        document.querySelector('[data-testid="session-closed-dialog"]') === null), { timeout: 20000 })
        .catch(async (e) => {
          const where = await page.evaluate(() => ({
            path: location.pathname,
            dialog: document.querySelector('[data-testid="session-closed-dialog"]') !== null,
            form: document.querySelector('[data-testid="login-form"]') !== null,
          }));
          throw new Error(`${e.message} (window: ${JSON.stringify(where)})`);
        });
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),
];
