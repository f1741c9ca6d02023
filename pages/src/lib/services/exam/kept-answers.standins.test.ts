// Kept answers and end states against the API stand-in, as applicants sharing
// one computer meet them: they belong to the applicant who gave them, go a few
// at a time, are checked against their key, and stop going at every sign-in
// once the back end has refused them outright. A reply of false or null
// stores nothing.
import { afterAll, beforeAll, beforeEach, describe, expect, test } from 'vitest';
import { ApplicationService } from '$lib/services/data/application-service';
import { createApolloClient } from '$lib/services/graphql/client';
import { adminCall, standinsHelpers, type Standins } from '$lib/services/graphql/test-standins';
import { KeptFinishes } from './kept-finishes';
import { ExamNavigationState } from './navigation.svelte';
import { HOLD_AFTER_REFUSALS, LEGACY_ANSWER_PREFIX, PendingAnswers, type PendingAnswer } from './pending-answers';
import type { ExamAnswer, RespuestaAplicante } from './types';
import { MemoryStorage, until } from './test-storage';

const A_USER = { username: 'aspirante.listo', password: 'Listo#2025' };
const B_USER = { username: 'aspirante.cierre', password: 'Cierre#2025' };
const A_EXAM = '9001';
const B_EXAM = '9201';

let s: Standins;
const session = { A: { token: '', sub: '' }, B: { token: '', sub: '' } };

const admin = (path: string, method = 'GET', body?: unknown) => adminCall(s, path, method, body);
const fault = (body: Record<string, unknown>) => admin('/_test/faults', 'POST', body);

async function signIn(user: { username: string; password: string }) {
  const helpers = await standinsHelpers();
  const result = await helpers.signIn(s.endpoints, user);
  const sub = JSON.parse(Buffer.from(result.IdToken.split('.')[1], 'base64url').toString()).sub as string;
  return { token: result.AccessToken, sub };
}

function service(who: 'A' | 'B', url = s.endpoints.graphql.endpoint, timeoutMs?: number) {
  const client = createApolloClient({ url, region: s.endpoints.region, accessToken: () => session[who].token, timeoutMs });
  return new ApplicationService({ client, userId: () => session[who].sub, storage: () => undefined });
}

type Sent = { cognitoSub?: string; input: RespuestaAplicante };
async function sentSaves(): Promise<RespuestaAplicante[]> {
  const rows = (await admin('/_test/graphql-requests?transport=http&operationName=SaveRespuesta')) as { body: string }[];
  return rows.map((r) => (JSON.parse(r.body) as { variables: Sent }).variables.input);
}

async function storedAnswer(idAplicanteExamen: string, idPregunta: string): Promise<string | null> {
  const rows = (await admin('/_test/tables/answers')) as { id_aplicante_examen: string; id_pregunta: string; detalle: string }[];
  const row = rows.find((r) => r.id_aplicante_examen === idAplicanteExamen && r.id_pregunta === idPregunta);
  return row ? String((JSON.parse(row.detalle) as ExamAnswer).respuestas[0]?.idRespuesta ?? '') : null;
}

async function examState(id: string): Promise<string> {
  const rows = (await admin('/_test/tables/applicant_exams')) as { id: string; id_estado: string }[];
  return rows.find((r) => r.id === id)?.id_estado ?? '';
}

const choice = (id: string): ExamAnswer => ({ respuestas: [{ idRespuesta: id, idRespuestaSeleccionada: id }], acierto: null });
const entry = (owner: string, idAplicanteExamen: string, idPregunta: string, id: string, at = 1): PendingAnswer => ({
  owner,
  idAplicacion: '10',
  idAplicanteExamen,
  idPregunta,
  answer: choice(id),
  at
});

const telemetry = { trackExamQuestionNavigated: () => {}, trackExamAnswerRecorded: () => {} };

beforeAll(async () => {
  const helpers = await standinsHelpers();
  s = await helpers.startForTest();
  session.A = await signIn(A_USER);
  session.B = await signIn(B_USER);
}, 30000);

afterAll(async () => {
  await s?.close();
});

beforeEach(async () => {
  await admin('/_test/graphql-requests', 'DELETE');
  await admin('/_test/faults', 'DELETE');
});

