// How an attempt ends, in the real window against the local stand-ins:
//  1. answers given while every `SaveRespuesta` is refused are kept when the
//     program is closed by SIGTERM; once the back end serves again and the
//     program starts again with the same profile, opening the same attempt
//     stores every answer with its options, none empty;
//  2. the applicant finishes that attempt while both state mutations answer
//     503: the completion dialog says the finish still waits to be recorded;
//     once the back end serves again the states are recorded and the dialog
//     says so; while it is open a supervisor blocks the exam: no second dialog
//     opens, and the completion dialog still leads to the exam list;
//  3. the window's close (as a window manager's close button sends it) while
//     an answer waits asks first, the window stays; with nothing waiting it closes.
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 83-end
// The first two use the applicant "aspirante.cierre" and its exam 9201, in this order; the third its exam 9202.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, assertEqual, clickAt, onDisplay, skipUnless, sleep, waitFor } from '../lib.mjs';
import {
  EXAMS_PATH, admin, answerSecondAndThird, assertSavesRefusedNoneEmpty, cameraFlags, chooseOptions, chosenOptions,
  clearFaults, confirmFinish, dialogOpen, endpoints, enterExam, examCards, keptKeys, optionSelector, press, refuseOperation,
  sendAction, signedIn as signedInAs, storedAnswers, table, threeAnswers, waitDialog, whileRefused,
} from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '83-end-flows.mjs';

const APPLICANT = { username: 'aspirante.cierre', password: 'Cierre#2025' };
const EXAM = '9201';
const KEPT_PREFIX = 'zelvane.kept-answer.';

// What the applicant gives, as the back end must end up holding it.
const TYPED = 'Escrita antes de cerrar';
const EXPECTED = threeAnswers(TYPED);

const keptAnswers = async (page) => (await keptKeys(page, KEPT_PREFIX)).length;
const stateRows = async (id) => (await table('state_changes')).filter((r) => r.id_aplicante_examen === id)
  .map((r) => [r.mutation, r.id_estado]);
const onList = (page) => page.evaluate((p) => location.pathname === p, EXAMS_PATH);

