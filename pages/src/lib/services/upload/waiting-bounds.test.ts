// A store that refuses every request for half an hour, while an exam goes on taking camera chunks
// (every 30 s), screen pictures (every 5 s) and detection snapshots (an event closing every 20 s):
// what waits is kept on disk, so the memory held stays at what is being sent, and the store (and
// the identity pool) is asked at a pace that does not grow with the backlog. Once the store is
// back, everything taken is stored and nothing is left on disk.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { bytes, el, ID, vint, be } from '$lib/media/test-media';
import { AiEventAggregator } from '$lib/services/analysis/ai-event-aggregator';
import type { ExamIds, PassMetrics } from '$lib/services/analysis/types';
import { ChunkUploader, DRAIN_BOUND_MS } from './chunk-uploader';
import { forgetIndexesGiven } from './index-allocator';
import { StoreGate } from './store-probe';
import { WaitingTally } from './waiting-store';
import { DiskStandIn } from './waiting-test-disk';

const T0 = Date.UTC(2025, 5, 1, 12, 0, 0);
const MINUTE = 60000;
const REFUSAL_MINUTES = 30;
const CHUNK_PAYLOAD = 300_000;
const PICTURE_BYTES = 60_000;
const SNAPSHOT_BYTES = 100_000;

const TRACKS = el(ID.tracks, el(ID.trackEntry, bytes(el(ID.trackNumber, [1]), el(ID.trackType, [1]))));
const EBML = el(ID.ebml, el(0x4282, [0x77, 0x65, 0x62, 0x6d]));
const SEGMENT_HEAD = bytes([0x18, 0x53, 0x80, 0x67], [0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]);
const cameraChunk = (t: number) =>
  new Blob(
    [
      bytes(
        EBML,
        SEGMENT_HEAD,
        TRACKS,
        el(ID.cluster, bytes(el(ID.timecode, be(t, 2)), el(ID.simpleBlock, bytes(vint(1), [0, 0, 0x80], new Uint8Array(CHUNK_PAYLOAD)))))
      ) as BlobPart
    ],
    { type: 'video/webm;codecs=vp8' }
  );

const IDS: ExamIds = { idAplicacion: '10', idInstitucion: '1', idAplicanteExamen: '9001', idExamen: '301' };
const metrics = (people: number): PassMetrics => ({
  invokeLatencyMs: 300,
  invokeSpawnMs: null,
  analyzerInferenceMs: null,
  analyzerTotalMs: null,
  fps: 0.4,
  detectionsCount: people,
  averageConfidence: 0.5,
  detectionsByClass: people ? { person: people } : {}
});