describe('kept answers belong to their applicant', () => {
  test('A\'s kept answers are neither sent nor listed in B\'s session; A\'s next sign-in sends them', async () => {
    const storage = new MemoryStorage();
    const pending = new PendingAnswers(() => storage);
    pending.keep(entry(session.A.sub, A_EXAM, '7001', 'a-1'));
    pending.keep(entry(session.A.sub, A_EXAM, '7002', 'a-2'));
    pending.keep(entry(session.B.sub, B_EXAM, '7001', 'b-1'));

    // B signs in on the same computer.
    const b = service('B');
    await pending.resendStored(session.B.sub, (input) => b.saveExamAnswer(input));
    expect((await sentSaves()).map((i) => i.idAplicanteExamen)).toEqual([B_EXAM]);
    expect(pending.list(session.B.sub)).toEqual([]);
    expect(pending.list(session.A.sub)).toHaveLength(2);

    // An exam page open in B's session never shows A's answers.
    const nav = new ExamNavigationState({ data: b, telemetry, pending, owner: () => session.B.sub });
    nav.setIds({ idAplicanteExamen: A_EXAM, idAplicacion: '10' });
    await nav.loadNavigationConfig().catch(() => {});
    expect(nav.pendingSaveCount).toBe(0);
    nav.dispose();
    expect((await sentSaves()).filter((i) => i.idAplicanteExamen === A_EXAM)).toEqual([]);

    // A signs in again: A's answers go, under A's session.
    const a = service('A');
    await expect(pending.resendStored(session.A.sub, (input) => a.saveExamAnswer(input))).resolves.toEqual({ left: 0 });
    expect(await storedAnswer(A_EXAM, '7001')).toBe('a-1');
    expect(await storedAnswer(A_EXAM, '7002')).toBe('a-2');
  });

  test('a resend that outlives its session stops: nothing more goes under the next applicant', async () => {
    const storage = new MemoryStorage();
    const pending = new PendingAnswers(() => storage);
    for (let q = 0; q < 12; q++) pending.keep(entry(session.A.sub, A_EXAM, `x${q}`, `v${q}`, q));
    let signedIn = session.A.sub;
    const a = service('A');
    let sends = 0;
    await pending.resendStored(
      session.A.sub,
      async (input) => {
        // A signs out after the third save has gone.
        if (++sends === 3) signedIn = session.B.sub;
        return a.saveExamAnswer(input);
      },
      { stillCurrent: () => signedIn === session.A.sub }
    );
    expect(sends).toBeLessThanOrEqual(3);
    expect(pending.list(session.A.sub).length).toBeGreaterThanOrEqual(9);
  });

  test('many kept answers go a few at a time', async () => {
    const storage = new MemoryStorage();
    const pending = new PendingAnswers(() => storage);
    for (let q = 0; q < 60; q++) pending.keep(entry(session.A.sub, A_EXAM, `c${q}`, `v${q}`, q));
    const a = service('A');
    let running = 0;
    let most = 0;
    await pending.resendStored(session.A.sub, async (input) => {
      most = Math.max(most, ++running);
      try {
        return await a.saveExamAnswer(input);
      } finally {
        running--;
      }
    });
    expect(most).toBeGreaterThan(1);
    expect(most).toBeLessThanOrEqual(3);
    expect(pending.list(session.A.sub)).toEqual([]);
  });

  test('an entry is used only when it names its own key: a forged one is ignored and deletes nothing', async () => {
    const storage = new MemoryStorage();
    const pending = new PendingAnswers(() => storage);
    pending.keep(entry(session.A.sub, A_EXAM, '7003', 'real', 10));
    const keyOf = (q: string) => `zelvane.kept-answer.${session.A.sub}.${A_EXAM}.${q}`;
    // Under 7004's key, a newer "answer" that claims to be 7003's; under 7005's key, B's attempt.
    storage.setItem(keyOf('7004'), JSON.stringify(entry(session.A.sub, A_EXAM, '7003', 'forged', 99)));
    storage.setItem(keyOf('7005'), JSON.stringify(entry(session.A.sub, B_EXAM, '7005', 'foreign', 99)));
    const a = service('A');
    await pending.resendStored(session.A.sub, (input) => a.saveExamAnswer(input));
    const sent = await sentSaves();
    expect(sent.map((i) => [i.idAplicanteExamen, i.idPregunta, JSON.parse(i.respuesta).respuestas[0].idRespuesta])).toEqual([
      [A_EXAM, '7003', 'real']
    ]);
    expect(await storedAnswer(A_EXAM, '7004')).toBeNull();
    // The forged entries stay as they are; nothing uses them.
    expect(storage.getItem(keyOf('7004'))).not.toBeNull();
  });

  test('entries without an owner are never sent at sign-in; only the exam page of their attempt takes them over', async () => {
    const storage = new MemoryStorage();
    const pending = new PendingAnswers(() => storage);
    const legacy = { idAplicacion: '10', idAplicanteExamen: A_EXAM, idPregunta: '7006', answer: choice('old-format'), at: 3 };
    storage.setItem(`${LEGACY_ANSWER_PREFIX}${A_EXAM}.7006`, JSON.stringify(legacy));
    const b = service('B');
    const a = service('A');
    await pending.resendStored(session.B.sub, (input) => b.saveExamAnswer(input));
    await pending.resendStored(session.A.sub, (input) => a.saveExamAnswer(input));
    expect(await sentSaves()).toEqual([]);

    // B opens B's own attempt: A's old entry is not B's.
    const bNav = new ExamNavigationState({ data: b, telemetry, pending, owner: () => session.B.sub });
    bNav.setIds({ idAplicanteExamen: B_EXAM, idAplicacion: '10' });
    await bNav.loadNavigationConfig();
    bNav.dispose();
    expect(storage.getItem(`${LEGACY_ANSWER_PREFIX}${A_EXAM}.7006`)).not.toBeNull();

    // A opens the attempt the back end gives A: the entry is A's, sent and forgotten.
    const aNav = new ExamNavigationState({ data: a, telemetry, pending, owner: () => session.A.sub });
    aNav.setIds({ idAplicanteExamen: A_EXAM, idAplicacion: '10' });
    await aNav.loadNavigationConfig();
    await until(async () => (await storedAnswer(A_EXAM, '7006')) === 'old-format', 'the old entry stored');
    await until(() => pending.list(session.A.sub).length === 0, 'the old entry forgotten');
    expect(storage.getItem(`${LEGACY_ANSWER_PREFIX}${A_EXAM}.7006`)).toBeNull();
    aNav.dispose();
  });

  test('an answer the back end refuses outright is kept, and after a few sign-ins no longer sent at each', async () => {
    const storage = new MemoryStorage();
    const pending = new PendingAnswers(() => storage);
    pending.keep(entry(session.A.sub, A_EXAM, '7001', 'closed', 5));
    await fault({ field: 'tgSaveRespuesta', message: 'the attempt is closed', times: -1 });
    const a = service('A');
    for (let signIn = 0; signIn < HOLD_AFTER_REFUSALS + 2; signIn++) {
      await pending.resendStored(session.A.sub, (input) => a.saveExamAnswer(input));
    }
    expect(await sentSaves()).toHaveLength(HOLD_AFTER_REFUSALS);
    expect(pending.list(session.A.sub).map((e) => e.answer)).toEqual([choice('closed')]);

    // The attempt's exam page still sends it; once the back end takes it, it is gone.
    await admin('/_test/faults', 'DELETE');
    const nav = new ExamNavigationState({ data: a, telemetry, pending, owner: () => session.A.sub });
    nav.setIds({ idAplicanteExamen: A_EXAM, idAplicacion: '10' });
    await nav.loadNavigationConfig();
    await until(async () => (await storedAnswer(A_EXAM, '7001')) === 'closed', 'the held answer stored');
    await until(() => pending.list(session.A.sub).length === 0, 'the held answer forgotten');
    nav.dispose();
  });

  test.each([
    ['false', false],
    ['null', null]
  ])('a reply of %s stores nothing: the answer stays kept, shown and retried', async (_, value) => {
    const storage = new MemoryStorage();
    const pending = new PendingAnswers(() => storage);
    const a = service('A');
    await fault({ field: 'tgSaveRespuesta', value, times: 1 });
    const nav = new ExamNavigationState({ data: a, telemetry, pending, owner: () => session.A.sub });
    nav.setIds({ idAplicanteExamen: A_EXAM, idAplicacion: '10' });
    await nav.loadNavigationConfig();
    nav.moveToQuestion(0, 0, true);
    nav.answer = choice(`reply-${_}`);
    await expect(nav.persistCurrentAnswer()).rejects.toThrow(/not stored/);
    expect(nav.failedSaveCount).toBe(1);
    expect(pending.list(session.A.sub)).toHaveLength(1);
    // The retry is stored.
    await until(async () => (await storedAnswer(A_EXAM, '7001')) === `reply-${_}`, 'the retry stored');
    await until(() => pending.list(session.A.sub).length === 0 && nav.pendingSaveCount === 0, 'the answer forgotten');
    nav.dispose();
  });
});