const CLOSE_WINDOW = join(dirname(fileURLToPath(import.meta.url)), '..', 'tools', 'close-window.py');
// The window's close, as a window manager's close button asks for it.
function askToClose(display, pid) {
  const ids = (onDisplay(display, 'xdotool', 'search', '--onlyvisible', '--pid', String(pid)) ?? '').split('\n').filter(Boolean);
  assert(ids.length > 0, 'no visible window of the program');
  for (const id of ids) {
    const r = spawnSync('python3', [CLOSE_WINDOW, id], { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
    assertEqual(r.status, 0, `close-window.py: ${r.stderr}`);
  }
}
const exited = (app) => app.proc.exitCode !== null || app.proc.signalCode !== null;

// A signal ends the program at once, and cleanly.
async function endBySigterm(app) {
  app.proc.kill('SIGTERM');
  const r = await app.result({ timeout: 20000 });
  assertEqual([r.code, r.signal], [0, null], 'exit on SIGTERM');
}

const signedIn = (page) => signedInAs(page, APPLICANT);

// The program started again on the same profile, signed in.
async function restart(ctx, app, profileDir, env) {
  const again = await ctx.launch({ profileDir, key: app.key, env });
  const page = await again.connect();
  await signedIn(page);
  return { again, page };
}

export const tests = [
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'answers refused, the window closed by SIGTERM, the back end recovers, a restart: every answer arrives, none empty',
    async run(ctx) {
      const profileDir = mkdtempSync(join(tmpdir(), 'zelvane-e2e-end-flows-'));
      const env = { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags() };
      try {
        const app = await ctx.launch({ profileDir, env });
        const page = await app.connect();
        await signedIn(page);
        await enterExam(page, EXAM);

        await whileRefused('SaveRespuesta', 503, async () => {
          await chooseOptions(page, ['2']);
          await answerSecondAndThird(page, TYPED);
          await waitFor('three answers kept on disk', async () => (await keptAnswers(page)) === 3);
          assertEqual(await storedAnswers(EXAM, EXPECTED), {}, 'answers stored during the outage');
          await endBySigterm(app);
        });

        // The back end serves again; the program starts again on the same profile.
        const { again, page: page2 } = await restart(ctx, app, profileDir, env);
        await enterExam(page2, EXAM);
        const stored = () => storedAnswers(EXAM, EXPECTED);
        await waitFor('every kept answer stored', async () =>
          Object.keys(await stored()).length === Object.keys(EXPECTED).length, { timeout: 30000 })
          .catch(async (e) => { throw new Error(`${e.message} (stored ${JSON.stringify(await stored())})`); });
        assertEqual(await stored(), EXPECTED, 'stored answers');
        await waitFor('the kept answers forgotten', async () => (await keptAnswers(page2)) === 0);
        // The first question shows its choice again.
        assertEqual(await chosenOptions(page2), ['2'], 'first question after the restart');

        await assertSavesRefusedNoneEmpty(EXAM, EXPECTED);
        await again.stop();
      } finally {
        rmSync(profileDir, { recursive: true, force: true });
      }
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),

  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'finish while the state mutations answer 503, the completion dialog says it waits, the back end recovers; then a remote block: no second dialog, and the applicant still gets off the page',
    async run(ctx) {
      const app = await ctx.launch({ env: { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags() } });
      const page = await app.connect();
      await signedIn(page);
      await enterExam(page, EXAM);

      const completedText = () => page.evaluate(() =>
        document.querySelector('[data-testid="exam-completed-text"]')?.textContent?.trim() ?? '');
      try {
        await refuseOperation('TgChangeEstadoAplicanteExamen', 503);
        await refuseOperation('SpChangeEstadoAplicanteExamen', 503);
        await confirmFinish(page);
        const waiting = await waitDialog(page, 'exam-completed-dialog', 60000);
        assert(waiting.text.includes('aún no ha quedado registrada'), `completion dialog while the states are refused: ${waiting.text}`);
        assertEqual(await stateRows(EXAM), [], 'states while refused');
      } finally {
        await clearFaults();
      }
      await waitFor('both states recorded', async () =>
        JSON.stringify((await stateRows(EXAM)).sort()) === JSON.stringify([['sp', '4'], ['tg', '4']]), { timeout: 45000 });
      await waitFor('the completion dialog says it is done', async () => (await completedText()).includes('exitosamente'));
      const kept = (await keptKeys(page, 'zelvane.kept-finish.')).length;
      assertEqual(kept, 0, 'end states kept after they were recorded');

      await sendAction({ user: APPLICANT.username, tipo: 'BLOCK_EXAM' });
      await sleep(2000);
      assertEqual(await dialogOpen(page, 'exam-blocked-dialog'), false, 'blocked dialog over the completion dialog');
      assertEqual(await dialogOpen(page, 'exam-completed-dialog'), true, 'completion dialog');

      await clickAt(page, '[data-testid="exam-completed-accept"]');
      await waitFor('the exam list', () => onList(page), { timeout: 20000 });
      await waitFor(`card ${EXAM} finished`, async () =>
        (await examCards(page)).find((c) => c.id === EXAM)?.footer === 'finished', { timeout: 20000 });
      assertEqual((await stateRows(EXAM)).sort(), [['sp', '4'], ['tg', '4']], 'states: the block sent none');
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),

  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'closing the window while an answer waits asks first and the window stays; with nothing waiting it closes',
    async run(ctx) {
      const profileDir = mkdtempSync(join(tmpdir(), 'zelvane-e2e-close-'));
      const env = { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags() };
      try {
        // Exam 9202 (nothing recorded) within its schedule.
        await admin('/_test/schedules', 'POST', { idHorario: '402', remainingSeconds: 3600 });
        const app = await ctx.launch({ profileDir, env });
        const page = await app.connect();
        await signedIn(page);
        await enterExam(page, '9202', 'start');
        await whileRefused('SaveRespuesta', 503, async () => {
          await press(page, optionSelector('2'));
          await waitFor('the answer kept', async () => (await keptAnswers(page)) === 1);
          askToClose(ctx.display, app.proc.pid);
          await sleep(3000);
          assert(!exited(app), 'the window closed with an answer waiting, without asking');
          // A signal still ends the program at once, and the answer stays kept.
          await endBySigterm(app);
        });

        // Started again: the kept answer goes out on entering; then nothing waits and the close goes through.
        const { again, page: page2 } = await restart(ctx, app, profileDir, env);
        await waitFor('the kept answer sent', async () => (await keptAnswers(page2)) === 0, { timeout: 30000 });
        askToClose(ctx.display, again.proc.pid);
        const r = await again.result({ timeout: 20000 });
        assertEqual([r.code, r.signal], [0, null], 'exit on the window\'s close');
      } finally {
        rmSync(profileDir, { recursive: true, force: true });
      }
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),
];
