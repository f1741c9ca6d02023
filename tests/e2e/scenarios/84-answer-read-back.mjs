// The back end ends with the newest answer when the link delivers an older
// save after a newer one, in the real window against the local stand-ins
// (the link's faults are the GraphQL stand-in's delivery faults):
//  1. a confirmed save of the first question is delivered a second time 25 s
//     later, after the applicant chose another option that was stored and
//     confirmed: the page saw no failure, and within 3 minutes the back end
//     holds the newer option again while the page still shows it;
//  2. an older save that can still land when the page stops watching, however
//     the page is left. In one window, one applicant after the other (their
//     waits overlap), the first save of the first question is held past the
//     page's 20 s time limit and the applicant chooses another option 1.5 s
//     after the time-out (stored at once):
//     a. held 35 s; "Terminar" at 25 s while both state mutations answer 500
//        after they were applied: the finish dialog says it waits for the older
//        save and counts no answer already stored; the end state is recorded
//        only once the held save has landed and the back end holds the newer
//        option again, once per mutation, and the completion dialog says it is
//        recorded; then
//        "Aceptar" and the top bar's "Cerrar sesión": 90 s after the sign-out
//        the back end holds the newer option;
//     b. held 50 s; the top bar's "Cerrar sesión" at 24 s, and no new sign-in:
//        the sign-out says what it waits for, and 2 minutes after the first
//        answer the back end holds the newer option;
//     c. held 50 s; at 24 s a supervisor blocks the exam and logs the applicant
//        out a second later: the first press of "Entendido" leads to the
//        sign-in page, and 2 minutes after the first answer the back end holds
//        the newer option.
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 84-answer
// The first uses "aspirante.lectura" and its exam 9501; the second that exam
// too (and finishes it), then "aspirante.duda" (9801) and "aspirante.salida" (9901).
import { assertEqual, clickAt, skipUnless, sleep, waitFor } from '../lib.mjs';
import {
  admin, cameraFlags, chooseOptions, chosenOptions, confirmFinish, endpoints, enterExam, examHook, sendAction, signIn,
  signOutFromTopBar, table, waitDialog,
} from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '84-answer-read-back.mjs';

const APPLICANT = { username: 'aspirante.lectura', password: 'Lectura#2025' };
const DOUBT = { username: 'aspirante.duda', password: 'Duda#2025' };
const LEAVING = { username: 'aspirante.salida', password: 'Salida#2025' };
const EXAM = '9501';
const QUESTION = '7001';
const firstSave = (exam = EXAM) => ({ operationName: 'SaveRespuesta', match: { idAplicanteExamen: exam, idPregunta: QUESTION } });
const FIRST_SAVE = firstSave();

/** The option the back end holds for the first question, or null. */
async function held(exam = EXAM) {
  const row = (await table('answers')).find((a) => a.id_aplicante_examen === exam && a.id_pregunta === QUESTION);
  return row ? String(JSON.parse(row.detalle).respuestas[0]?.idRespuesta ?? '') : null;
}

/** The options of the first question in the order the back end received their saves. */
async function arrivals(exam = EXAM) {
  return (await table('answer_log'))
    .map((r) => JSON.parse(r.input))
    .filter((i) => i.idAplicanteExamen === exam && i.idPregunta === QUESTION)
    .map((i) => String(JSON.parse(i.respuesta).respuestas[0]?.idRespuesta ?? ''));
}

const stateRows = async (exam) => (await table('state_changes')).filter((r) => r.id_aplicante_examen === exam)
  .map((r) => `${r.mutation} ${r.id_estado}`).sort();

async function openExam(ctx) {
  const app = await ctx.launch({ env: { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags() } });
  const page = await app.connect();
  await signIn(page, APPLICANT);
  await enterExam(page, EXAM);
  return page;
}

const onSignIn = (page) => page.evaluate(() => location.pathname === '/guest/login');
const text = (page, testid) => page.evaluate((t) =>
  document.querySelector(`[data-testid="${t}"]`)?.textContent?.replace(/\s+/g, ' ').trim() ?? '', testid);

