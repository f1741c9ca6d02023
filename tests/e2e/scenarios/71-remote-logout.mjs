// A supervisor's log-out in the real window with the local stand-ins: the
// session ends on the sign-in page and nothing of it starts again (no record
// of an active session, no remote-action subscription, no query), counted at
// the stand-ins. And the signed-in area entered again in the same session
// keeps its subscription, so an action sent during the re-entry is not lost.
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 71-remote-logout
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { assertEqual, clickAt, runOptions, skipUnless, sleep, waitFor } from '../lib.mjs';
import { admin, chooseOptions, clearFaults, endpoints, enterExam, graphqlRequests, sendAction, signIn, table } from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '71-remote-logout.mjs';

const { build } = runOptions();
const ready = Boolean(endpoints) && Boolean(build) && existsSync(resolve(build, 'bin'));
const why = !endpoints ? 'needs the stand-ins (run inside standins/with-standins.sh)' : 'needs --build';

// How long the window is watched after its session ended.
const QUIET_MS = 6000;
// How late the back end answers an answer's save.
const SLOW_SAVE_MS = 8000;

const subscriptions = () => admin('/_test/subscriptions');
const requestsSince = (id) => admin(`/_test/graphql-requests?since=${id}`);
const lastRequestId = async () => (await requestsSince(0)).reduce((max, r) => Math.max(max, r.id), 0);

// What the stand-ins received: the operation's kind and name, or the realtime start.
function describeRequest(r) {
  if (r.transport === 'realtime') return `realtime ${r.method} ${r.operationName ?? ''}`.trim();
  let kind = '?';
  try {
    kind = /^\s*(query|mutation|subscription)\b/.exec(JSON.parse(r.body).query)?.[1] ?? 'query';
  } catch {
    // recorded as it arrived
  }
  return `${kind} ${r.operationName ?? ''}`.trim();
}

// Where the window is and what it holds of a session.
const windowState = (page) => page.evaluate(() => ({
  path: location.pathname,
  signInForm: document.querySelector('[data-testid="login-form"]') !== null,
  logOutButton: document.querySelector('[data-testid="logout-button"]') !== null,
  tokens: Object.keys(localStorage).filter((k) => k.startsWith('CognitoIdentityServiceProvider.') &&
    /\.(accessToken|idToken|refreshToken)$/.test(k)).length,
}));

async function logOutWhileSaving(ctx) {
  const app = await ctx.launch();
  const page = await app.connect();
  await signIn(page);
  await enterExam(page, '9001');
  await waitFor('the remote-action subscription', async () => (await subscriptions()).length === 1, { timeout: 30000 });
  const sessionsBefore = (await table('active_sessions')).length;

  // A slow back end: the answer just chosen is still being saved when the supervisor logs the
  // applicant out, so the exam page's steps before leaving are still running at the press.
  await admin('/_test/faults', 'POST', { operationName: 'SaveRespuesta', delayMs: SLOW_SAVE_MS, times: -1 });
  await chooseOptions(page, ['2']);
  await waitFor('the answer\'s save', async () => (await graphqlRequests('SaveRespuesta')).length > 0);
  await sendAction({ tipo: 'LOG_OUT' });
  await waitFor('the session-closed dialog', () => page.evaluate(() =>
    document.querySelector('[data-testid="session-closed-button"]') !== null), { timeout: 20000 });
  // The applicant answers the dialog at once, while the exam page still settles its answers.
  await clickAt(page, '[data-testid="session-closed-button"]');
  const pressed = await lastRequestId();

  // The sign-out ends: its tokens are gone.
  await waitFor('the end of the sign-out', async () => (await windowState(page)).tokens === 0, { timeout: 60000 })
    .catch(async (e) => { throw new Error(`${e.message} (window: ${JSON.stringify(await windowState(page))})`); });
  const ended = await lastRequestId();
  await sleep(QUIET_MS);

  const after = await requestsSince(pressed);
  // Between the press and the end of the sign-out only the closing exam's own writes may go out.
  const started = after.filter((r) => r.id <= ended).map(describeRequest)
    .filter((d) => !d.startsWith('mutation ') || d === 'mutation SaveActiveSession');
  assertEqual({
    window: await windowState(page),
    startedWhileEnding: started,
    afterTheEnd: after.filter((r) => r.id > ended).map(describeRequest),
    newActiveSessions: (await table('active_sessions')).length - sessionsBefore,
    subscriptions: (await subscriptions()).length,
  }, {
    window: { path: '/guest/login', signInForm: true, logOutButton: false, tokens: 0 },
    startedWhileEnding: [],
    afterTheEnd: [],
    newActiveSessions: 0,
    subscriptions: 0,
  }, 'the window and what reached the stand-ins after "Entendido"');
}

// The applicant goes back from the home page to the sign-in page they came
// from (the history's back step): the guest area sends them home again, and the
// signed-in area is entered anew in the same session. The back end records that
// entry slowly, so the re-entry lasts a while; an action sent meanwhile must
// still reach the window.
async function actionDuringReEntry(ctx) {
  const app = await ctx.launch();
  const page = await app.connect();
  await signIn(page);
  await waitFor('the remote-action subscription', async () => (await subscriptions()).length === 1, { timeout: 20000 });
  const [before] = await subscriptions();
  const recorded = (await graphqlRequests('SaveActiveSession')).length;
  await page.evaluate(() => { window.__toasts = []; });
  await page.evaluate(() => new MutationObserver(() => {
    for (const t of document.querySelectorAll('[data-sonner-toast]')) {
      if (!window.__toasts.includes(t.textContent.trim())) window.__toasts.push(t.textContent.trim());
    }
  }).observe(document.body, { subtree: true, childList: true }));

  await admin('/_test/faults', 'POST', { operationName: 'SaveActiveSession', delayMs: SLOW_SAVE_MS });
  await page.evaluate(() => history.back());
  await waitFor('the re-entry recording the active session', async () =>
    (await graphqlRequests('SaveActiveSession')).length > recorded, { timeout: 20000 });
  const sent = await sendAction({ tipo: 'ALERT', mensaje: 'Durante la reentrada' });
  await waitFor('the home page', () => page.evaluate(() => location.pathname === '/user'), { timeout: 20000 });
  await waitFor('the subscription after the re-entry', async () => (await subscriptions()).length === 1, { timeout: 20000 });
  const shown = await waitFor('the alert', () => page.evaluate(() => window.__toasts.includes('Durante la reentrada')),
    { timeout: 10000 }).then(() => true, () => false);
  assertEqual({ delivered: sent.delivered, shown, subscriptions: (await subscriptions()).map((x) => x.id) },
    { delivered: 1, shown: true, subscriptions: [before.id] }, 'an action sent during the re-entry');
}

export const tests = [
  ...skipUnless(ready, FILE, {
    name: 'a log-out on the exam page, "Entendido": the sign-in page, and nothing of the session starts again',
    timeoutMs: 150000,
    async run(ctx) {
      try {
        await logOutWhileSaving(ctx);
      } finally {
        await clearFaults();
      }
    },
  }, why),
  ...skipUnless(ready, FILE, {
    name: 'the signed-in area entered again in the same session: an action sent meanwhile reaches the window',
    timeoutMs: 90000,
    async run(ctx) {
      try {
        await actionDuringReEntry(ctx);
      } finally {
        await clearFaults();
      }
    },
  }, why),
];
