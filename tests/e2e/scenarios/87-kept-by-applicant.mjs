// Answers kept on a shared computer belong to the applicant who gave them, in
// the real window against the local stand-ins: with answers of applicant A
// kept in the window's local storage by an earlier version (A's own and some
// in the earlier format, without an owner), applicant B signs in. The entries
// are taken over into the journal of what is kept; B's own kept answer is
// sent; none of A's goes out under B's session, and A's stay kept for A.
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 87-kept
// A is "aspirante.listo" (attempt 9001), B "aspirante.cierre" (attempt 9203, already finished: the stand-in
// still takes its answers, so nothing else of B's changes).
import { signIn as poolSignIn } from '../../../standins/testing/helpers.mjs';
import { assert, assertEqual, skipUnless, sleep, waitFor } from '../lib.mjs';
import { endpoints, graphqlRequests, keptKeys, signIn } from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '87-kept-by-applicant.mjs';

const A = { username: 'aspirante.listo', password: 'Listo#2025' };
const B = { username: 'aspirante.cierre', password: 'Cierre#2025' };

async function subOf(user) {
  const tokens = await poolSignIn(endpoints, user);
  return JSON.parse(Buffer.from(tokens.IdToken.split('.')[1], 'base64url').toString()).sub;
}

const answer = (id) => ({ respuestas: [{ idRespuesta: id, idRespuestaSeleccionada: id }], acierto: null });

async function savedAttempts() {
  return (await graphqlRequests('SaveRespuesta')).map((r) => JSON.parse(r.body).variables.input.idAplicanteExamen);
}

export const tests = [
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'B signs in with A\'s answers kept: B\'s own go, A\'s stay kept and none is sent under B',
    async run(ctx) {
      const [subA, subB] = [await subOf(A), await subOf(B)];
      const app = await ctx.launch();
      const page = await app.connect();
      await waitFor('the sign-in form', () => page.evaluate(() => document.querySelector('#username') !== null), { timeout: 20000 });
      const entries = [
        [`zelvane.kept-answer.${subA}.9001.7001`, { owner: subA, idAplicacion: '10', idAplicanteExamen: '9001', idPregunta: '7001', answer: answer('1'), at: 1 }],
        [`zelvane.kept-answer.${subA}.9001.7002`, { owner: subA, idAplicacion: '10', idAplicanteExamen: '9001', idPregunta: '7002', answer: answer('2'), at: 2 }],
        ['zelvane.pending-answer.9001.7003', { idAplicacion: '10', idAplicanteExamen: '9001', idPregunta: '7003', answer: answer('3'), at: 3 }],
        [`zelvane.kept-answer.${subB}.9203.7001`, { owner: subB, idAplicacion: '10', idAplicanteExamen: '9203', idPregunta: '7001', answer: answer('b'), at: 4 }],
      ];
      await page.evaluate((list) => { for (const [k, v] of list) localStorage.setItem(k, JSON.stringify(v)); }, entries);
      const before = (await savedAttempts()).length;

      await signIn(page, B);
      await waitFor('B\'s kept answer sent', async () => (await savedAttempts()).slice(before).includes('9203'), { timeout: 20000 });
      await waitFor('B\'s kept answer forgotten', async () => !(await keptKeys(page, 'zelvane.')).includes(entries[3][0]));
      // Time for anything else the entry might still send.
      await sleep(3000);
      assertEqual((await savedAttempts()).slice(before), ['9203'], 'attempts saved in B\'s session');
      const kept = await keptKeys(page, 'zelvane.');
      assertEqual(entries.slice(0, 3).map(([k]) => k).filter((k) => kept.includes(k)).length, 3, 'A\'s entries still kept');
      const inLocalStorage = await page.evaluate((keys) => keys.filter((k) => localStorage.getItem(k) !== null), entries.map(([k]) => k));
      assertEqual(inLocalStorage, [], 'entries left in local storage after the take-over');
      assert(!(await page.evaluate(() => document.body.textContent)).includes('Respuestas pendientes'), 'A\'s answers shown to B');
      await app.stop();
    },
  }, 'needs the stand-ins (run inside standins/with-standins.sh)'),
];
