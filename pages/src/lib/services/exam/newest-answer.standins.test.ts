// The back end ends with the newest answer, also when the link delivers a save
// late: a proxy between the client and the API stand-in holds the first
// `SaveRespuesta` past the client's time limit and then delivers it. The
// answer of that question is sent again once the late request can no longer
// arrive, and again before the finish; a page that has been left sends nothing.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, test } from 'vitest';
import { ApplicationService } from '$lib/services/data/application-service';
import { createApolloClient } from '$lib/services/graphql/client';
import { adminCall, READY_USER, standinsHelpers, type Standins } from '$lib/services/graphql/test-standins';
import { ExamNavigationState } from './navigation.svelte';
import { PendingAnswers } from './pending-answers';
import type { ExamAnswer } from './types';
import { MemoryStorage, until } from './test-storage';

let s: Standins;
let token = '';
let sub = '';
let proxy: Server;
let proxyUrl = '';
/** How long the proxy holds the next `SaveRespuesta` before delivering it; null delivers at once. */
let holdNextSaveMs: number | null = null;
let delivered: Promise<void> = Promise.resolve();

const admin = (path: string, method = 'GET', body?: unknown) => adminCall(s, path, method, body);
const telemetry = { trackExamQuestionNavigated: () => {}, trackExamAnswerRecorded: () => {} };
const choice = (id: string): ExamAnswer => ({ respuestas: [{ idRespuesta: id, idRespuestaSeleccionada: id }], acierto: null });

async function forward(body: Buffer, headers: Record<string, string>): Promise<{ status: number; body: Buffer }> {
  const answer = await fetch(s.endpoints.graphql.endpoint, { method: 'POST', headers, body: new Uint8Array(body) });
  return { status: answer.status, body: Buffer.from(await answer.arrayBuffer()) };
}

beforeAll(async () => {
  const helpers = await standinsHelpers();
  s = await helpers.startForTest();
  const signed = await helpers.signIn(s.endpoints, READY_USER);
  token = signed.AccessToken;
  sub = JSON.parse(Buffer.from(signed.IdToken.split('.')[1], 'base64url').toString()).sub as string;
  proxy = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      const headers = { 'content-type': 'application/json', authorization: String(req.headers.authorization ?? '') };
      const isSave = (JSON.parse(body.toString()) as { operationName?: string }).operationName === 'SaveRespuesta';
      if (isSave && holdNextSaveMs !== null) {
        const hold = holdNextSaveMs;
        holdNextSaveMs = null;
        // The client gives up meanwhile; the request still reaches the back end, late.
        delivered = new Promise<void>((done) =>
          setTimeout(() => void forward(body, headers).finally(done), hold)
        );
        return;
      }
      const answer = await forward(body, headers);
      res.statusCode = answer.status;
      res.setHeader('content-type', 'application/json');
      res.end(answer.body);
    });
  });
  await new Promise<void>((r) => proxy.listen(0, '127.0.0.1', r));
  proxyUrl = `http://127.0.0.1:${(proxy.address() as AddressInfo).port}/graphql`;
}, 30000);

afterAll(async () => {
  proxy?.closeAllConnections();
  await Promise.all([new Promise((r) => proxy?.close(r)), s?.close()]);
});

const pages: ExamNavigationState[] = [];
beforeEach(async () => {
  holdNextSaveMs = null;
  await admin('/_test/graphql-requests', 'DELETE');
});
afterEach(async () => {
  for (const nav of pages.splice(0)) nav.dispose();
  await delivered;
});

function service(timeoutMs: number) {
  const client = createApolloClient({ url: proxyUrl, region: s.endpoints.region, accessToken: () => token, timeoutMs });
  return new ApplicationService({ client, userId: () => sub, storage: () => undefined });
}

async function openPage(data: ApplicationService, pending: PendingAnswers, unknownWaitMs: number) {
  const nav = new ExamNavigationState({ data, telemetry, pending, owner: () => sub, unknownWaitMs });
  pages.push(nav);
  nav.setIds({ idAplicanteExamen: '9001', idAplicacion: '10' });
  await nav.loadNavigationConfig();
  nav.moveToQuestion(0, 0, true);
  return nav;
}

/** The answer the back end holds for question 7001 of attempt 9001. */
async function backEndAnswer(): Promise<string | null> {
  const rows = (await admin('/_test/tables/answers')) as { id_aplicante_examen: string; id_pregunta: string; detalle: string }[];
  const row = rows.find((r) => r.id_aplicante_examen === '9001' && r.id_pregunta === '7001');
  return row ? String((JSON.parse(row.detalle) as ExamAnswer).respuestas[0]?.idRespuesta ?? '') : null;
}

