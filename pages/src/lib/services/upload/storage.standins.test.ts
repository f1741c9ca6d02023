// The managed upload against the local object store, with the identity pool's
// credentials: a body of two parts goes up as a multipart upload and reports its
// progress per part; a small body goes up in one request.
import { CognitoIdentityClient, GetCredentialsForIdentityCommand, GetIdCommand } from '@aws-sdk/client-cognito-identity';
import { GetObjectCommand, HeadObjectCommand, S3Client } from '@aws-sdk/client-s3';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { standinsHelpers } from '$lib/services/graphql/test-standins';
import { AiEventAggregator } from '$lib/services/analysis/ai-event-aggregator';
import { awsGlobal } from '$lib/services/auth/identity-credentials';
import { settings } from '$lib/config/settings';
import { DOCUMENT_TIMEOUTS, DocumentStorage } from '$lib/services/documents/document-storage';
import { ChunkUploader, type ChunkPathType } from './chunk-uploader';
import { PART_SIZE, abortRequestsOn, managedUpload, s3PutObject, type MultipartProgress } from './storage';

// The documents' store reads the signed-in user; here nobody is signed in to the pages and the
// credentials are installed directly.
vi.mock('$lib/services/auth/auth-service', () => ({
  AuthService: { getInstance: () => ({ userData: null, isAuthenticatedAndRefreshIfNeeded: async () => true }) }
}));

const { READY, signIn, startForTest, s3Fault, clearS3Fault, s3Link } = await standinsHelpers();

interface Endpoints {
  region: string;
  userPool: { providerName: string };
  identityPool: { id: string; endpoint: string };
  s3: { endpoint: string; bucket: string };
}

let s: { endpoints: Endpoints; close(): Promise<void>; s3Front: { sockets: Set<unknown> } };
let identityId: string;
let credentials: { accessKeyId: string; secretAccessKey: string; sessionToken?: string };