/**
 * The first save of the first question is held `holdMs`; option 1, then at 21.5 s (1.5 s after the
 * page's time-out) option 2, stored at once. Returns when option 1 was chosen.
 */
async function newerAfterHeld(page, exam, holdMs) {
  await admin('/_test/faults', 'POST', { ...firstSave(exam), holdMs });
  const t0 = Date.now();
  await chooseOptions(page, ['1']);
  await sleep(21500 - (Date.now() - t0));
  await chooseOptions(page, ['2']);
  await waitFor(`option 2 of ${exam} stored`, async () => (await held(exam)) === '2', { timeout: 20000 });
  return t0;
}

const secondsSince = (t) => ((Date.now() - t) / 1000).toFixed(1);

export const tests = [
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'a confirmed save delivered again 25 s later, after a newer one: within 3 minutes the back end holds the newer',
    timeoutMs: 5 * 60000,
    async run(ctx) {
      const page = await openExam(ctx);
      const before = (await arrivals()).length;
      await admin('/_test/faults', 'POST', { ...FIRST_SAVE, duplicateAfterMs: 25000 });
      const t0 = Date.now();
      await chooseOptions(page, ['3']);
      await waitFor('option 3 stored', async () => (await held()) === '3', { timeout: 20000 });
      await chooseOptions(page, ['4']);
      await waitFor('option 4 stored and confirmed', async () =>
        (await held()) === '4' && (await examHook(page))?.pendingAnswers === 0, { timeout: 20000 });

      // The copy of the first save lands after the newer one.
      await waitFor('the copy of the first save', async () => (await arrivals()).slice(before).length >= 3, { timeout: 40000 });
      assertEqual((await arrivals()).slice(before, before + 3), ['3', '4', '3'], 'arrivals at the back end');
      console.log(`      the copy landed at ${secondsSince(t0)} s; the back end holds ${await held()}`);

      await waitFor('the back end holding option 4 again', async () => (await held()) === '4', { timeout: 180000 - (Date.now() - t0), interval: 1000 })
        .catch(async (e) => { throw new Error(`${e.message} (holds ${await held()}, arrivals ${await arrivals()})`); });
      console.log(`      option 4 held again at ${secondsSince(t0)} s`);
      assertEqual(await chosenOptions(page), ['4'], 'the page shows');
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),

  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'a save that can still land when the page stops watching: after the finish, a sign-out and a supervisor\'s log-out, the back end ends with the newer answer',
    timeoutMs: 8 * 60000,
    async run(ctx) {
      // Every fault found is told at the end, so that one run shows them all.
      const faults = [];
      const check = async (what, ok, detail) => {
        if (!(await ok())) faults.push(`${what}${detail ? ` (${await detail()})` : ''}`);
      };
      const page = await openExam(ctx);

      // a. The finish, while the end state's replies are lost after it was recorded.
      const before = (await arrivals()).length;
      const t0 = await newerAfterHeld(page, EXAM, 35000);
      await sleep(Math.max(0, 25000 - (Date.now() - t0)));
      for (const operationName of ['TgChangeEstadoAplicanteExamen', 'SpChangeEstadoAplicanteExamen']) {
        await admin('/_test/faults', 'POST', { operationName, replyStatus: 500 });
      }
      await confirmFinish(page);
      // What the finish dialog says while it waits: no count of answers already stored, and the doubt's wait.
      const shown = { counts: new Set(), doubt: '' };
      const finishing = (async () => {
        while ((await stateRows(EXAM)).length === 0) {
          const count = await text(page, 'exam-answers-waiting');
          if (count) shown.counts.add(count);
          shown.doubt ||= await text(page, 'exam-answers-doubt');
          await sleep(250);
        }
      })();
      await waitFor('the end state recorded', async () => (await stateRows(EXAM)).length > 0, { timeout: 90000 });
      await finishing;
      console.log(`      the finish dialog said: ${JSON.stringify([...shown.counts])} "${shown.doubt}"`);
      await check('the finish dialog counts no answer already stored', async () => shown.counts.size === 0,
        async () => [...shown.counts].join('; '));
      await check('the finish dialog says it waits for an older save', async () => shown.doubt !== '', async () => 'nothing said');
      const atEnd = { arrivals: (await arrivals()).slice(before), held: await held() };
      console.log(`      end state recorded at ${secondsSince(t0)} s: arrivals ${atEnd.arrivals}, holds ${atEnd.held}`);
      await check('the end state was recorded before the held save landed and was written over',
        () => atEnd.arrivals.includes('1') && atEnd.held === '2', () => JSON.stringify(atEnd));
      await waitDialog(page, 'exam-completed-dialog', 90000);
      await waitFor('the completion dialog says it is recorded', async () =>
        (await text(page, 'exam-completed-text')).includes('exitosamente'), { timeout: 30000 }).catch(() => {});
      await check('the completion dialog says the finish is recorded',
        async () => (await text(page, 'exam-completed-text')).includes('exitosamente'), () => text(page, 'exam-completed-text'));
      await check('each state mutation recorded once', async () =>
        JSON.stringify(await stateRows(EXAM)) === JSON.stringify(['sp 4', 'tg 4']), () => stateRows(EXAM));
      await clickAt(page, '[data-testid="exam-completed-accept"]');
      await waitFor('the exam list', () => page.evaluate(() => location.pathname.endsWith('/examenes')), { timeout: 30000 });
      await signOutFromTopBar(page, 90000);
      const signedOutA = Date.now();
      console.log(`      signed out at ${secondsSince(t0)} s`);

      // b. The top bar's sign-out mid-exam, while the first answer's save is held.
      await signIn(page, DOUBT);
      await enterExam(page, '9801');
      const t1 = await newerAfterHeld(page, '9801', 50000);
      await sleep(Math.max(0, 24000 - (Date.now() - t1)));
      let said = '';
      const watching = (async () => {
        while (!(await onSignIn(page))) {
          said ||= await text(page, 'leaving-wait');
          await sleep(250);
        }
      })();
      await signOutFromTopBar(page, 120000);
      await watching;
      console.log(`      b: signed out at ${secondsSince(t1)} s; the sign-out said "${said}"`);
      await check('the sign-out says what it waits for', async () => said !== '', async () => 'nothing said');

      // c. A supervisor blocks the exam and logs the applicant out a second later, mid-exam.
      await signIn(page, LEAVING);
      await enterExam(page, '9901');
      const t2 = await newerAfterHeld(page, '9901', 50000);
      await sleep(Math.max(0, 24000 - (Date.now() - t2)));
      await sendAction({ user: LEAVING.username, tipo: 'BLOCK_EXAM' });
      await sleep(1000);
      await sendAction({ user: LEAVING.username, tipo: 'LOG_OUT' });
      await waitFor('the session-closed dialog', () => page.evaluate(() =>
        document.querySelector('[data-testid="session-closed-button"]') !== null), { timeout: 20000 });
      await clickAt(page, '[data-testid="session-closed-button"]');
      const firstPress = await waitFor('the sign-in page', () => onSignIn(page), { timeout: 10000 }).then(() => true, () => false);
      await check('the first press of "Entendido" leads to the sign-in page', async () => firstPress,
        () => page.evaluate(() => location.pathname));
      if (!firstPress) {
        await clickAt(page, '[data-testid="session-closed-button"]').catch(() => {});
        await waitFor('the sign-in page after a second press', () => onSignIn(page), { timeout: 20000 });
      }

      // Nobody signs in again: what the back end holds at the checks is final.
      const finalCheck = async (what, due, exam) => {
        await sleep(Math.max(0, due - Date.now()));
        const arrived = await arrivals(exam);
        console.log(`      ${what}: holds ${await held(exam)}; arrivals ${arrived}`);
        await check(`${what}: the back end holds the newer answer`, async () => (await held(exam)) === '2' && arrived.includes('1'),
          async () => `holds ${await held(exam)}, arrivals ${arrived}`);
      };
      await finalCheck('a, 90 s after the sign-out', signedOutA + 90000, EXAM);
      await finalCheck('b, 2 minutes after the first answer', t1 + 120000, '9801');
      await finalCheck('c, 2 minutes after the first answer', t2 + 120000, '9901');
      assertEqual(faults, [], 'faults');
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),
];