describe('the end state is kept until the back end has recorded it', () => {
  const fast = (failures: number) => 50 * failures;

  test.each([
    ['the applicant\'s finish', '4' as const, 'answers 503'],
    ['the time-out', '5' as const, 'answers 503'],
    ['the applicant\'s finish', '4' as const, 'says false'],
    ['the time-out', '5' as const, 'says false']
  ])('%s while the back end %s: kept, retried, recorded once it recovers', async (_, idEstado, how) => {
    const storage = new MemoryStorage();
    const exam = idEstado === '4' ? '9002' : '9001';
    const start = await examState(exam);
    for (const op of ['TgChangeEstadoAplicanteExamen', 'SpChangeEstadoAplicanteExamen']) {
      if (how === 'answers 503') await fault({ operationName: op, status: 503, times: -1 });
    }
    if (how === 'says false') {
      await fault({ field: 'tgChangeEstadoAplicanteExamen', value: false, times: -1 });
      await fault({ field: 'spChangeEstadoAplicanteExamen', value: false, times: -1 });
    }
    const a = service('A');
    const finishes = new KeptFinishes({ storage: () => storage, data: () => a, signedIn: () => session.A.sub, retryDelayMs: fast });
    let changes = 0;
    finishes.watch(() => changes++);
    await finishes.record(session.A.sub, exam, idEstado);
    expect(finishes.waiting(session.A.sub, exam)).toBe(true);
    expect(await examState(exam)).toBe(start);
    // Retried while the program runs.
    await new Promise((r) => setTimeout(r, 300));
    const tries = ((await admin('/_test/graphql-requests?transport=http&operationName=TgChangeEstadoAplicanteExamen')) as unknown[]).length;
    expect(tries).toBeGreaterThan(1);

    await admin('/_test/faults', 'DELETE');
    await until(() => !finishes.waiting(session.A.sub, exam), 'the end state recorded');
    expect(await examState(exam)).toBe(idEstado);
    expect(storage.length).toBe(0);
    expect(changes).toBeGreaterThan(1);
  });

  test('a back end that never answers: kept; the next sign-in of its applicant sends it, another applicant\'s does not', async () => {
    const storage = new MemoryStorage();
    const { createServer } = await import('node:http');
    const held: import('node:http').ServerResponse[] = [];
    const stalled = createServer((req, res) => {
      req.resume();
      held.push(res);
    });
    await new Promise<void>((r) => stalled.listen(0, '127.0.0.1', r));
    const url = `http://127.0.0.1:${(stalled.address() as import('node:net').AddressInfo).port}/graphql`;
    let signedIn = session.A.sub;
    try {
      const silent = service('A', url, 200);
      const first = new KeptFinishes({ storage: () => storage, data: () => silent, signedIn: () => signedIn, retryDelayMs: fast });
      await first.record(session.A.sub, '9003', '5');
      expect(first.waiting(session.A.sub, '9003')).toBe(true);
      // A signs out; the retries stop with A's session.
      signedIn = session.B.sub;
      await new Promise((r) => setTimeout(r, 400));
      const stalledCount = held.length;
      await new Promise((r) => setTimeout(r, 400));
      expect(held.length).toBe(stalledCount);
    } finally {
      for (const res of held) res.destroy();
      await new Promise((r) => stalled.close(r));
    }
    // The program starts again; B signs in first, then A.
    const b = service('B');
    const a = service('A');
    const asB = new KeptFinishes({ storage: () => storage, data: () => b, signedIn: () => session.B.sub, retryDelayMs: fast });
    await asB.resend(session.B.sub);
    expect(await admin('/_test/graphql-requests?transport=http&operationName=TgChangeEstadoAplicanteExamen')).toEqual([]);
    const asA = new KeptFinishes({ storage: () => storage, data: () => a, signedIn: () => session.A.sub, retryDelayMs: fast });
    await asA.resend(session.A.sub);
    expect(asA.waiting(session.A.sub, '9003')).toBe(false);
    expect(await examState('9003')).toBe('5');
  });
});