/** The answers of question 7001 in the order the back end received them. */
async function arrivals(): Promise<string[]> {
  const rows = (await admin('/_test/tables/answer_log')) as { input: string; at: number }[];
  return rows
    .map((r) => JSON.parse(r.input) as { idPregunta: string; respuesta: string })
    .filter((i) => i.idPregunta === '7001')
    .map((i) => String((JSON.parse(i.respuesta) as ExamAnswer).respuestas[0]?.idRespuesta ?? ''));
}

describe('a save delivered after the client gave up', () => {
  test.each([
    { limitMs: 300, holdMs: 500, tag: 'a' },
    { limitMs: 200, holdMs: 450, tag: 'b' }
  ])('limit $limitMs ms, arrival at $holdMs ms: the newest answer is written again once the late one can no longer come', async ({ limitMs, holdMs, tag }) => {
    const pending = new PendingAnswers(() => new MemoryStorage());
    const nav = await openPage(service(limitMs), pending, 2 * limitMs);
    const [v1, v2] = [`${tag}-v1`, `${tag}-v2`];
    holdNextSaveMs = holdMs;
    nav.answer = choice(v1);
    await expect(nav.persistCurrentAnswer()).rejects.toThrow(/timed out/);
    nav.answer = choice(v2);
    await nav.persistCurrentAnswer();
    expect(await backEndAnswer()).toBe(v2);
    await delivered;
    // The late request has overwritten the newer answer...
    expect(await backEndAnswer()).toBe(v1);
    // ...until the newest goes again.
    await until(async () => (await backEndAnswer()) === v2, 'the newest answer written last');
    expect((await arrivals()).filter((a) => a.startsWith(tag))).toEqual([v2, v1, v2]);
    await until(() => nav.pendingSaveCount === 0, 'nothing pending');
  }, 15000);

  test('before the finish the newest answer goes again, once the late one can no longer come', async () => {
    const pending = new PendingAnswers(() => new MemoryStorage());
    // The end waits until the first save can no longer land (2 s after it failed), then reads back.
    const nav = await openPage(service(300), pending, 2_000);
    holdNextSaveMs = 500;
    nav.answer = choice('f-v1');
    await expect(nav.persistCurrentAnswer()).rejects.toThrow(/timed out/);
    nav.answer = choice('f-v2');
    await nav.persistCurrentAnswer();
    // The applicant goes on to the next question; the finish comes later.
    nav.moveToQuestion(0, 1);
    await until(() => nav.pendingSaveCount === 0, 'the moves saved');
    await delivered;
    expect(await backEndAnswer()).toBe('f-v1');
    await expect(nav.settleAnswers(5000)).resolves.toEqual({ pending: [] });
    expect(await backEndAnswer()).toBe('f-v2');
  }, 15000);
});

describe('a page that has been left sends nothing', () => {
  test('v1 in flight and v2 waiting, the page left, the next page adopts v2 and the applicant answers v3: the back end ends with v3', async () => {
    const storage = new MemoryStorage();
    const pending = new PendingAnswers(() => storage);
    const data = service(1500);
    const first = await openPage(data, pending, 10_000);
    holdNextSaveMs = 600;
    first.answer = choice('d-v1');
    const v1 = first.persistCurrentAnswer().catch(() => {});
    first.answer = choice('d-v2');
    const v2 = first.saveAnswers('7001').catch(() => {});
    first.dispose();

    const second = await openPage(data, pending, 10_000);
    second.answer = choice('d-v3');
    await second.persistCurrentAnswer();
    await Promise.allSettled([v1, v2]);
    await delivered;
    await until(() => second.pendingSaveCount === 0, 'the second page has nothing pending');
    // Time for a save the first page might still make.
    await new Promise((r) => setTimeout(r, 300));
    expect((await arrivals()).filter((a) => a.startsWith('d-'))).toEqual(['d-v1', 'd-v2', 'd-v3']);
    expect(await backEndAnswer()).toBe('d-v3');
  }, 15000);

  test('a page left while a save\'s outcome is unknown: the next page still ends with the newest answer', async () => {
    const storage = new MemoryStorage();
    const pending = new PendingAnswers(() => storage);
    const data = service(300);
    const first = await openPage(data, pending, 600);
    holdNextSaveMs = 700;
    first.answer = choice('u-v1');
    await expect(first.persistCurrentAnswer()).rejects.toThrow(/timed out/);
    first.answer = choice('u-v2');
    await first.persistCurrentAnswer();
    first.dispose();

    const second = await openPage(data, pending, 600);
    second.answer = choice('u-v3');
    await second.persistCurrentAnswer();
    await delivered;
    expect(await backEndAnswer()).toBe('u-v1');
    await until(async () => (await backEndAnswer()) === 'u-v3', 'the newest answer written last');
    await until(() => storage.length === 0, 'nothing kept');
  }, 15000);
});