describe('what waits while the store refuses for half an hour', () => {
  beforeEach(() => {
    vi.useFakeTimers({ now: T0 });
    forgetIndexesGiven();
  });
  afterEach(() => vi.useRealTimers());

  it('holds in memory only what is being sent and asks the store at a pace independent of the backlog', async () => {
    let refusing = true;
    const storeCalls: number[] = [];
    const renewals: number[] = [];
    const stored = new Set<string>();
    const putObject = async (key: string) => {
      storeCalls.push(Date.now() - T0);
      await Promise.resolve();
      if (refusing) throw Object.assign(new Error('AccessDenied'), { name: 'AccessDenied', Code: 'AccessDenied', $metadata: { httpStatusCode: 403 } });
      stored.add(key);
    };
    const renewCredentials = async () => void renewals.push(Date.now() - T0);
    const disk = new DiskStandIn();
    const tally = new WaitingTally();
    const gate = new StoreGate();
    const keeping = { waiting: disk, tally, gate, owner: () => 'sub-1' };
    const shared = { ...keeping, identityId: async () => 'us-east-1:id-1', putObject, renewCredentials };
    const telemetry = { log: () => {}, logError: () => {} };
    const webcam = new ChunkUploader('sess-1', '10', '1', 'webcam', { ...shared, telemetry, bucket: 'b' });
    const desktop = new ChunkUploader('sess-1', '10', '1', 'desktop', { ...shared, telemetry, bucket: 'b' });
    let snapshots = 0;
    const aggregator = new AiEventAggregator({
      nowMs: () => Date.now(),
      captureFrame: async () => new Blob([new Uint8Array(SNAPSHOT_BYTES)], { type: 'image/png' }),
      userSub: () => 'sub-1',
      identityId: () => 'us-east-1:id-1',
      refreshAndGetIdentityId: async () => 'us-east-1:id-1',
      logAI: async () => true,
      putObject,
      renewCredentials,
      log: () => {},
      uuid: () => `00000000-0000-4000-8000-${String(++snapshots).padStart(12, '0')}`,
      ...keeping
    });
    const held = () => webcam.heldBytes + desktop.heldBytes;

    const perMinute: { calls: number; renewals: number; held: number; disk: number }[] = [];
    for (let second = 1; second <= REFUSAL_MINUTES * 60; second++) {
      await vi.advanceTimersByTimeAsync(1000);
      if (second % 30 === 0) void webcam.uploadChunk({ chunk: cameraChunk(second) });
      if (second % 5 === 0) void desktop.uploadFrame(new Blob([new Uint8Array(PICTURE_BYTES)], { type: 'image/png' }));
      // Somebody leaves for 10 s every 20 s: an event closes every 20 s.
      if (second % 10 === 0) aggregator.processResults({ results: [], metrics: metrics(second % 20 === 0 ? 1 : 0) }, IDS);
      if (second % 20 === 0 && second % 10 === 0) {
        aggregator.processResults({ results: [{ label: 'person', score: 0.9, left: '0%', top: '0%', width: '1%', height: '1%' }], metrics: metrics(1) }, IDS);
      }
      if (second % 60 === 0) {
        const from = second * 1000 - MINUTE;
        const inMinute = (t: number) => t > from && t <= second * 1000;
        perMinute.push({
          calls: storeCalls.filter(inMinute).length,
          renewals: renewals.filter(inMinute).length,
          held: held(),
          disk: disk.bytes
        });
      }
    }

    // The store and the identity pool are asked a few times a minute at most, the same in the
    // last minute as in the fifth; memory holds at most one chunk and one picture being sent.
    const late = perMinute.slice(4);
    expect(late.map((m) => m.calls)).toEqual(late.map((m) => Math.min(m.calls, 3)));
    expect(late.map((m) => m.renewals)).toEqual(late.map((m) => Math.min(m.renewals, 3)));
    const oneEach = CHUNK_PAYLOAD + 1000 + PICTURE_BYTES;
    expect(perMinute.map((m) => m.held).every((b) => b <= oneEach)).toBe(true);

    // The backlog grows minute by minute: all of it on disk.
    const waiting = tally.summary();
    expect(waiting.chunks).toBeGreaterThanOrEqual(REFUSAL_MINUTES * 2 - 1);
    expect(waiting.pictures).toBeGreaterThanOrEqual(REFUSAL_MINUTES * 12 - 1);
    expect(waiting.snapshots).toBeGreaterThanOrEqual(REFUSAL_MINUTES * 3 - 2);
    expect(perMinute.at(-1)!.disk).toBeGreaterThan(perMinute[4].disk * 5);
    // The store is back: everything taken is stored, and the disk is empty again.
    refusing = false;
    void aggregator.flushChunkUrl();
    const done = Promise.all([webcam.waitUntilStored(), desktop.waitUntilStored(), aggregator.settled()]);
    await vi.advanceTimersByTimeAsync(30 * MINUTE);
    await done;
    expect(disk.objects.size).toBe(0);
    expect(disk.events.size).toBe(0);
    expect([...stored].filter((k) => k.endsWith('.webm'))).toHaveLength(webcam.chunksProcesados.length);
    expect(webcam.chunksProcesados.length).toBeGreaterThanOrEqual(REFUSAL_MINUTES * 2 - 1);
    expect(tally.summary()).toMatchObject({ chunks: 0, pictures: 0, snapshots: 0, events: 0, bytes: 0 });
    webcam.dispose();
    desktop.dispose();
    await vi.advanceTimersByTimeAsync(DRAIN_BOUND_MS);
  }, 120000);
});
