// The session and the exam page against faults, in the real window with the
// local stand-ins: a language switch keeps every page mounted (the sign-in form
// keeps its text; a running exam keeps its connection, recording folder and
// question); an exam whose configuration cannot be had never starts, and the
// list's refresh renews what changed; and answers are still stored after the
// tokens' lifetime has passed (that test takes about 4 min).
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 78-session
// None of these ends exam 9001, which stays startable for the exam-page tests.
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { assert, assertEqual, clickAt, runOptions, skipUnless, sleep, waitFor } from '../lib.mjs';
import {
  EXAMS_PATH, admin, chooseDevices, clearFaults, endpoints, examPath, failField, graphqlRequests, openExamList, READY,
  setTokenLifetime, signIn, startExam, table, waitDialog, examHook,
} from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '78-session-language.mjs';

const { build } = runOptions();
const ready = Boolean(endpoints) && Boolean(build) && existsSync(resolve(build, 'bin'));
const why = !endpoints ? 'needs the stand-ins (run inside standins/with-standins.sh)' : 'needs --build';

const EXAM = '9001';
const SCHEDULE = '401';
const questionLine = (page) => page.evaluate(() => document.querySelector('[data-testid="exam-question-line"]')?.textContent.trim());
const bodyText = (page) => page.evaluate(() => document.body.innerText);

async function signedInWindow(ctx) {
  const app = await ctx.launch();
  const page = await app.connect();
  await signIn(page);
  await chooseDevices(page);
  return { app, page };
}