beforeAll(async () => {
  s = await startForTest();
  const tokens = await signIn(s.endpoints, READY);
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

function client(): S3Client {
  return new S3Client({
    region: s.endpoints.region,
    credentials,
    endpoint: s.endpoints.s3.endpoint,
    forcePathStyle: true,
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED'
  });
}

describe('managed upload with the stand-ins', () => {
  it('stores a two-part body as a multipart upload and reports progress per part', async () => {
    const MiB = 1024 * 1024;
    const body = new Uint8Array(5 * MiB + 123).map((_, i) => i % 251);
    const key = `1/10/${identityId}/files/multipart-check.pdf`;
    const reports: [number, number][] = [];
    const c = client();
    await managedUpload(
      c,
      { Bucket: s.endpoints.s3.bucket, Key: key, ContentType: 'application/pdf', Body: body },
      { partSize: 5 * MiB, queueSize: 1, onProgress: (sent, total) => reports.push([sent, total]) }
    );
    expect(reports.length).toBeGreaterThanOrEqual(2);
    expect(reports.every(([, total]) => total === body.byteLength)).toBe(true);
    expect(reports.map(([sent]) => sent)).toEqual([...reports.map(([sent]) => sent)].sort((a, b) => a - b));
    expect(reports.at(-1)).toEqual([body.byteLength, body.byteLength]);
    const head = await c.send(new HeadObjectCommand({ Bucket: s.endpoints.s3.bucket, Key: key }));
    expect([head.ContentLength, head.ContentType]).toEqual([body.byteLength, 'application/pdf']);
    c.destroy();
  }, 30000);

  it('a large object goes on from the parts already stored: an attempt cut after its first part sends only the rest', async () => {
    const body = new Uint8Array(2 * PART_SIZE + 4321).map((_, i) => (i * 7) % 253);
    const key = `1/10/${identityId}/webcam/resumed-check.webm`;
    const put = s3PutObject({ region: s.endpoints.region, bucket: s.endpoints.s3.bucket, endpoint: s.endpoints.s3.endpoint, credentials });
    const multipart: MultipartProgress = { parts: [] };
    const bytesSent = async () => (await s3Link(s.endpoints)).bytesReceived as number;
    const before = await bytesSent();
    // The first attempt ends (as a stall would end it) once the store holds its first part.
    const first = new AbortController();
    const cut = put(key, body, first.signal, {
      multipart,
      progressed: () => {
        if (multipart.parts.length === 1) first.abort();
      }
    });
    await expect(cut).rejects.toThrow();
    expect(multipart.parts.map((p) => p.PartNumber)).toEqual([1]);
    const uploadId = multipart.uploadId;
    await put(key, body, undefined, { multipart });
    const c = client();
    const got = await c.send(new GetObjectCommand({ Bucket: s.endpoints.s3.bucket, Key: key }));
    expect(Buffer.from(await got.Body!.transformToByteArray()).equals(Buffer.from(body))).toBe(true);
    c.destroy();
    // The upload begun was completed, and each byte went out once (plus the requests' heads).
    expect(uploadId).toBeTruthy();
    expect(multipart).toEqual({ key, uploadId: undefined, parts: [] });
    const sent = (await bytesSent()) - before;
    expect(sent).toBeGreaterThanOrEqual(body.length);
    expect(sent).toBeLessThan(body.length * 1.05);
  }, 60000);

  it('stores a small body with bucket, key and body only', async () => {
    const key = `1/10/${identityId}/webcam/small-check.webm`;
    await s3PutObject({
      region: s.endpoints.region,
      bucket: s.endpoints.s3.bucket,
      endpoint: s.endpoints.s3.endpoint,
      credentials
    })(key, new Uint8Array([1, 2, 3, 4]));
    const c = client();
    const got = await c.send(new GetObjectCommand({ Bucket: s.endpoints.s3.bucket, Key: key }));
    expect(Array.from(await got.Body!.transformToByteArray())).toEqual([1, 2, 3, 4]);
    c.destroy();
  });

  it('an aborted put against a store that never answers ends, and frees its connections', async () => {
    const put = s3PutObject({ region: s.endpoints.region, bucket: s.endpoints.s3.bucket, endpoint: s.endpoints.s3.endpoint, credentials });
    await s3Fault(s.endpoints, 'stall', 30);
    try {
      const controller = new AbortController();
      const attempt = put(`${identityId}/stalled.bin`, new Uint8Array(64), controller.signal);
      await new Promise((r) => setTimeout(r, 500));
      expect(s.s3Front.sockets.size).toBeGreaterThan(0);
      controller.abort();
      await expect(attempt).rejects.toThrow();
      // The hung connection is closed from the client's side, not left waiting for the store.
      for (let i = 0; i < 50 && s.s3Front.sockets.size > 0; i++) await new Promise((r) => setTimeout(r, 100));
      expect(s.s3Front.sockets.size).toBe(0);
    } finally {
      await clearS3Fault(s.endpoints);
    }
  }, 20000);

  // Every request the pages send to the store, through the store's client, against a store that
  // accepts connections and never answers: each attempt ends at its time limit and frees its
  // connections, and what it carried is stored once the store answers again.
  const LIMIT_MS = 1500;
  const target = () => ({ region: s.endpoints.region, bucket: s.endpoints.s3.bucket, endpoint: s.endpoints.s3.endpoint, credentials });
  const waitUntil = async (what: string, ok: () => boolean, ms = 10000) => {
    for (let t = 0; t < ms && !ok(); t += 100) await new Promise((r) => setTimeout(r, 100));
    if (!ok()) throw new Error(`not yet: ${what}`);
  };
  /** A recording's uploader whose attempts end at the time limit, reporting into `reports`. */
  const stallUploader = (reports: unknown[], uuid: string, pathType: ChunkPathType) =>
    new ChunkUploader(`${uuid}-${Date.now()}`, '10', '1', pathType, {
      identityId: async () => identityId,
      putObject: s3PutObject(target()),
      renewCredentials: async () => {},
      stallLimitMs: LIMIT_MS,
      retryDelaysMs: [500],
      telemetry: { log: (_e, p) => reports.push(p), logError: (e) => reports.push(e) }
    });
  it.each<[string, (reports: unknown[]) => { start(): void; stored(): Promise<boolean>; end(): void }]>([
    [
      'a camera chunk',
      (reports) => {
        const u = stallUploader(reports, 'stall-cam', 'webcam');
        const chunk = new Blob([new Uint8Array([0x1a, 0x45, 0xdf, 0xa3, 0x80, 0x1f, 0x43, 0xb6, 0x75, 0x81, 0xe7, 0x81, 0x00])], { type: 'video/webm' });
        return {
          start: () => void u.uploadChunk({ chunk }),
          stored: async () => u.chunksProcesados.length === 1,
          end: () => u.dispose()
        };
      }
    ],
    [
      'a screen picture',
      (reports) => {
        const u = stallUploader(reports, 'stall-desk', 'desktop');
        return {
          start: () => void u.uploadFrame(new Blob([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], { type: 'image/png' })),
          stored: async () => u.chunksProcesados.length === 1,
          end: () => u.dispose()
        };
      }
    ],
    [
      'a detection snapshot',
      (reports) => {
        const put = s3PutObject(target());
        const agg = new AiEventAggregator({
          nowMs: () => Date.now(),
          captureFrame: async () => new Blob([new Uint8Array([1, 2, 3])]),
          userSub: () => 'sub',
          identityId: () => identityId,
          refreshAndGetIdentityId: async () => identityId,
          logAI: async () => true,
          putObject: (key, body, signal) => put(key, body, signal),
          log: (event, p) => reports.push({ event, ...p }),
          uuid: () => crypto.randomUUID(),
          stallLimitMs: LIMIT_MS,
          retryDelaysMs: [500]
        });
        let flushed = false;
        const metrics = { invokeLatencyMs: 1, invokeSpawnMs: null, analyzerInferenceMs: null, analyzerTotalMs: null, fps: 1, detectionsCount: 0, averageConfidence: 0, detectionsByClass: {} };
        return {
          start: () => {
            agg.processResults({ results: [], metrics }, { idAplicacion: '10', idInstitucion: '1', idExamen: '31' });
            agg.processResults({ results: [{ label: 'person', score: 1, left: '0%', top: '0%', width: '1%', height: '1%' }], metrics: { ...metrics, detectionsCount: 1 } }, { idAplicacion: '10', idInstitucion: '1', idExamen: '31' });
            void agg.flushChunkUrl().then(() => (flushed = true));
          },
          stored: async () => flushed,
          end: () => {}
        };
      }
    ]
  ])('%s: every attempt against a store that never answers ends in time and frees its connections', async (_name, make) => {
    const reports: unknown[] = [];
    await s3Fault(s.endpoints, 'stall', 30);
    const site = make(reports);
    try {
      site.start();
      await waitUntil('a connection to the store', () => s.s3Front.sockets.size > 0);
      await new Promise((r) => setTimeout(r, LIMIT_MS + 300));
      expect(await site.stored()).toBe(false);
      // The abandoned attempt's connection is closed from this side.
      await waitUntil('the hung connection closed', () => reports.length > 0 && s.s3Front.sockets.size <= 1);
      expect(JSON.stringify(reports, (_k, v) => (v instanceof Error ? v.message : v))).toMatch(/timed_out|aborted|Abort/i);
      await clearS3Fault(s.endpoints);
      for (let t = 0; t < 100 && !(await site.stored()); t++) await new Promise((r) => setTimeout(r, 100));
      expect(await site.stored()).toBe(true);
    } finally {
      await clearS3Fault(s.endpoints);
      site.end();
    }
  }, 30000);

  it('a multipart upload abandoned at its time limit is aborted on the store', async () => {
    const MiB = 1024 * 1024;
    const c = client();
    // The store takes the upload's start and its abort, but never answers for the parts.
    const seen: string[] = [];
    type Handle = (request: unknown, options?: { abortSignal?: AbortSignal }) => Promise<{ response: { statusCode: number } }>;
    const inner = c.config.requestHandler as unknown as { handle: Handle };
    const real = inner.handle.bind(inner);
    inner.handle = async (request, options = {}) => {
      const r = request as { method: string; query?: Record<string, unknown> };
      const what = `${r.method} ${Object.keys(r.query ?? {}).sort().join('&')}`;
      if (r.method === 'PUT' && r.query && 'partNumber' in r.query) {
        seen.push(what);
        return new Promise((_, reject) => options.abortSignal?.addEventListener('abort', () => reject(new Error('aborted'))));
      }
      const answer = await real(request, options);
      seen.push(`${what} -> ${answer.response.statusCode}`);
      return answer;
    };
    const controller = new AbortController();
    abortRequestsOn(c, controller.signal);
    const upload = managedUpload(c, { Bucket: s.endpoints.s3.bucket, Key: `1/10/${identityId}/files/abandoned.bin`, Body: new Uint8Array(6 * MiB) }, { signal: controller.signal });
    upload.catch(() => undefined);
    await waitUntil('the parts sent', () => seen.filter((x) => x.startsWith('PUT')).length >= 1);
    controller.abort();
    await expect(upload).rejects.toThrow();
    await waitUntil('the abort reached the store', () => seen.some((x) => x.startsWith('DELETE uploadId')));
    // Answered by the store (the stand-in store answers an abort it does not keep with 405).
    expect(seen.find((x) => x.startsWith('DELETE uploadId'))).toMatch(/-> \d{3}$/);
    c.destroy();
  }, 30000);

  it('a document upload and an existence check against a store that never answers end in time and free their connections', async () => {
    // The documents page's store: the sign-in's region and credentials, the build settings' bucket.
    (globalThis as { localStorage?: unknown }).localStorage ??= { getItem: () => null, setItem: () => {}, removeItem: () => {} };
    Object.assign(settings, { region: s.endpoints.region, s3Endpoint: s.endpoints.s3.endpoint, applicantObjectsBucket: s.endpoints.s3.bucket });
    awsGlobal.region = s.endpoints.region;
    awsGlobal.credentials = { accessKeyId: credentials.accessKeyId, identityId, get: async () => credentials, refresh: async () => credentials } as unknown as typeof awsGlobal.credentials;
    Object.assign(DOCUMENT_TIMEOUTS, { uploadMs: LIMIT_MS, checkMs: LIMIT_MS });
    const key = `1/10/${identityId}/files/stalled.pdf`;
    const file = new Blob([new Uint8Array(1024)]);
    await s3Fault(s.endpoints, 'stall', 30);
    try {
      for (const call of [() => DocumentStorage.upload(key, 'application/pdf', file, () => {}), () => DocumentStorage.head(key)]) {
        const started = Date.now();
        await expect(call()).rejects.toThrow(/upload_attempt_timed_out/);
        expect(Date.now() - started).toBeLessThan(LIMIT_MS + 1000);
        await waitUntil('the hung connection closed', () => s.s3Front.sockets.size === 0);
      }
      await clearS3Fault(s.endpoints);
      await DocumentStorage.upload(key, 'application/pdf', file, () => {});
      await DocumentStorage.head(key);
    } finally {
      await clearS3Fault(s.endpoints);
    }
  }, 30000);
});
