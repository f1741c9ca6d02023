// The aggregator against the local stand-ins: the record reaches the GraphQL
// back end through EventLogger and the real GraphQL client, and the snapshot is
// stored under its key in the object store with the identity pool's credentials.
import { CognitoIdentityClient, GetCredentialsForIdentityCommand, GetIdCommand } from '@aws-sdk/client-cognito-identity';
import { GetObjectCommand, S3Client } from '@aws-sdk/client-s3';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { standinsHelpers } from '$lib/services/graphql/test-standins';
import { EventLogger } from '$lib/services/data/event-logger';
import { createApolloClient } from '$lib/services/graphql/client';
import { s3PutObject } from '$lib/services/upload/storage';
import { AiEventAggregator, type EventoIA } from './ai-event-aggregator';
import type { DetectionBox, PassMetrics } from './types';

const { READY, admin, signIn, startForTest } = await standinsHelpers();

interface Endpoints {
  region: string;
  userPool: { providerName: string };
  identityPool: { id: string; endpoint: string };
  graphql: { endpoint: string };
  admin: { endpoint: string };
  s3: { endpoint: string; bucket: string };
}

let s: { endpoints: Endpoints; close(): Promise<void> };
let tokens: { AccessToken: string; IdToken: string };
let identityId: string;
let credentials: { accessKeyId: string; secretAccessKey: string; sessionToken?: string };

beforeAll(async () => {
  s = await startForTest();
  tokens = await signIn(s.endpoints, READY);
  const cognito = new CognitoIdentityClient({ region: s.endpoints.region, endpoint: s.endpoints.identityPool.endpoint });
  const logins = { [s.endpoints.userPool.providerName]: tokens.IdToken };
  identityId = (await cognito.send(new GetIdCommand({ IdentityPoolId: s.endpoints.identityPool.id, Logins: logins })))
    .IdentityId!;
  const c = (await cognito.send(new GetCredentialsForIdentityCommand({ IdentityId: identityId, Logins: logins })))
    .Credentials!;
  credentials = { accessKeyId: c.AccessKeyId!, secretAccessKey: c.SecretKey!, sessionToken: c.SessionToken };
}, 30000);

afterAll(async () => {
  await s?.close();
});

function sub(jwt: string): string {
  return JSON.parse(Buffer.from(jwt.split('.')[1], 'base64url').toString()).sub;
}

const box = (label: string, score: number): DetectionBox => ({ label, score, left: '0%', top: '0%', width: '1%', height: '1%' });

function metrics(over: Partial<PassMetrics>): PassMetrics {
  return {
    invokeLatencyMs: 320,
    invokeSpawnMs: 300,
    analyzerInferenceMs: 45,
    analyzerTotalMs: 260,
    fps: 0.4,
    detectionsCount: 0,
    averageConfidence: 0,
    detectionsByClass: {},
    ...over
  };
}

