// The end of an exam over a link whose replies go astray, against the API
// stand-in with the real GraphQL client (its time limit scaled down to
// 300 ms): a proxy between them applies every save but answers it late
// (after the limit), with HTTP 500, or cuts the connection, and sometimes
// holds a read-back past the limit too. No save is ever answered `true`; the
// end still settles, because the read-back shows the answers stored.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { ApplicationService } from '$lib/services/data/application-service';
import { createApolloClient } from '$lib/services/graphql/client';
import { adminCall, READY_USER, standinsHelpers, type Standins } from '$lib/services/graphql/test-standins';
import { ExamNavigationState } from './navigation.svelte';
import { PendingAnswers } from './pending-answers';
import { MemoryStorage } from './test-storage';
import type { ExamAnswer } from './types';

const LIMIT_MS = 300;
/** What the link does with each save, in turn: every one reaches the back end, none is answered `true`. */
const SAVE_FATES = ['late', '500', 'cut'] as const;
/** What it does with each read-back, in turn. */
const READ_FATES = ['on time', 'late', 'on time'] as const;

let s: Standins;
let token = '';
let sub = '';
let proxy: Server;
let proxyUrl = '';
let saves = 0;
let reads = 0;

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));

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
      const operation = (JSON.parse(body.toString()) as { operationName?: string }).operationName;
      const answer = await fetch(s.endpoints.graphql.endpoint, {
        method: 'POST',
        headers: { 'content-type': 'application/json', authorization: String(req.headers.authorization ?? '') },
        body: new Uint8Array(body)
      });
      const reply = Buffer.from(await answer.arrayBuffer());
      const fate =
        operation === 'SaveRespuesta' ? SAVE_FATES[saves++ % SAVE_FATES.length]
        : operation === 'GetRespuestasCompletadas' ? READ_FATES[reads++ % READ_FATES.length]
        : 'on time';
      if (fate === 'cut') return req.socket.destroy();
      if (fate === 'late') await wait(LIMIT_MS * 1.5);
      res.statusCode = fate === '500' ? 500 : answer.status;
      res.setHeader('content-type', 'application/json');
      res.end(fate === '500' ? '{"errors":[{"message":"Internal failure"}]}' : reply);
    });
  });
  await new Promise<void>((r) => proxy.listen(0, '127.0.0.1', r));
  proxyUrl = `http://127.0.0.1:${(proxy.address() as AddressInfo).port}/graphql`;
}, 30000);

afterAll(async () => {
  proxy?.closeAllConnections();
  await Promise.all([new Promise((r) => proxy?.close(r)), s?.close()]);
});

const choice = (id: string): ExamAnswer => ({ respuestas: [{ idRespuesta: id, idRespuestaSeleccionada: id }], acierto: null });

async function held(question: string): Promise<string | null> {
  const rows = (await adminCall(s, '/_test/tables/answers')) as { id_aplicante_examen: string; id_pregunta: string; detalle: string }[];
  const row = rows.find((r) => r.id_aplicante_examen === '9001' && r.id_pregunta === question);
  return row ? String((JSON.parse(row.detalle) as ExamAnswer).respuestas[0]?.idRespuesta ?? '') : null;
}

describe('the end over a link whose save replies all go astray', () => {
  test('settles once the read-back shows the newest answers stored, within a few presses of "Terminar"', async () => {
    const client = createApolloClient({ url: proxyUrl, region: s.endpoints.region, accessToken: () => token, timeoutMs: LIMIT_MS });
    const data = new ApplicationService({ client, userId: () => sub, storage: () => undefined });
    const telemetry = { trackExamQuestionNavigated: () => {}, trackExamAnswerRecorded: () => {} };
    const nav = new ExamNavigationState({
      data,
      telemetry,
      pending: new PendingAnswers(() => new MemoryStorage()),
      owner: () => sub,
      unknownWaitMs: 2 * LIMIT_MS,
      requestTimeoutMs: LIMIT_MS
    });
    try {
      nav.setIds({ idAplicanteExamen: '9001', idAplicacion: '10' });
      await nav.loadNavigationConfig();
      nav.moveToQuestion(0, 0, true);
      nav.answer = choice('s-1');
      nav.saveAnswers('7001').catch(() => {});
      nav.answer = choice('s-2');
      // Leaving the question saves it (its outcome is read from the end's settle).
      nav.saveAnswers('7001').catch(() => {});
      nav.moveToQuestion(0, 1, true);
      nav.answer = choice('s-3');
      let presses = 0;
      let result = { pending: ['not pressed'] };
      while (result.pending.length > 0 && presses < 15) {
        presses++;
        result = await nav.settleAnswers();
      }
      expect(result).toEqual({ pending: [] });
      console.info(`settled at press ${presses}`);
      expect([await held('7001'), await held('7002')]).toEqual(['s-2', 's-3']);
    } finally {
      nav.dispose();
    }
  }, 60000);
});
