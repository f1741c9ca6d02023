// Answers in the real window while the back end refuses to store them for a
// while, against the local stand-ins: the applicant answers three questions
// while every `SaveRespuesta` gets HTTP 503, sees that answers wait, is told
// at "Terminar" that they are still pending; once the back end serves again,
// the first question still shows its choice and "Terminar" goes through. Every
// answer given reaches the back end with its options; none is stored empty.
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 82-answers
// It uses the second applicant's exam (its first sign-in sets a new password),
// so it does not depend on what the other scenarios leave of the first one's.
// It runs well within the harness's 90 s per test; the one deliberate wait is the 10 s bound of the first "Terminar".
import { assert, assertEqual, clickAt, skipUnless, waitFor } from '../lib.mjs';
import {
  admin, cameraFlags, chooseDevices, endpoints, graphqlRequests, openExamList, signIn, startExam, table, waitDialog,
} from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '82-answers-faults.mjs';

const APPLICANT = { username: 'aspirante.nuevo', password: 'Temporal#2025' };
const NEW_PASSWORD = 'Respuestas#2026';
const EXAM = '9101';

async function fill(page, values) {
  await page.evaluate((entries) => {
    for (const [id, value] of entries) {
      const input = document.getElementById(id);
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
  }, Object.entries(values));
}

// The applicant's first sign-in: the temporary password is replaced on the new-password page.
async function firstSignIn(page) {
  await page.evaluate(() => window.location.assign('/guest/login'));
  await waitFor('the sign-in form', () => page.evaluate(() => document.querySelector('#username') !== null), { timeout: 20000 });
  await fill(page, { username: APPLICANT.username, password: APPLICANT.password });
  await clickAt(page, '[data-testid="login-submit"]');
  await waitFor('the new-password page', () => page.evaluate(() =>
    location.pathname === '/guest/required-new-password' && document.querySelector('#confirmPassword') !== null), { timeout: 20000 });
  await fill(page, { password: NEW_PASSWORD, confirmPassword: NEW_PASSWORD });
  await clickAt(page, '[data-testid="new-password-submit"]');
  await waitFor('the sign-in page again', () => page.evaluate(() => location.pathname === '/guest/login'), { timeout: 20000 });
  await signIn(page, { username: APPLICANT.username, password: NEW_PASSWORD });
}

// The window is small: the options may lie below the fold of the question area.
async function press(page, selector) {
  await page.evaluate((s) => document.querySelector(s).scrollIntoView({ block: 'center' }), selector);
  await clickAt(page, selector);
}

const questionLine = (page) => page.evaluate(() => document.querySelector('[data-testid="exam-question-line"]')?.textContent ?? '');
async function waitQuestion(page, n) {
  await waitFor(`question ${n}`, async () => (await questionLine(page)).includes(`Pregunta ${n} `) &&
    page.evaluate(() => document.querySelector('[data-testid="question-panel"]')?.dataset.loading === 'false'));
}
const chosen = (page) => page.evaluate(() =>
  [...document.querySelectorAll('[data-testid="option"][data-chosen="true"]')].map((o) => o.dataset.optionId));
const pendingNotice = (page) => page.evaluate(() => {
  const n = document.querySelector('[data-testid="answers-pending"]');
  return n ? { text: n.textContent.replace(/\s+/g, ' ').trim(), count: Number(n.dataset.count) } : null;
});

// What the applicant gives, as the back end must end up holding it.
const EXPECTED = {
  7001: { idEstado: '3', respuestas: [{ idRespuesta: 2, idRespuestaSeleccionada: 2 }] },
  7002: { idEstado: '3', respuestas: [{ idRespuesta: 'a', idRespuestaSeleccionada: 'a' }, { idRespuesta: 'c', idRespuestaSeleccionada: 'c' }] },
  7003: { idEstado: '3', respuestas: [{ idRespuesta: '7003', idRespuestaSeleccionada: 'Escrita sin conexión' }] },
};

export const tests = [
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'SaveRespuesta refused for a while, then served: every answer arrives with its options, none stored empty',
    async run(ctx) {
      const app = await ctx.launch({ env: { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags() } });
      const page = await app.connect();
      await firstSignIn(page);
      await chooseDevices(page);
      await openExamList(page, { [EXAM]: 'startWithPreflight' });
      await startExam(page, EXAM);

      await admin('/_test/faults', 'POST', { operationName: 'SaveRespuesta', status: 503, times: -1 });
      try {
        // Option 2 of the first question, then two options of the second and a typed third answer.
        await press(page, '[data-testid="option"][data-option-id="2"]');
        await waitFor('the notice of answers waiting', () => pendingNotice(page)).catch(async (e) => {
          const saves = (await graphqlRequests('SaveRespuesta')).map((r) => r.status);
          throw new Error(`${e.message} (chosen ${JSON.stringify(await chosen(page))}, SaveRespuesta statuses ${saves})`);
        });
        assertEqual((await pendingNotice(page)).text.startsWith('Respuestas pendientes de guardar'), true, 'notice text');
        await clickAt(page, '[data-testid="exam-next"]');
        await waitQuestion(page, 2);
        for (const id of ['a', 'c']) {
          await press(page, `[data-testid="option"][data-option-id="${id}"]`);
          await waitFor(`option ${id} chosen`, async () => (await chosen(page)).includes(id));
        }
        await clickAt(page, '[data-testid="exam-next"]');
        await waitQuestion(page, 3);
        await page.evaluate(() => document.querySelector('[data-testid="open-answer-text"]').focus());
        await page.keyboard.type('Escrita sin conexión');
        await clickAt(page, '[data-testid="exam-previous"]');
        await waitQuestion(page, 2);
        await waitFor('three answers waiting', async () => (await pendingNotice(page))?.count === 3);

        // "Terminar" waits a bounded time, then says that answers are pending; nothing ends.
        await clickAt(page, '[data-testid="exam-finish"]');
        await waitDialog(page, 'exam-finish-dialog');
        await clickAt(page, '[data-testid="exam-finish-confirm"]');
        const told = await waitDialog(page, 'exam-finish-dialog');
        await waitFor('the pending answers message', () => page.evaluate(() =>
          document.querySelector('[data-testid="exam-answers-pending"]')?.textContent.includes('aún no se han guardado')), { timeout: 20000 });
        assert(told.text.includes('¿Desea dar su aplicación como terminada?'), `finish dialog: ${told.text}`);
        assertEqual((await table('state_changes')).filter((r) => r.id_aplicante_examen === EXAM).length, 0, 'states sent');
      } finally {
        await admin('/_test/faults', 'DELETE');
      }

      // The back end serves again. Back on the first question its choice is still there.
      await page.keyboard.press('Escape');
      await waitFor('the finish dialog to close', () => page.evaluate(() => !document.querySelector('[data-testid="exam-finish-dialog"]')));
      await clickAt(page, '[data-testid="exam-previous"]');
      await waitQuestion(page, 1);
      assertEqual(await chosen(page), ['2'], 'first question after the outage');

      // "Terminar" now stores what waits and ends the exam.
      await clickAt(page, '[data-testid="exam-finish"]');
      await waitDialog(page, 'exam-finish-dialog');
      await clickAt(page, '[data-testid="exam-finish-confirm"]');
      await waitFor('state 4', async () => (await table('state_changes'))
        .some((r) => r.id_aplicante_examen === EXAM && r.id_estado === '4'), { timeout: 20000 });
      assertEqual(await pendingNotice(page), null, 'notice after the answers were stored');

      // The back end's answers, and every request it stored.
      const rows = (await table('answers')).filter((a) => a.id_aplicante_examen === EXAM);
      for (const [id, expected] of Object.entries(EXPECTED)) {
        const row = rows.find((a) => a.id_pregunta === id);
        assert(row, `no stored answer for ${id}`);
        assertEqual({ idEstado: row.id_estado, respuestas: JSON.parse(row.detalle).respuestas }, expected, `stored answer of ${id}`);
      }
      const stored = (await graphqlRequests('SaveRespuesta'))
        .map((r) => ({ status: r.status, input: JSON.parse(r.body).variables.input }))
        .filter((r) => r.input.idAplicanteExamen === EXAM && EXPECTED[r.input.idPregunta]);
      assert(stored.some((r) => r.status === 503), 'no refused save');
      const empty = stored.filter((r) => r.status === 200 && JSON.parse(r.input.respuesta).respuestas.length === 0);
      assertEqual(empty.map((r) => r.input.idPregunta), [], 'answers stored empty');
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),
];
