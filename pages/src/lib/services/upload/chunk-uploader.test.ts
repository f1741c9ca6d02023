import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bytes, el, ID, vint, be } from '$lib/media/test-media';
import { ATTEMPT_TIMED_OUT, CHUNK_GIVEN_UP, CHUNKS_LEFT_PENDING, DRAIN_BOUND_MS, ChunkUploader, type ChunkFatal, type ChunkUploaderDeps } from './chunk-uploader';
import { storedChunkKeys } from './chunk-keys';
import { credentialsFailure } from './failure-class';
import { forgetIndexesGiven } from './index-allocator';
import { waitForAllUploadsToDrainAndFlush } from './drain';
import { TIME_BASE_EPOCH_S, chunkFileName, chunkObjectKey, indexBase } from './keys';

/** Lets every request through, whatever the store answered before. */
const passThroughGate = { turn: async () => {}, succeeded: () => {}, failed: () => {}, passed: () => {} };

/** A Blob of byte arrays (the DOM typings want ArrayBuffer-backed views). */
const blob = (parts: Uint8Array[], options?: BlobPropertyBag) => new Blob(parts as BlobPart[], options);

const T0 = Date.UTC(2025, 5, 1, 12, 0, 0);
const BASE = Math.floor(T0 / 1000) - TIME_BASE_EPOCH_S;

describe('keys and indexes', () => {
  it.each([
    [TIME_BASE_EPOCH_S * 1000, 0],
    [TIME_BASE_EPOCH_S * 1000 + 999, 0],
    [(TIME_BASE_EPOCH_S + 61) * 1000 + 500, 61],
    [T0, BASE]
  ])('index base at %d ms is %d', (now, base) => expect(indexBase(now)).toBe(base));

  it.each([
    [12, 'video/webm;codecs=vp8', '12.webm'],
    [12, 'video/mp4', '12.webm'],
    [3, 'image/png', '3.png'],
    [4, '', '4.webm']
  ])('file name of %d (%s) is %s', (index, type, name) => expect(chunkFileName(index, type)).toBe(name));

  it('lays out the key', () => {
    expect(
      chunkObjectKey({ orgId: '1', appId: '10', identityId: 'us-east-1:abc', uuid: 'u-1', pathType: 'webcam', fileName: '5.webm' })
    ).toBe('1/10/us-east-1:abc/sessions/u-1/webcam/chunks/5.webm');
  });
});

// A small WebM stream: the EBML header, a Segment of unknown size with Tracks (video track 1),
// then clusters holding one key-frame SimpleBlock each.
const TRACKS = el(ID.tracks, el(ID.trackEntry, bytes(el(ID.trackNumber, [1]), el(ID.trackType, [1]))));
const EBML = el(ID.ebml, el(0x4282, [0x77, 0x65, 0x62, 0x6d]));
const SEGMENT_HEAD = bytes([0x18, 0x53, 0x80, 0x67], [0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]);
const cluster = (timecode: number, payload = 8) =>
  el(ID.cluster, bytes(el(ID.timecode, be(timecode, 2)), el(ID.simpleBlock, bytes(vint(1), [0, 0, 0x80], new Array(payload).fill(7)))));
const standaloneChunk = (t: number) => blob([bytes(EBML, SEGMENT_HEAD, TRACKS, cluster(t), cluster(t + 100))], { type: 'video/webm;codecs=vp8' });

interface Harness {
  uploader: ChunkUploader;
  stored: Map<string, Uint8Array>;
  attempts: { key: string; at: number }[];
  logs: { event: string; props: Record<string, unknown> }[];
  errors: { error: unknown; options: Record<string, unknown> }[];
  failNext: (n: number) => void;
  identity: { value: string };
}

function harness(deps: Partial<ChunkUploaderDeps> = {}, pathType: 'webcam' | 'desktop' = 'webcam'): Harness {
  const stored = new Map<string, Uint8Array>();
  const attempts: Harness['attempts'] = [];
  const logs: Harness['logs'] = [];
  const errors: Harness['errors'] = [];
  let failures = 0;
  const identity = { value: 'us-east-1:id-1' };
  const uploader = new ChunkUploader('sess-1', '10', '1', pathType, {
    identityId: async () => identity.value,
    renewCredentials: async () => {},
    putObject: async (key, body) => {
      attempts.push({ key, at: Date.now() - T0 });
      await Promise.resolve();
      if (failures > 0) {
        failures--;
        throw new Error('store unreachable');
      }
      stored.set(key, body);
    },
    bucket: 'bucket-dev',
    // The retry queue on its own: the shared gate in front of the store is tested apart.
    gate: passThroughGate,
    telemetry: {
      log: (event, props = {}) => logs.push({ event, props }),
      logError: (error, options = {}) => errors.push({ error, options })
    },
    ...deps
  });
  return { uploader, stored, attempts, logs, errors, failNext: (n) => (failures = n), identity };
}

