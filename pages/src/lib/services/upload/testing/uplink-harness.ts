// Browser-test page script: camera chunks, screen pictures and detection snapshots stored through
// the real uploaders, the real detection-event aggregator and the real storage client into the
// object-storage stand-in. Built and loaded by uplink.chromium.test.ts only.
import { bytes, be, ebmlHeader, el, ID, segmentStart, trackEntry, tracks, vint } from '$lib/media/test-media';
import { AiEventAggregator } from '$lib/services/analysis/ai-event-aggregator';
import type { AnalysisResult } from '$lib/services/analysis/types';
import { ChunkUploader } from '$lib/services/upload/chunk-uploader';
import { s3PutObject, type StorageTarget } from '$lib/services/upload/storage';

interface RunOptions {
  storage: StorageTarget;
  identityId: string;
  session: string;
  stallLimitMs: number;
  retryDelaysMs: number[];
  chunks: number;
  chunkBytes: number;
  /** Time between camera chunks (and between pictures, and between events). */
  everyMs: number;
  pictures: number;
  pictureBytes: number;
  /** Detection events opened and closed, one snapshot each. */
  events: number;
  snapshotBytes: number;
}

/** A complete WebM chunk (header and one cluster) of about `size` bytes. */
function webmChunk(n: number, size: number): Blob {
  const block = el(ID.simpleBlock, bytes(vint(1), [0, 0, 0x80], new Uint8Array(size).fill(n & 0xff)));
  const cluster = el(ID.cluster, bytes(el(ID.timecode, be(n * 1000, 2)), block));
  const body = bytes(ebmlHeader(), segmentStart(), tracks(trackEntry({ number: 1, type: 1 })), cluster);
  return new Blob([body as BlobPart], { type: 'video/webm;codecs=vp8' });
}

const image = (size: number, fill: number) => new Blob([new Uint8Array(size).fill(fill) as BlobPart], { type: 'image/png' });
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

async function run(o: RunOptions) {
  const logs: { event: string; props?: Record<string, unknown> }[] = [];
  const telemetry = {
    log: (event: string, props?: Record<string, unknown>) => {
      logs.push({ event, props });
      if (event !== 'chunks_health') console.log(event, JSON.stringify(props));
    },
    logError: (error: unknown) => logs.push({ event: 'error', props: { error: String(error) } })
  };
  const putObject = s3PutObject(o.storage);
  const common = {
    identityId: async () => o.identityId,
    putObject,
    abandonUpload: async () => {},
    renewCredentials: async () => {},
    bucket: o.storage.bucket,
    telemetry,
    stallLimitMs: o.stallLimitMs,
    retryDelaysMs: o.retryDelaysMs
  };
  const camera = new ChunkUploader(o.session, '10', '1', 'webcam', common);
  const screen = new ChunkUploader(o.session, '10', '1', 'desktop', common);
  const storedCamera: string[] = [];
  const sub = ChunkUploader.storedChunkKeys.subscribe((k) => storedCamera.push(k));
  const snapshotErrors: string[] = [];
  const saved: { frameKey: string }[] = [];
  let names = 0;
  const aggregator = new AiEventAggregator({
    nowMs: () => Date.now(),
    captureFrame: async () => image(o.snapshotBytes, names & 0xff),
    userSub: () => 'sub-1',
    identityId: () => o.identityId,
    refreshAndGetIdentityId: async () => o.identityId,
    logAI: async (record) => void saved.push(record),
    putObject,
    renewCredentials: async () => {},
    log: (event, props) => {
      if (event === 'event_frame_upload_error') snapshotErrors.push(String(props.errorMessage));
    },
    uuid: () => `00000000-0000-4000-8000-${String(++names).padStart(12, '0')}`,
    stallLimitMs: o.stallLimitMs,
    retryDelaysMs: o.retryDelaysMs
  });
  const ids = { idInstitucion: '1', idAplicacion: '10', idAplicanteExamen: '100', idExamen: '1000' };
  const pass = (labels: string[]): AnalysisResult => ({
    results: labels.map((label) => ({ label, score: 0.9, left: '0%', top: '0%', width: '10%', height: '10%' })),
    metrics: {
      invokeLatencyMs: 1, invokeSpawnMs: null, analyzerInferenceMs: null, analyzerTotalMs: null,
      fps: 1, averageConfidence: 0.9, detectionsCount: labels.length, detectionsByClass: {}
    }
  });
  const taking: Promise<void>[] = [];
  const steps = Math.max(o.chunks, o.pictures, o.events);
  for (let i = 0; i < steps; i++) {
    if (i < o.chunks) taking.push(camera.uploadChunk({ chunk: webmChunk(i, o.chunkBytes) }));
    if (i < o.pictures) taking.push(screen.uploadFrame(image(o.pictureBytes, i)));
    if (i < o.events) {
      // Nobody in view opens an event (its snapshot taken); a person in view closes it.
      aggregator.processResults(pass([]), ids);
      aggregator.processResults(pass(['person']), ids);
    }
    await sleep(o.everyMs);
  }
  await Promise.allSettled(taking);
  const [cameraReport, screenReport] = await Promise.all([camera.waitUntilStored(), screen.waitUntilStored()]);
  await aggregator.flushChunkUrl();
  sub.unsubscribe();
  camera.dispose();
  screen.dispose();
  const failures = logs.filter((l) => l.event === 'chunk_upload_error').map((l) => String(l.props?.error));
  return {
    storedCamera,
    rejected: [...cameraReport.rejected, ...screenReport.rejected],
    stalledAttempts: failures.filter((f) => f.startsWith('upload_attempt_timed_out')).length + snapshotErrors.filter((e) => e.startsWith('upload_attempt_timed_out')).length,
    failures: failures.length + snapshotErrors.length,
    frameKeys: saved.map((r) => r.frameKey)
  };
}

(window as unknown as { zelvaneUplink: typeof run }).zelvaneUplink = run;

