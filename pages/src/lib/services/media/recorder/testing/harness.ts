// Browser-test page script: records the fake camera through the real recorder and stores the
// chunks through the real uploader. Built and loaded by recorder.chromium.test.ts only.
import '../dequeue-polyfill';
import { ChunkUploader } from '$lib/services/upload/chunk-uploader';
import { s3PutObject, type StorageTarget } from '$lib/services/upload/storage';
import type { CameraSource } from '../camera-source';
import { webmMuxer, type ChunkMuxer } from '../muxer';
import { RecorderEvent } from '../recorder-event';
import { VideoRecorderCore } from '../video-recorder-core';

/** The video encoder of chunk number `chunk` (from 0) fails `afterMs` into it; its finalize too when asked. */
interface ChunkFailure {
  chunk: number;
  afterMs: number;
  finalizeFails: boolean;
}

interface RunOptions {
  pipeline: 'webcodecs' | 'mediarecorder';
  segmentMs: number;
  recordMs: number;
  storage: StorageTarget;
  identityId: string;
  session: string;
  failures?: ChunkFailure[];
}

/** The real muxer, with the camera source of the chosen chunks failing as an encoder does. */
function failingMuxer(failures: ChunkFailure[]): ChunkMuxer {
  let outputs = 0;
  let camera: CameraSource | undefined;
  return {
    ...webmMuxer,
    videoSource: (track, config, options) => (camera = webmMuxer.videoSource(track, config, options) as CameraSource),
    createOutput() {
      const chunk = outputs++;
      const failure = failures.find((f) => f.chunk === chunk);
      const output = webmMuxer.createOutput();
      if (!failure) return output;
      return {
        ...output,
        start: async () => {
          await output.start();
          const source = camera as unknown as { error(e: unknown): void };
          setTimeout(() => source.error(new Error('EncodingError: the encoder failed')), failure.afterMs);
        },
        finalize: failure.finalizeFails
          ? () => Promise.reject(new Error('VideoEncoder.flush: the encoder is closed'))
          : output.finalize
      };
    }
  };
}

/** How far a video element can seek in a chunk once it has read its header: 0 when it cannot, or when the chunk does not load. */
function seekableSeconds(chunk: Blob): Promise<number> {
  const video = document.createElement('video');
  video.preload = 'metadata';
  video.muted = true;
  const url = URL.createObjectURL(chunk);
  return new Promise<number>((resolve) => {
    const timer = setTimeout(() => resolve(0), 5000);
    video.onloadedmetadata = () => {
      clearTimeout(timer);
      resolve(video.seekable.length > 0 && Number.isFinite(video.duration) ? video.seekable.end(0) : 0);
    };
    video.onerror = () => {
      clearTimeout(timer);
      resolve(0);
    };
    video.src = url;
  }).finally(() => URL.revokeObjectURL(url));
}

async function record(o: RunOptions) {
  const logs: { event: string; props?: Record<string, unknown> }[] = [];
  const telemetry = {
    log: (event: string, props?: Record<string, unknown>) => logs.push({ event, props }),
    logError: (error: unknown) => logs.push({ event: 'error', props: { error: String(error) } })
  };
  const core = new VideoRecorderCore({
    telemetry,
    segmentMs: o.segmentMs,
    ...(o.failures ? { muxer: failingMuxer(o.failures) } : {}),
    ...(o.pipeline === 'mediarecorder' ? { webCodecsAvailable: () => false } : {})
  });
  const uploader = new ChunkUploader(o.session, '10', '1', 'webcam', {
    identityId: async () => o.identityId,
    putObject: s3PutObject(o.storage),
    bucket: o.storage.bucket,
    telemetry,
    retryDelaysMs: [200, 400, 800, 1600]
  });
  const keys: string[] = [];
  const sub = ChunkUploader.storedChunkKeys.subscribe((k) => keys.push(k));
  const events: number[] = [];
  const chunkHeads: number[][] = [];
  const chunks: Blob[] = [];
  const uploads: Promise<void>[] = [];
  const stopped = new Promise<void>((resolve) => {
    core.onRecorderEvents.subscribe(async (e) => {
      events.push(e.event);
      if (e.event === RecorderEvent.chunk && e.chunk) {
        uploads.push(uploader.uploadChunk({ chunk: e.chunk }));
        chunks.push(e.chunk);
        const at = chunkHeads.push([]) - 1;
        chunkHeads[at] = [...new Uint8Array(await e.chunk.slice(0, 4).arrayBuffer())];
      }
      if (e.event === RecorderEvent.stop) resolve();
    });
  });
  const stream = await navigator.mediaDevices.getUserMedia({ video: true, audio: true });
  await core.startRecording(stream);
  await new Promise((r) => setTimeout(r, o.recordMs));
  await core.stopRecording();
  await stopped;
  await Promise.all(uploads);
  await uploader.flush();
  await uploader.waitForDrainAndFlush();
  sub.unsubscribe();
  uploader.dispose();
  const cameraLive = stream.getVideoTracks()[0].readyState === 'live';
  stream.getTracks().forEach((t) => t.stop());
  const seekable = await Promise.all(chunks.map(seekableSeconds));
  return {
    events,
    chunkHeads,
    seekable,
    keys,
    cameraLive,
    operations: logs.filter((l) => l.event === 'operation_completed').map((l) => l.props?.operation),
    errors: logs.filter((l) => l.event !== 'operation_completed' && l.event !== 'chunks_health')
  };
}

(window as unknown as { zelvaneRecord: typeof record }).zelvaneRecord = record;

/** Whether a VideoEncoder here fires "dequeue" (natively or through the polyfill). */
async function dequeueFires(): Promise<boolean> {
  const encoder = new VideoEncoder({ output: () => undefined, error: () => undefined });
  encoder.configure({ codec: 'vp8', width: 320, height: 240, bitrate: 500000 });
  const fired = new Promise<boolean>((resolve) => {
    encoder.addEventListener('dequeue', () => resolve(true), { once: true });
    setTimeout(() => resolve(false), 3000);
  });
  const canvas = new OffscreenCanvas(320, 240);
  canvas.getContext('2d')!.fillRect(0, 0, 100, 100);
  for (let i = 0; i < 5; i++) {
    const frame = new VideoFrame(canvas, { timestamp: i * 40000 });
    encoder.encode(frame, { keyFrame: i === 0 });
    frame.close();
  }
  const result = await fired;
  encoder.close();
  return result;
}

(window as unknown as { zelvaneDequeueFires: typeof dequeueFires }).zelvaneDequeueFires = dequeueFires;
