// What the pages keep survives the program being killed at once, as a power cut, a crash or the
// system's out-of-memory killer ends it: every process of the program (the supervisor and all the
// engine's processes below it) is stopped and then killed with SIGKILL, with no chance to write
// anything more. While the back end refuses every `SaveRespuesta` (HTTP 503), an answer is given and
// the program is killed 0.7 s after the click; the same again 2.5 s after the click; text typed into
// the open question with the cursor left in the box, killed 6 s after the last key; then, while both
// state mutations answer 503, the applicant finishes and the program is killed 5 s after "Terminar".
// After each restart on the same profile and sign-in, with the back end serving again, the answer
// and the end state reach the back end.
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 88-power
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assertEqual, clickAt, skipUnless, sleep, waitFor } from '../lib.mjs';
import {
  cameraFlags, clearFaults, confirmFinish, endpoints, enterExam, examCards, openExamList, optionSelector, powerCut, press,
  refuseOperation, signedIn, storedAnswers, table, waitQuestion,
} from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '88-power-cut.mjs';
// An applicant of its own: the finish makes its exam unstartable for anyone else.
const APPLICANT = { username: 'aspirante.apagon', password: 'Apagon#2025' };
const EXAM = '9401';

const stateRows = async () => (await table('state_changes')).filter((r) => r.id_aplicante_examen === EXAM)
  .map((r) => [r.mutation, r.id_estado]).sort();

const TYPED = 'Texto escrito con el cursor aún en el recuadro';
const ANSWERS = {
  7001: { idEstado: '3', respuestas: [{ idRespuesta: 2, idRespuestaSeleccionada: 2 }] },
  7002: { idEstado: '3', respuestas: [{ idRespuesta: 'b', idRespuestaSeleccionada: 'b' }] },
  7003: { idEstado: '3', respuestas: [{ idRespuesta: '7003', idRespuestaSeleccionada: TYPED }] },
};

export const tests = [
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'killed at once 0.7 s and 2.5 s after an answer refused, 6 s after typing with the cursor in the box, and 5 s after "Terminar" refused: after each restart and sign-in it reaches the back end',
    timeoutMs: 5 * 60000,
    async run(ctx) {
      const profileDir = mkdtempSync(join(tmpdir(), 'zelvane-e2e-power-cut-'));
      const env = { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags() };
      let app = null;
      // Started on the same profile (the first time on a new one), signed in.
      const start = async () => {
        app = await ctx.launch({ profileDir, key: app?.key, env });
        const page = await app.connect();
        await signedIn(page, APPLICANT);
        return page;
      };
      try {
        // [question, its option (or the text typed, the cursor left in the box), seconds from the click
        // (or the last key) to the kill]
        for (const [question, answer, seconds] of [[1, '2', 0.7], [2, 'b', 2.5], [3, TYPED, 6]]) {
          const page = await start();
          await enterExam(page, EXAM);
          for (let n = 2; n <= question; n++) {
            await clickAt(page, '[data-testid="exam-next"]');
            await waitQuestion(page, n);
          }
          await refuseOperation('SaveRespuesta', 503);
          if (question === 3) {
            await page.evaluate(() => document.querySelector('[data-testid="open-answer-text"]').focus());
            await page.keyboard.type(answer);
          } else {
            await press(page, optionSelector(answer));
          }
          await sleep(seconds * 1000);
          const killed = await powerCut(app);
          console.log(`      question ${question}: ${killed} processes killed ${seconds} s after the answer`);
          await clearFaults();

          const expected = { [7000 + question]: ANSWERS[7000 + question] };
          await start();
          await waitFor(`the answer to question ${question} stored`, async () =>
            JSON.stringify(await storedAnswers(EXAM, expected)) === JSON.stringify(expected), { timeout: 30000 })
            .catch(async (e) => { throw new Error(`${e.message} (stored ${JSON.stringify(await storedAnswers(EXAM, ANSWERS))})`); });
          await app.stop();
        }

        // The finish, while both state mutations are refused.
        const page = await start();
        await enterExam(page, EXAM);
        await refuseOperation('TgChangeEstadoAplicanteExamen', 503);
        await refuseOperation('SpChangeEstadoAplicanteExamen', 503);
        await confirmFinish(page);
        await sleep(5000);
        await powerCut(app);
        assertEqual(await stateRows(), [], 'states recorded while refused');
        await clearFaults();

        const page2 = await start();
        await waitFor('both end states recorded', async () =>
          JSON.stringify(await stateRows()) === JSON.stringify([['sp', '4'], ['tg', '4']]), { timeout: 30000 })
          .catch(async (e) => { throw new Error(`${e.message} (recorded ${JSON.stringify(await stateRows())})`); });
        await openExamList(page2, { [EXAM]: 'finished' });
        assertEqual(await storedAnswers(EXAM, ANSWERS), ANSWERS, 'stored answers');
        assertEqual((await examCards(page2)).find((c) => c.id === EXAM)?.footer, 'finished', 'the exam card');
        await app.stop();
      } finally {
        await clearFaults().catch(() => {});
        if (app) await app.kill().catch(() => {});
        rmSync(profileDir, { recursive: true, force: true });
      }
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),
];
