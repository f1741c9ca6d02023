// Answers in the real window while the back end refuses to store them for a
// while, against the local stand-ins: the applicant answers three questions
// while every `SaveRespuesta` gets HTTP 503, sees that answers wait, is told
// at "Terminar" that they are still pending; once the back end serves again,
// the first question still shows its choice and "Terminar" goes through. Every
// answer given reaches the back end with its options; none is stored empty.
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 82-answers
// It uses the second applicant's exam (its first sign-in sets a new password),
// so it does not depend on what the other scenarios leave of the first one's.
// It runs within the harness's 90 s per test; the one deliberate wait is the bound of the first "Terminar" (as
// long as a save may take, 20 s, and the round under way then).
import { assert, assertEqual, clickAt, skipUnless, waitFor } from '../lib.mjs';
import {
  answerSecondAndThird, assertSavesRefusedNoneEmpty, cameraFlags, chosenOptions, confirmFinish, endpoints, enterExam,
  fillInputs, graphqlRequests, optionSelector, press, signIn, storedAnswers, table, threeAnswers, waitDialog,
  waitQuestion, whileRefused,
} from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '82-answers-faults.mjs';

const APPLICANT = { username: 'aspirante.nuevo', password: 'Temporal#2025' };
const NEW_PASSWORD = 'Respuestas#2026';
const EXAM = '9101';

// The applicant's first sign-in: the temporary password is replaced on the new-password page.
async function firstSignIn(page) {
  await page.evaluate(() => window.location.assign('/guest/login'));
  await waitFor('the sign-in form', () => page.evaluate(() => document.querySelector('#username') !== null), { timeout: 20000 });
  await fillInputs(page, { username: APPLICANT.username, password: APPLICANT.password });
  await clickAt(page, '[data-testid="login-submit"]');
  await waitFor('the new-password page', () => page.evaluate(() =>
    location.pathname === '/guest/required-new-password' && document.querySelector('#confirmPassword') !== null), { timeout: 20000 });
  await fillInputs(page, { password: NEW_PASSWORD, confirmPassword: NEW_PASSWORD });
  await clickAt(page, '[data-testid="new-password-submit"]');
  await waitFor('the sign-in page again', () => page.evaluate(() => location.pathname === '/guest/login'), { timeout: 20000 });
  await signIn(page, { username: APPLICANT.username, password: NEW_PASSWORD });
}

const pendingNotice = (page) => page.evaluate(() => {
  const n = document.querySelector('[data-testid="answers-pending"]');
  return n ? { text: n.textContent.replace(/\s+/g, ' ').trim(), count: Number(n.dataset.count) } : null;
});

// What the applicant gives, as the back end must end up holding it.
const TYPED = 'Escrita sin conexión';
const EXPECTED = threeAnswers(TYPED);

export const tests = [
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'SaveRespuesta refused for a while, then served: every answer arrives with its options, none stored empty',
    async run(ctx) {
      const app = await ctx.launch({ env: { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags() } });
      const page = await app.connect();
      await firstSignIn(page);
      await enterExam(page, EXAM);

      await whileRefused('SaveRespuesta', 503, async () => {
        // Option 2 of the first question, then two options of the second and a typed third answer.
        await press(page, optionSelector('2'));
        await waitFor('the notice of answers waiting', () => pendingNotice(page)).catch(async (e) => {
          const saves = (await graphqlRequests('SaveRespuesta')).map((r) => r.status);
          throw new Error(`${e.message} (chosen ${JSON.stringify(await chosenOptions(page))}, SaveRespuesta statuses ${saves})`);
        });
        assertEqual((await pendingNotice(page)).text.startsWith('Respuestas pendientes de guardar'), true, 'notice text');
        await answerSecondAndThird(page, TYPED);
        await waitFor('three answers waiting', async () => (await pendingNotice(page))?.count === 3);

        // "Terminar" waits a bounded time, then says that answers are pending, and how many; nothing ends.
        await confirmFinish(page);
        const told = await waitDialog(page, 'exam-finish-dialog');
        await waitFor('the pending answers message', () => page.evaluate(() =>
          document.querySelector('[data-testid="exam-answers-pending"]')?.textContent.includes('aún no se han guardado')), { timeout: 45000 });
        assertEqual(await page.evaluate(() => document.querySelector('[data-testid="exam-answers-waiting"]')?.textContent.trim()),
                    'Respuestas por confirmar en el servidor: 3', 'answers waited for');
        assert(told.text.includes('¿Desea dar su aplicación como terminada?'), `finish dialog: ${told.text}`);
        assertEqual((await table('state_changes')).filter((r) => r.id_aplicante_examen === EXAM).length, 0, 'states sent');
      });

      // The back end serves again. Back on the first question its choice is still there.
      await page.keyboard.press('Escape');
      await waitFor('the finish dialog to close', () => page.evaluate(() => !document.querySelector('[data-testid="exam-finish-dialog"]')));
      await clickAt(page, '[data-testid="exam-previous"]');
      await waitQuestion(page, 1);
      assertEqual(await chosenOptions(page), ['2'], 'first question after the outage');

      // "Terminar" now stores what waits and ends the exam.
      await confirmFinish(page);
      await waitFor('state 4', async () => (await table('state_changes'))
        .some((r) => r.id_aplicante_examen === EXAM && r.id_estado === '4'), { timeout: 20000 });
      assertEqual(await pendingNotice(page), null, 'notice after the answers were stored');

      // The back end's answers, and every request it stored.
      assertEqual(await storedAnswers(EXAM, EXPECTED), EXPECTED, 'stored answers');
      await assertSavesRefusedNoneEmpty(EXAM, EXPECTED);
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),
];