describe('AiEventAggregator with the stand-ins', () => {
  it('saves the exact SaveEventoIA input and stores the snapshot under its key', async () => {
    const snapshot = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3]);
    const logger = new EventLogger(
      createApolloClient({ url: s.endpoints.graphql.endpoint, region: s.endpoints.region, accessToken: () => tokens.AccessToken })
    );
    let now = Date.UTC(2025, 5, 1, 12, 0, 0, 900);
    const uploads: Promise<unknown>[] = [];
    const saves: Promise<unknown>[] = [];
    const agg = new AiEventAggregator({
      nowMs: () => now,
      captureFrame: async () => new Blob([snapshot], { type: 'image/png' }),
      userSub: () => sub(tokens.IdToken),
      identityId: () => identityId,
      refreshAndGetIdentityId: async () => identityId,
      logAI: (input) => {
        const p = logger.logAI(input);
        saves.push(p);
        return p;
      },
      putObject: (key, body) => {
        const p = s3PutObject({
          region: s.endpoints.region,
          bucket: s.endpoints.s3.bucket,
          endpoint: s.endpoints.s3.endpoint,
          credentials
        })(key, body);
        uploads.push(p);
        return p;
      },
      log: () => {},
      uuid: () => '3f2b8a7e-1c4d-4e5f-9a6b-7c8d9e0f1a2b'
    });
    const ids = { idAplicacion: '10', idInstitucion: '1', idAplicanteExamen: '9001', idExamen: '301' };

    agg.processResults(
      { results: [box('person', 0.9), box('cell phone', 0.6)], metrics: metrics({ detectionsCount: 2, averageConfidence: 0.75, detectionsByClass: { person: 1, 'cell phone': 1 } }) },
      ids
    );
    now += 2000;
    agg.pushChunkUrl(`1/10/${identityId}/sessions/s1/webcam/chunks/100.webm`);
    agg.processResults(
      { results: [box('person', 0.8), box('cell phone', 0.7), box('cell phone', 0.5)], metrics: metrics({ invokeSpawnMs: null, detectionsCount: 3, averageConfidence: 2 / 3, detectionsByClass: { person: 1, 'cell phone': 2 } }) },
      ids
    );
    now += 2200; // 12:00:05.100
    agg.processResults({ results: [box('person', 0.95)], metrics: metrics({ detectionsCount: 1, averageConfidence: 0.95, detectionsByClass: { person: 1 } }) }, ids);
    agg.pushChunkUrl(`1/10/${identityId}/sessions/s1/webcam/chunks/101.webm`);
    await agg.settled();
    await Promise.all([...uploads, ...saves]);

    const frameKey = `1/10/${identityId}/webcam_event_frames/ELECTRONIC_DEVICE_FOUND/3f2b8a7e-1c4d-4e5f-9a6b-7c8d9e0f1a2b.png`;
    const expected: EventoIA = {
      cognitoSub: sub(tokens.IdToken),
      idAplicacion: '10',
      idAplicanteExamen: '9001',
      idExamen: '301',
      idInstitucion: '1',
      detalles: { laptop: 0, person: 1, remote: 0, tv: 0, cellPhone: 2 },
      duracion: 5,
      tipoEvento: 'ELECTRONIC_DEVICE_FOUND',
      frameKey,
      chunkKeys: JSON.stringify([
        `1/10/${identityId}/sessions/s1/webcam/chunks/100.webm`,
        `1/10/${identityId}/sessions/s1/webcam/chunks/101.webm`
      ]),
      latenciaInvokeMsec: 320,
      latenciaSpawnMsec: 300,
      latenciaInferenciaMsec: 45,
      latenciaTotalMsec: 260,
      fpsPromedio: 0.4,
      confianzaPromedio: (0.75 + 2 / 3) / 2,
      numDetecciones: 5,
      deteccionesPorClase: '{"person":2,"cell phone":3}'
    };

    // What the back end received, as it arrived.
    const requests = await admin(s.endpoints, '/_test/graphql-requests?operationName=SaveEventoIA');
    expect(requests).toHaveLength(1);
    const body = JSON.parse(requests[0].body);
    expect(body.variables.input).toEqual(expected);
    expect(Object.keys(body.variables.input)).toEqual(Object.keys(expected));
    expect(body.query).toContain('mutation SaveEventoIA($input: EventoIA!)');
    const rows = await admin(s.endpoints, '/_test/tables/events_ia');
    expect(rows).toHaveLength(1);
    expect(JSON.parse(rows[0].input)).toEqual(expected);

    // The snapshot, byte for byte, under the record's key.
    const s3 = new S3Client({
      region: s.endpoints.region,
      endpoint: s.endpoints.s3.endpoint,
      forcePathStyle: true,
      credentials
    });
    const object = await s3.send(new GetObjectCommand({ Bucket: s.endpoints.s3.bucket, Key: frameKey }));
    expect(new Uint8Array(await object.Body!.transformToByteArray())).toEqual(snapshot);
    s3.destroy();
  }, 30000);
});
