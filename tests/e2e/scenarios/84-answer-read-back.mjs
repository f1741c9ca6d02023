// The back end ends with the newest answer when the link delivers an older
// save after a newer one, in the real window against the local stand-ins
// (the link's faults are the GraphQL stand-in's delivery faults):
//  1. a confirmed save of the first question is delivered a second time 25 s
//     later, after the applicant chose another option that was stored and
//     confirmed: the page saw no failure, and within 3 minutes the back end
//     holds the newer option again while the page still shows it;
//  2. the first save of the first question is held 35 s, past the page's
//     20 s time limit; 1.5 s after the time-out the applicant chooses another
//     option, finishes ("Terminar") and leaves ("Aceptar") before the held
//     save lands: within 90 s of "Aceptar" the back end holds the newer option.
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 84-answer
// Both use "aspirante.lectura" and its exam 9501, in this order (the second finishes it).
import { assert, assertEqual, clickAt, skipUnless, sleep, waitFor } from '../lib.mjs';
import {
  admin, cameraFlags, chooseOptions, chosenOptions, confirmFinish, endpoints, enterExam, examHook, signIn, table,
  waitDialog,
} from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '84-answer-read-back.mjs';

const APPLICANT = { username: 'aspirante.lectura', password: 'Lectura#2025' };
const EXAM = '9501';
const QUESTION = '7001';
const FIRST_SAVE = { operationName: 'SaveRespuesta', match: { idAplicanteExamen: EXAM, idPregunta: QUESTION } };

/** The option the back end holds for the first question, or null. */
async function held() {
  const row = (await table('answers')).find((a) => a.id_aplicante_examen === EXAM && a.id_pregunta === QUESTION);
  return row ? String(JSON.parse(row.detalle).respuestas[0]?.idRespuesta ?? '') : null;
}

/** The options of the first question in the order the back end received their saves. */
async function arrivals() {
  return (await table('answer_log'))
    .map((r) => JSON.parse(r.input))
    .filter((i) => i.idAplicanteExamen === EXAM && i.idPregunta === QUESTION)
    .map((i) => String(JSON.parse(i.respuesta).respuestas[0]?.idRespuesta ?? ''));
}

async function openExam(ctx) {
  const app = await ctx.launch({ env: { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags() } });
  const page = await app.connect();
  await signIn(page, APPLICANT);
  await enterExam(page, EXAM);
  return page;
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
    name: 'a save held past the time limit lands after the finish: within 90 s of "Aceptar" the back end holds the newer',
    timeoutMs: 4 * 60000,
    async run(ctx) {
      const page = await openExam(ctx);
      const before = (await arrivals()).length;
      await admin('/_test/faults', 'POST', { ...FIRST_SAVE, holdMs: 35000 });
      const t0 = Date.now();
      await chooseOptions(page, ['1']);
      // The page's 20 s time limit runs out; 1.5 s later the applicant changes their mind.
      await sleep(21500 - (Date.now() - t0));
      await chooseOptions(page, ['2']);
      await waitFor('option 2 stored', async () => (await held()) === '2', { timeout: 20000 });
      console.log(`      option 2 stored at ${secondsSince(t0)} s`);

      await sleep(Math.max(0, 25000 - (Date.now() - t0)));
      await confirmFinish(page);
      await waitDialog(page, 'exam-completed-dialog', 60000);
      const states = (await table('state_changes')).filter((r) => r.id_aplicante_examen === EXAM).map((r) => r.id_estado);
      assert(states.includes('4'), `states recorded: ${states}`);
      await clickAt(page, '[data-testid="exam-completed-accept"]');
      await waitFor('the exam list', () => page.evaluate(() => location.pathname.endsWith('/examenes')), { timeout: 30000 });
      const accepted = Date.now();
      console.log(`      "Aceptar" at ${secondsSince(t0)} s`);

      await waitFor('the held save to land', async () => (await arrivals()).slice(before).includes('1'), { timeout: 40000 });
      console.log(`      the held save landed at ${secondsSince(t0)} s`);
      await waitFor('the back end holding option 2 again', async () => (await held()) === '2',
                    { timeout: 90000 - (Date.now() - accepted), interval: 1000 })
        .catch(async (e) => { throw new Error(`${e.message} (holds ${await held()}, arrivals ${await arrivals()})`); });
      console.log(`      option 2 held again at ${secondsSince(t0)} s`);
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),
];