// Clicks the centre of the first element matching `selector` whose text includes `text`.
async function clickText(page, selector, text) {
  const box = await page.evaluate(([s, t]) => {
    const el = [...document.querySelectorAll(s)].find((e) => e.textContent.includes(t));
    if (!el) return null;
    const r = el.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, [selector, text]);
  if (!box) throw new Error(`no ${selector} with the text ${text}`);
  await page.mouse.click(box.x, box.y);
}

async function chooseLanguage(page, label, prefix) {
  await clickText(page, '[data-testid="top-bar"] button', 'Idioma');
  await waitFor('the language menu', () => page.evaluate(() => document.querySelector('[role="menuitemradio"]') !== null));
  await clickText(page, '[role="menuitemradio"]', label);
  await waitFor(`the ${label} address`, () => page.evaluate((p) => p === '' ? !location.pathname.startsWith('/en/')
    : location.pathname.startsWith(p), prefix));
}

const waitFooter = (page, footer) => waitFor(`card ${EXAM}: ${footer}`, () => page.evaluate(([id, f]) =>
  document.querySelector(`[data-exam-id="${id}"]`)?.getAttribute('data-footer') === f, [EXAM, footer]), { timeout: 20000 });

async function goToSecondQuestion(page) {
  await clickAt(page, '[data-testid="exam-next"]');
  await waitFor('question 2', async () => (await questionLine(page))?.startsWith('Pregunta 2'));
}

export const tests = [
  ...skipUnless(ready, FILE, {
    name: 'a language switch changes the texts in place: the typed sign-in text stays; the exam keeps its connection, folder and question',
    async run(ctx) {
      const app = await ctx.launch();
      const page = await app.connect();
      await page.evaluate(() => window.location.assign('/guest/login'));
      await waitFor('the sign-in form', () => page.evaluate(() => document.querySelector('#username') !== null), { timeout: 20000 });
      await clickAt(page, '#username');
      await page.keyboard.type(READY.username);
      await chooseLanguage(page, 'English', '/en/');
      assertEqual(await page.evaluate(() => document.querySelector('#username').value), READY.username, 'typed user name');
      assert((await bodyText(page)).includes('Username'), 'the sign-in form in English');
      await chooseLanguage(page, 'Español', '');

      await signIn(page);
      await chooseDevices(page);
      await openExamList(page, { [EXAM]: 'startWithPreflight' });
      const connectionsBefore = (await graphqlRequests('SaveConexion')).length;
      await startExam(page, EXAM);
      await waitFor('the uploaders', async () => (await examHook(page))?.uploaders === true, { timeout: 20000 });
      await goToSecondQuestion(page);
      const before = { folder: (await examHook(page)).folderId, line: await questionLine(page) };

      await chooseLanguage(page, 'English', '/en/');
      await waitFor('English texts', async () => (await bodyText(page)).includes('Log out'));
      await sleep(1000);
      assertEqual((await graphqlRequests('SaveConexion')).length - connectionsBefore, 1, 'SaveConexion requests');
      assertEqual({ folder: (await examHook(page)).folderId, line: await questionLine(page) }, before, 'folder and question');
      await chooseLanguage(page, 'Español', '');
      await waitFor('Spanish texts', async () => (await bodyText(page)).includes('Cerrar sesión'));
      assertEqual((await examHook(page)).folderId, before.folder, 'folder after switching back');
      assertEqual((await graphqlRequests('SaveConexion')).length - connectionsBefore, 1, 'SaveConexion requests');
    },
  }, why),

  ...skipUnless(ready, FILE, {
    name: 'a failing configuration request: the card offers no start and the exam page does not start without it',
    async run(ctx) {
      await failField('spConfiguracionAplicacion');
      try {
        const { page } = await signedInWindow(ctx);
        await openExamList(page, { [EXAM]: 'configurationFailed' });
        assert(await page.evaluate((id) => document.querySelector(
          `[data-exam-id="${id}"] [data-testid="exam-start"], [data-exam-id="${id}"] [data-testid="exam-start-preflight"]`) === null, EXAM),
               'a start button without the configuration');

        // Reaching the exam page without a configuration starts nothing.
        const connectionsBefore = (await graphqlRequests('SaveConexion')).length;
        await page.evaluate((p) => { sessionStorage.clear(); location.assign(p); }, examPath(EXAM));
        const dialog = await waitDialog(page, 'exam-no-configuration-dialog');
        assert(dialog.text.includes('Configuración no disponible'), `dialog: ${dialog.text}`);
        await sleep(1500);
        assertEqual(await page.evaluate(() => document.querySelector('[data-testid="page-exam"]') === null), true, 'no exam page');
        assertEqual((await graphqlRequests('SaveConexion')).length, connectionsBefore, 'SaveConexion requests');
        await clickAt(page, '[data-testid="exam-no-configuration-return"]');
        await waitFor('the exam list', () => page.evaluate((p) => location.pathname === p, EXAMS_PATH));
        await waitFooter(page, 'configurationFailed');

        // Once the configuration can be had again, "Reintentar" fetches it and the start is offered.
        await clearFaults();
        await clickAt(page, `[data-exam-id="${EXAM}"] [data-testid="exam-configuration-retry"]`);
        await waitFooter(page, 'startWithPreflight');

        // "Actualizar examenes" renews what changed, here the schedule's remaining time.
        const schedule = (await table('schedules')).find((r) => r.id === SCHEDULE);
        const left = schedule.ends_at - Math.floor(Date.now() / 1000);
        try {
          await admin('/_test/schedules', 'POST', { idHorario: SCHEDULE, remainingSeconds: 0 });
          await clickAt(page, '[data-testid="exams-refresh"]');
          await waitFooter(page, 'outOfSchedule');
        } finally {
          await admin('/_test/schedules', 'POST', { idHorario: SCHEDULE, remainingSeconds: left });
        }
      } finally {
        await clearFaults();
      }
    },
  }, why),

  ...skipUnless(ready, FILE, {
    name: 'tokens issued for 200 s: an answer given after their lifetime is stored',
    timeoutMs: 300000,
    async run(ctx) {
      const LIFETIME_S = 200;
      await setTokenLifetime(LIFETIME_S);
      try {
        const { page } = await signedInWindow(ctx);
        const signedInAt = Date.now();
        await openExamList(page, { [EXAM]: 'startWithPreflight' });
        await startExam(page, EXAM);
        await waitFor('the uploaders', async () => (await examHook(page))?.uploaders === true, { timeout: 20000 });
        const wait = signedInAt + (LIFETIME_S + 15) * 1000 - Date.now();
        if (wait > 0) await sleep(wait);

        const since = Math.floor(Date.now() / 1000);
        await clickAt(page, '[data-testid="option"]');
        const stored = await waitFor('the answer stored after the tokens\' lifetime', async () =>
          (await table('answer_log')).find((r) => r.at >= since), { timeout: 20000 });
        assert(JSON.parse(stored.input).idPregunta !== undefined, `answer: ${stored.input}`);
        const refused = (await graphqlRequests('SaveRespuesta')).filter((r) => r.status === 401);
        assertEqual(refused.length, 0, 'SaveRespuesta requests refused');
      } finally {
        await setTokenLifetime(3600);
      }
    },
  }, why),
];