const storedIndexesOf = (h: { stored: Map<string, Uint8Array> }) =>
  [...h.stored.keys()].map((k) => Number(k.split('/').pop()!.split('.')[0]) - BASE).sort((a, b) => a - b);

const keyOf = (index: number, ext = 'webm', pathType = 'webcam') =>
  `1/10/us-east-1:id-1/sessions/sess-1/${pathType}/chunks/${index}.${ext}`;

describe('ChunkUploader', () => {
  const live: ChunkUploader[] = [];
  beforeEach(() => {
    vi.useFakeTimers({ now: T0 });
    forgetIndexesGiven();
  });
  afterEach(async () => {
    live.splice(0).forEach((u) => u.dispose());
    // Let the disposed uploaders finish (or give up) their background work.
    await vi.advanceTimersByTimeAsync(DRAIN_BOUND_MS + 1000);
    vi.useRealTimers();
  });
  const make = (deps: Partial<ChunkUploaderDeps> = {}, pathType: 'webcam' | 'desktop' = 'webcam') => {
    const h = harness(deps, pathType);
    live.push(h.uploader);
    return h;
  };

  it('stores complete WebM chunks unchanged under consecutive indexes and hands their keys on', async () => {
    const h = make();
    const keys: string[] = [];
    const sub = storedChunkKeys.subscribe((k) => keys.push(k));
    const health: boolean[] = [];
    h.uploader.chunksHealthStats.subscribe((r) => health.push(r.hasMetadata));
    const chunks = [standaloneChunk(0), standaloneChunk(30000), blob([cluster(60000)], { type: 'video/webm' })];
    for (const chunk of chunks) await h.uploader.uploadChunk({ chunk });
    sub.unsubscribe();
    expect([...h.stored.keys()]).toEqual([keyOf(BASE), keyOf(BASE + 1), keyOf(BASE + 2)]);
    for (let i = 0; i < chunks.length; i++) {
      expect(h.stored.get(keyOf(BASE + i))).toEqual(new Uint8Array(await chunks[i].arrayBuffer()));
    }
    expect(keys).toEqual([keyOf(BASE), keyOf(BASE + 1), keyOf(BASE + 2)]);
    expect(health.every((m) => m === false)).toBe(true);
    expect(h.uploader.metadataStrategy).toBe('webm-standalone');
  });

  it('re-frames a continuous stream behind its header, and the flush stores the last cluster', async () => {
    const h = make();
    const header = bytes(SEGMENT_HEAD, TRACKS);
    const stream = bytes(header, cluster(1000), cluster(1100), cluster(1200), cluster(1300));
    const c1 = header.length + cluster(0).length + 12; // inside the second cluster, behind its Timecode
    const c2 = header.length + 3 * cluster(0).length + 2; // two bytes into the fourth
    for (const part of [stream.slice(0, c1), stream.slice(c1, c2), stream.slice(c2)]) {
      await h.uploader.uploadChunk({ chunk: blob([part], { type: 'video/webm' }) });
    }
    const flushed = h.uploader.flush();
    await vi.advanceTimersByTimeAsync(1000);
    await flushed;
    const objects = [...h.stored.entries()];
    // The last cluster of the buffer waits for the next chunk; the flush takes it.
    expect(objects.map(([k]) => k)).toEqual([0, 1, 2, 3].map((i) => keyOf(BASE + i)));
    // Each object: the header, then whole clusters rebased to start at 0.
    for (const [, body] of objects) expect(body).toEqual(bytes(header, cluster(0)));
    // The next recording starts afresh with a new index base.
    expect(h.uploader.nonce).toBe(0);
    expect(h.uploader.metadataStrategy).toBeUndefined();
  });

  const s3Error = (status: number, name: string) =>
    Object.assign(new Error(name), { name, Code: name, $metadata: { httpStatusCode: status } });

  // Each case runs ten minutes of retries on the fake clock: a second or more of work.
  it.each<[string, () => unknown, 'stored' | 'rejected', boolean]>([
    ['refused credentials (403)', () => s3Error(403, 'AccessDenied'), 'stored', true],
    ['an expired token (400 ExpiredToken)', () => s3Error(400, 'ExpiredToken'), 'stored', true],
    ['a request the store timed out (400 RequestTimeout)', () => s3Error(400, 'RequestTimeout'), 'stored', false],
    ['a server error (503)', () => s3Error(503, 'SlowDown'), 'stored', false],
    ['a refused connection', () => new Error('connect ECONNREFUSED'), 'stored', false],
    ['a malformed request (400)', () => s3Error(400, 'InvalidArgument'), 'rejected', false],
    // The storage client fetches its credentials inside the store call: the identity pool's answers.
    ['an expired ID token (identity pool, 400 NotAuthorizedException)', () => s3Error(400, 'NotAuthorizedException'), 'stored', true],
    ['an unknown identity (identity pool, 400 ResourceNotFoundException)', () => credentialsFailure(s3Error(400, 'ResourceNotFoundException')), 'stored', true],
    ['a throttled identity pool (400 TooManyRequestsException)', () => credentialsFailure(s3Error(400, 'TooManyRequestsException')), 'stored', false],
    ['a credential fetch refused with an unknown 400', () => credentialsFailure(s3Error(400, 'InvalidArgument')), 'stored', true]
  ])('a store answering %s eight times: the chunk is stored unless the request is malformed, the next goes on', async (_name, failure, outcome, renews) => {
    const h = make();
    let failuresLeft = 8;
    let renewals = 0;
    h.uploader['deps'].renewCredentials = async () => void renewals++;
    h.uploader['deps'].putObject = async (key, body) => {
      h.attempts.push({ key, at: Date.now() - T0 });
      if (key === keyOf(BASE) && failuresLeft-- > 0) throw failure();
      h.stored.set(key, body);
    };
    const health: number[] = [];
    h.uploader.chunksHealthStats.subscribe((r) => health.push(r.rejectedChunks));
    await h.uploader.uploadChunk({ chunk: standaloneChunk(0) });
    await h.uploader.uploadChunk({ chunk: standaloneChunk(1) });
    expect(h.stored.has(keyOf(BASE + 1))).toBe(true);
    let report: { rejected: string[] } | undefined;
    void h.uploader.waitUntilStored().then((r) => (report = r));
    await vi.advanceTimersByTimeAsync(10 * 60000);
    const givenUp = h.logs.filter((l) => l.props.error === CHUNK_GIVEN_UP);
    if (outcome === 'stored') {
      expect(h.attempts.filter((a) => a.key === keyOf(BASE))).toHaveLength(9);
      expect(h.stored.has(keyOf(BASE))).toBe(true);
      expect(givenUp).toEqual([]);
      expect(report).toEqual({ rejected: [] });
    } else {
      expect(h.attempts.filter((a) => a.key === keyOf(BASE))).toHaveLength(1);
      expect(givenUp.map((l) => l.props)).toMatchObject([{ label: `${BASE}.webm`, cause: 'malformed', tries: 1 }]);
      expect(report).toEqual({ rejected: [`${BASE}.webm`] });
      expect(health.at(-1)).toBe(1);
    }
    expect(renewals > 0).toBe(renews);
    if (renews) expect(renewals).toBe(8);
  }, 60000);

  it('an identity lookup that never answers ends with the attempt; the chunk is stored once it answers', async () => {
    const h = make({ stallLimitMs: 10000 });
    let answers = false;
    h.uploader['deps'].identityId = () => (answers ? Promise.resolve('us-east-1:id-1') : new Promise<string>(() => {}));
    void h.uploader.uploadChunk({ chunk: standaloneChunk(0) });
    await vi.advanceTimersByTimeAsync(10000);
    expect(h.errors.map((e) => (e.error as Error).message)).toEqual([expect.stringContaining(ATTEMPT_TIMED_OUT)]);
    expect(h.uploader.pendingCount).toBe(1);
    answers = true;
    await vi.advanceTimersByTimeAsync(5000);
    expect(storedIndexesOf(h)).toEqual([0]);
  });

  // Index bases: never at or below an index already given in the folder, whatever the clock does.
  it.each<[string, (clock: { offsetMs: number }) => void, number]>([
    ['the clock set back 300 s', (clock) => (clock.offsetMs -= 300000), 0],
    ['a flush within the same second', () => {}, 0],
    ['a flush within the same second, in a new uploader of the folder', () => {}, 1]
  ])('after %s, a flush starts the next recording above every index given', async (_name, change, newUploader) => {
    const clock = { offsetMs: 0 };
    const h = make({ now: () => Date.now() + clock.offsetMs });
    const chunks = 10;
    for (let i = 0; i < chunks; i++) {
      await h.uploader.uploadChunk({ chunk: standaloneChunk(i) });
      // Faster than one chunk per second when the clock is not moved: indexes run ahead of it.
      if (_name.includes('300')) await vi.advanceTimersByTimeAsync(30000);
    }
    const first = h.uploader.flush();
    await vi.advanceTimersByTimeAsync(1000);
    await first;
    change(clock);
    const next = newUploader ? make({ now: () => Date.now() + clock.offsetMs }) : h;
    for (let i = 0; i < 3; i++) await next.uploader.uploadChunk({ chunk: standaloneChunk(100 + i) });
    const secondFlush = next.uploader.flush();
    await vi.advanceTimersByTimeAsync(1000);
    await secondFlush;
    const indexes = [...h.stored.keys(), ...(newUploader ? [...next.stored.keys()] : [])].map((k) =>
      Number(k.split('/').pop()!.split('.')[0])
    );
    expect(new Set(indexes).size).toBe(chunks + 3);
    // Index order is the order the chunks were taken in.
    expect(indexes).toEqual([...indexes].sort((a, b) => a - b));
  });

  it('a new recording during a backlog: the old one keeps its indexes and header, the new one starts with its own', async () => {
    const h = make();
    storeWith(h, [{ mode: 'refuse', fromMs: 0, toMs: 120000 }]);
    const fatal: ChunkFatal[] = [];
    h.uploader.metadataFatalEvents.subscribe((r) => fatal.push(r));
    // The old recording: a continuous stream, its last cluster still in the buffer.
    const oldHeader = bytes(SEGMENT_HEAD, TRACKS);
    const oldStream = bytes(oldHeader, cluster(1000), cluster(1100), cluster(1200));
    const cut = oldHeader.length + cluster(0).length + 12;
    for (const part of [oldStream.slice(0, cut), oldStream.slice(cut)]) {
      await h.uploader.uploadChunk({ chunk: blob([part], { type: 'video/webm' }) });
      await vi.advanceTimersByTimeAsync(30000);
    }
    // A MediaRecorder takes over: its stream begins with a header of its own.
    h.uploader.startNewRecording();
    const newHeader = bytes(SEGMENT_HEAD, el(ID.tracks, el(ID.trackEntry, bytes(el(ID.trackNumber, [1]), el(ID.trackType, [1]), el(0x86, [0x56, 0x5f, 0x56, 0x50, 0x38])))));
    const newStream = bytes(newHeader, cluster(5000), cluster(5100), cluster(5200));
    const cut2 = newHeader.length + cluster(0).length + 5;
    for (const part of [newStream.slice(0, cut2), newStream.slice(cut2)]) {
      await h.uploader.uploadChunk({ chunk: blob([part], { type: 'video/webm' }) });
      await vi.advanceTimersByTimeAsync(30000);
    }
    const flushed = h.uploader.flush();
    let report: { rejected: string[] } | undefined;
    void flushed.then(() => h.uploader.waitUntilStored()).then((r) => (report = r));
    await vi.advanceTimersByTimeAsync(5 * 60000);
    expect(fatal).toEqual([]);
    expect(report).toEqual({ rejected: [] });
    const objects = [...h.stored.entries()].sort(([a], [b]) => (a < b ? -1 : 1));
    const bodies = objects.map(([, body]) => body);
    // Old: its three clusters behind the old header, the last one taken when the new recording
    // began; new: its clusters behind the new header, at higher indexes.
    expect(bodies).toEqual([
      ...[0, 1, 2].map(() => bytes(oldHeader, cluster(0))),
      bytes(newHeader, cluster(0), cluster(100)),
      bytes(newHeader, cluster(0))
    ]);
    const indexes = objects.map(([k]) => Number(k.split('/').pop()!.split('.')[0]) - BASE);
    expect(indexes.slice(0, 3)).toEqual([0, 1, 2]);
    expect(Math.min(...indexes.slice(3))).toBeGreaterThan(2);
  });

  // Fourteen minutes of a stalled store on the fake clock.
  it('waitUntilStored does not settle while pictures wait, however long the store stays away', async () => {
    const h = make({}, 'desktop');
    storeWith(h, [{ mode: 'stall', fromMs: 0, toMs: 12 * 60000 }]);
    const picture = () => blob([new Uint8Array([1, 2, 3])], { type: 'image/png' });
    for (let i = 0; i < 12; i++) void h.uploader.uploadFrame(picture());
    let report: { rejected: string[] } | undefined;
    void h.uploader.waitUntilStored().then((r) => (report = r));
    await vi.advanceTimersByTimeAsync(11 * 60000);
    expect(report).toBeUndefined();
    expect(h.uploader.pendingCount).toBe(12);
    await vi.advanceTimersByTimeAsync(3 * 60000);
    expect(report).toEqual({ rejected: [] });
    expect(h.stored.size).toBe(12);
  }, 60000);

  it('an attempt under way when the dispose bound runs out is reported once', async () => {
    const h = make({ drainBoundMs: 30000, stallLimitMs: 60000 });
    storeWith(h, [{ mode: 'stall', fromMs: 0, toMs: Infinity }]);
    void h.uploader.uploadChunk({ chunk: standaloneChunk(0) });
    await vi.advanceTimersByTimeAsync(0);
    h.uploader.dispose();
    await vi.advanceTimersByTimeAsync(120000);
    const reports = h.logs.filter((l) => l.props.error === CHUNKS_LEFT_PENDING).map((l) => l.props.labels);
    expect(reports).toEqual([[`${BASE}.webm`]]);
  });

  it('stores every chunk of a 30-second outage, in index order', async () => {
    const h = make();
    let down = false;
    h.uploader['deps'].putObject = async (key, body) => {
      if (down) throw new Error('connect ECONNREFUSED');
      h.stored.set(key, body);
    };
    const uploads: Promise<void>[] = [];
    for (let i = 0; i < 8; i++) {
      if (i === 2) down = true;
      if (i === 4) setTimeout(() => (down = false), 30000);
      uploads.push(h.uploader.uploadChunk({ chunk: standaloneChunk(i) }));
      await vi.advanceTimersByTimeAsync(10000);
    }
    await Promise.all(uploads);
    await vi.advanceTimersByTimeAsync(70000);
    const indexes = [...h.stored.keys()].map((k) => Number(k.split('/').pop()!.split('.')[0])).sort((a, b) => a - b);
    expect(indexes).toEqual([0, 1, 2, 3, 4, 5, 6, 7].map((i) => BASE + i));
  });

  it('retries while the identity id is missing instead of dropping the chunk', async () => {
    const h = make();
    h.identity.value = '';
    await expect(h.uploader.uploadChunk({ chunk: standaloneChunk(0) })).resolves.toBeUndefined();
    await vi.advanceTimersByTimeAsync(5000);
    expect(h.errors.map((e) => (e.error as Error).message)).toEqual(['missing_identity_id', 'missing_identity_id']);
    expect(h.errors[0].options).toMatchObject({ source: 'chunk_uploader.uploadToS3', fileName: `${BASE}.webm`, retry: 0 });
    h.identity.value = 'us-east-1:id-1';
    await vi.advanceTimersByTimeAsync(8000);
    expect([...h.stored.keys()]).toEqual([keyOf(BASE)]);
  });

  it('reads the identity id afresh for every attempt', async () => {
    const h = make();
    await h.uploader.uploadChunk({ chunk: standaloneChunk(0) });
    h.identity.value = 'us-east-1:id-2';
    await h.uploader.uploadChunk({ chunk: standaloneChunk(1) });
    expect([...h.stored.keys()][1]).toContain('/us-east-1:id-2/');
  });

  it.each<[string, Blob[], Partial<ChunkFatal>]>([
    ['a picture as first chunk', [blob([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], { type: 'image/png' })], { reason: 'unsupported_media_format', error: 'unsupported_media_format_for_metadata_extraction', chunkIndex: 0 }],
    ['bytes of no known form', [blob([new Uint8Array(64).fill(3)], { type: '' })], { reason: 'unsupported_media_format' }],
    ['a WebM header without cluster', [blob([bytes(EBML, SEGMENT_HEAD, TRACKS)], { type: 'video/webm' })], { reason: 'webm_header_not_found', error: 'first_chunk_does_not_have_webm_cluster_header' }],
    ['a first cluster cut inside its Timecode', [blob([bytes(SEGMENT_HEAD, cluster(0).slice(0, 8))], { type: 'video/webm' })], { reason: 'webm_header_not_found' }]
  ])('%s ends with the fatal report, and later chunks are ignored', async (_name, chunks, fatal) => {
    const h = make();
    const records: ChunkFatal[] = [];
    h.uploader.metadataFatalEvents.subscribe((r) => records.push(r));
    for (const chunk of [...chunks, standaloneChunk(0)]) await h.uploader.uploadChunk({ chunk });
    expect(records).toHaveLength(1);
    expect(records[0]).toMatchObject(fatal);
    expect(Object.keys(records[0])).toEqual(['reason', 'error', 'mimeType', 'chunkIndex', 'nonce', 'flushNonce']);
    expect(h.stored.size).toBe(0);
    expect(h.logs.some((l) => l.props.operation === 'chunk_uploader.metadata_guard')).toBe(true);
  });

  it('never throws on random bytes of a continuous stream and keeps the chunks already queued', async () => {
    let seed = 7;
    const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
    for (let run = 0; run < 20; run++) {
      const h = make();
      const base = h.uploader.nextChunkS3Index;
      await h.uploader.uploadChunk({ chunk: blob([bytes(SEGMENT_HEAD, TRACKS, cluster(0), cluster(10))], { type: 'video/webm' }) });
      for (let i = 0; i < 5; i++) {
        const junk = Uint8Array.from({ length: 1 + Math.floor(random() * 200) }, () => (random() < 0.1 ? 0x1f : Math.floor(random() * 256)));
        await h.uploader.uploadChunk({ chunk: blob([junk], { type: 'video/webm' }) });
      }
      const flushed = h.uploader.flush();
      await vi.advanceTimersByTimeAsync(1000);
      await flushed;
      expect(h.errors).toEqual([]);
      expect(h.stored.get(keyOf(base)), `run ${run}`).toEqual(bytes(SEGMENT_HEAD, TRACKS, cluster(0)));
    }
  });

  it('a chunk that cannot be read rejects its call; the next ones still go through', async () => {
    const h = make();
    const broken = { type: 'video/webm', size: 10, arrayBuffer: () => Promise.reject(new Error('read failed')) } as unknown as Blob;
    await h.uploader.uploadChunk({ chunk: standaloneChunk(0) });
    await expect(h.uploader.uploadChunk({ chunk: broken })).rejects.toThrow('read failed');
    await h.uploader.uploadChunk({ chunk: standaloneChunk(2) });
    expect(h.stored.size).toBe(2);
  });

  it('a flush waits for queued chunks, then settles 1000 ms later with a new index base', async () => {
    const h = make();
    h.failNext(1);
    await h.uploader.uploadChunk({ chunk: standaloneChunk(0) });
    const flushed = h.uploader.flush();
    expect(h.uploader.flush()).toBe(flushed);
    let done = false;
    void flushed.then(() => (done = true));
    await vi.advanceTimersByTimeAsync(4500); // the retry stores the chunk at 4000 ms
    expect(h.stored.size).toBe(1);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(600);
    expect(done).toBe(true);
    expect(h.uploader.nextChunkS3Index).toBe(BASE + 5);
  });

  it('a chunk arriving during the flush settle time is fatal; the flush still completes', async () => {
    const h = make();
    const records: ChunkFatal[] = [];
    h.uploader.metadataFatalEvents.subscribe((r) => records.push(r));
    await h.uploader.uploadChunk({ chunk: standaloneChunk(0) });
    const flushed = h.uploader.flush();
    await vi.advanceTimersByTimeAsync(100);
    await h.uploader.uploadChunk({ chunk: standaloneChunk(1) });
    await vi.advanceTimersByTimeAsync(1000);
    await flushed;
    expect(records).toEqual([
      { reason: 'metadata_lost_during_flush', error: 'chunk_received_during_flush_reset', mimeType: 'video/webm;codecs=vp8', chunkIndex: 1, nonce: 1, flushNonce: 1 }
    ]);
  });

  it('logout waits for every live uploader to drain; with nothing to do it returns at once', async () => {
    const idle = make();
    await expect(idle.uploader.waitForDrainAndFlush()).resolves.toEqual([]);
    const cam = make();
    const desk = make({}, 'desktop');
    cam.failNext(1);
    await cam.uploader.uploadChunk({ chunk: standaloneChunk(0) });
    await desk.uploader.uploadFrame(blob([new Uint8Array([1, 2, 3])], { type: 'image/png' }));
    let drained = false;
    void waitForAllUploadsToDrainAndFlush().then(() => (drained = true));
    await vi.advanceTimersByTimeAsync(3000);
    expect(drained).toBe(false);
    await vi.advanceTimersByTimeAsync(3000);
    expect(drained).toBe(true);
    expect(cam.stored.size).toBe(1);
    expect([...desk.stored.keys()]).toEqual([keyOf(BASE, 'png', 'desktop')]);
  });

  it('waitUntilStored settles once the pictures taken are stored, and later pictures go on with the next index', async () => {
    const idle = make({}, 'desktop');
    await expect(idle.uploader.waitUntilStored()).resolves.toEqual({ rejected: [] });
    const h = make({}, 'desktop');
    const picture = () => blob([new Uint8Array([1, 2, 3])], { type: 'image/png' });
    h.failNext(2);
    await h.uploader.uploadFrame(picture());
    await h.uploader.uploadFrame(picture());
    let left: { rejected: string[] } | undefined;
    void h.uploader.waitUntilStored().then((l) => (left = l));
    await vi.advanceTimersByTimeAsync(3000);
    expect(left).toBeUndefined();
    await vi.advanceTimersByTimeAsync(2000);
    expect(left).toEqual({ rejected: [] });
    await h.uploader.uploadFrame(picture());
    expect([...h.stored.keys()].sort()).toEqual([0, 1, 2].map((i) => keyOf(BASE + i, 'png', 'desktop')));
  });

  // The store as a failing network makes it: refusing connections, or accepting them and never
  // answering (a hung attempt only ends when the uploader abandons it).
  type Outage = { mode: 'stall' | 'refuse'; fromMs: number; toMs: number };
  function storeWith(h: Harness, outages: Outage[]): void {
    h.uploader['deps'].putObject = (key, body, signal) => {
      const at = Date.now() - T0;
      h.attempts.push({ key, at });
      const outage = outages.find((o) => at >= o.fromMs && at < o.toMs);
      if (!outage) {
        h.stored.set(key, body);
        return Promise.resolve();
      }
      if (outage.mode === 'refuse') return Promise.reject(new Error('connect ECONNREFUSED 127.0.0.1:4566'));
      return new Promise((_, reject) => signal?.addEventListener('abort', () => reject(new Error('aborted'))));
    };
  }
  const storedIndexes = (h: Harness) =>
    [...h.stored.keys()].map((k) => Number(k.split('/').pop()!.split('.')[0]) - BASE).sort((a, b) => a - b);
  const range = (n: number) => Array.from({ length: n }, (_, i) => i);

  /** A recording of `chunks` 30-second chunks, then the drain of the exam's end; its result. */
  async function recordAndDrain(h: Harness, chunks: number): Promise<string[] | undefined> {
    for (let i = 0; i < chunks; i++) {
      void h.uploader.uploadChunk({ chunk: standaloneChunk(i) });
      await vi.advanceTimersByTimeAsync(30000);
    }
    let left: string[] | undefined;
    void h.uploader.waitForDrainAndFlush().then((l) => (left = l));
    for (let s = 0; s < 600 && left === undefined; s++) await vi.advanceTimersByTimeAsync(1000);
    return left;
  }

  it.each<[string, Outage[]]>([
    ['stalls for 150 s', [{ mode: 'stall', fromMs: 60000, toMs: 210000 }]],
    ['stalls for 150 s and later refuses for 150 s', [{ mode: 'stall', fromMs: 60000, toMs: 210000 }, { mode: 'refuse', fromMs: 300000, toMs: 450000 }]],
    ['refuses connections for 10 minutes', [{ mode: 'refuse', fromMs: 60000, toMs: 660000 }]],
    ['stalls for 10 minutes', [{ mode: 'stall', fromMs: 60000, toMs: 660000 }]]
  ])('a store that %s loses no chunk, and the exam-end drain settles with nothing left', async (_name, outages) => {
    const h = make();
    storeWith(h, outages);
    const chunks = 24;
    expect(await recordAndDrain(h, chunks)).toEqual([]);
    expect(storedIndexes(h)).toEqual(range(chunks));
    expect(h.logs.filter((l) => l.props.error === CHUNK_GIVEN_UP)).toEqual([]);
    expect(h.uploader.pendingCount).toBe(0);
    if (outages.some((o) => o.mode === 'stall')) {
      // An abandoned attempt is reported as a failed one at once.
      expect(h.logs.some((l) => String(l.props.error).startsWith(ATTEMPT_TIMED_OUT))).toBe(true);
    }
    // Deep in a long outage a chunk that failed minutes ago is tried about once a minute.
    if (outages.some((o) => o.mode === 'refuse' && o.toMs - o.fromMs >= 600000)) {
      const early = h.attempts.filter((a) => a.at >= 60000 && a.at < 120000).map((a) => a.key);
      const late = h.attempts.filter((a) => a.at >= 300000 && a.at < 420000 && early.includes(a.key));
      const perKey = new Map<string, number>();
      for (const a of late) perKey.set(a.key, (perKey.get(a.key) ?? 0) + 1);
      expect(perKey.size).toBeGreaterThan(0);
      expect(Math.max(...perKey.values())).toBeLessThanOrEqual(2);
    }
  });

  it('counts the chunks waiting for a retry or under way as pending; a drain reports what its bound left', async () => {
    const h = make({ drainBoundMs: 120000 });
    storeWith(h, [{ mode: 'refuse', fromMs: 0, toMs: Infinity }]);
    const pending: number[] = [];
    h.uploader.chunksHealthStats.subscribe((r) => pending.push(r.pendingChunks));
    await h.uploader.uploadChunk({ chunk: standaloneChunk(0) });
    await h.uploader.uploadChunk({ chunk: standaloneChunk(1) });
    expect(h.uploader.chunksEnCola).toHaveLength(0);
    expect(h.uploader.pendingCount).toBe(2);
    expect(pending.at(-1)).toBe(2);
    await vi.advanceTimersByTimeAsync(30000);
    expect(Math.min(...pending.slice(2))).toBeGreaterThan(0);
    let left: string[] | undefined;
    void h.uploader.waitForDrainAndFlush().then((l) => (left = l));
    await vi.advanceTimersByTimeAsync(119000);
    expect(left).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1000);
    expect(left).toEqual([`${BASE}.webm`, `${BASE + 1}.webm`]);
    const report = h.logs.filter((l) => l.props.error === CHUNKS_LEFT_PENDING);
    expect(report.map((r) => r.props)).toMatchObject([{ during: 'drain', labels: left, pendingChunks: 2 }]);
  });

  it.each<[string, number, number[]]>([
    ['stores what is pending once the store is back', 90000, [0, 1]],
    ['reports what is left when the store stays away past its bound', Infinity, []]
  ])('dispose %s', async (_name, backAtMs, storedAfter) => {
    const h = make({ drainBoundMs: 300000 });
    storeWith(h, [{ mode: 'refuse', fromMs: 0, toMs: backAtMs }]);
    await h.uploader.uploadChunk({ chunk: standaloneChunk(0) });
    await h.uploader.uploadChunk({ chunk: standaloneChunk(1) });
    h.uploader.dispose();
    // Still drained by a log-out until its work is done.
    expect(ChunkUploader.activeUploaders.has(h.uploader)).toBe(true);
    await vi.advanceTimersByTimeAsync(301000);
    expect(ChunkUploader.activeUploaders.has(h.uploader)).toBe(false);
    expect(storedIndexes(h)).toEqual(storedAfter);
    const report = h.logs.filter((l) => l.props.error === CHUNKS_LEFT_PENDING).map((l) => l.props);
    if (storedAfter.length === 2) expect(report).toEqual([]);
    else expect(report).toMatchObject([{ during: 'dispose', labels: [`${BASE}.webm`, `${BASE + 1}.webm`] }]);
  });

  it('a chunk taken just before a dispose is still stored', async () => {
    const h = make();
    const upload = h.uploader.uploadChunk({ chunk: standaloneChunk(0) });
    h.uploader.dispose();
    await upload;
    await vi.advanceTimersByTimeAsync(2000);
    expect(storedIndexes(h)).toEqual([0]);
  });

  it('waits for a retry on the monotonic clock when the wall clock is set back', async () => {
    let wallOffset = 0;
    const h = make({ now: () => Date.now() + wallOffset });
    h.failNext(1);
    await h.uploader.uploadChunk({ chunk: standaloneChunk(0) });
    wallOffset = -3600000;
    await vi.advanceTimersByTimeAsync(4000);
    expect(storedIndexes(h)).toEqual([0]);
  });

  it('gives a picture whose bytes cannot be read up at once, and reports it', async () => {
    const h = make({}, 'desktop');
    const broken = { type: 'image/png', size: 3, arrayBuffer: () => Promise.reject(new Error('read failed')) } as unknown as Blob;
    await h.uploader.uploadFrame(broken);
    await vi.advanceTimersByTimeAsync(120000);
    expect(h.attempts).toHaveLength(0);
    expect(h.uploader.pendingCount).toBe(0);
    expect(h.logs.filter((l) => l.props.error === CHUNK_GIVEN_UP).map((l) => l.props)).toMatchObject([{ cause: 'unreadable', label: `${BASE}.png` }]);
  });

  it('a disposed uploader leaves the live set and takes nothing more', async () => {
    const h = make();
    expect(ChunkUploader.activeUploaders.has(h.uploader)).toBe(true);
    h.uploader.dispose();
    expect(ChunkUploader.activeUploaders.has(h.uploader)).toBe(false);
    await h.uploader.uploadChunk({ chunk: standaloneChunk(0) });
    expect(h.attempts).toHaveLength(0);
  });
});
