// The recorder core over fakes of the camera stream, the muxer with its encoder sources and
// MediaRecorder: how it starts, and how it goes on when an encoder or a MediaRecorder fails.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { completeWebmPrefix } from '$lib/media/webm';
import { be, bytes, ebmlHeader, el, ID, segmentStart, simpleBlock, trackEntry, tracks } from '$lib/media/test-media';
import type { ChunkMuxer, MuxOutput, MuxSource } from './muxer';
import { RecorderEvent, type RecorderEventRecord } from './recorder-event';
import { VideoRecorderCore, WEBCODECS_FAILURES_BEFORE_FALLBACK, type VideoRecorderDeps } from './video-recorder-core';

const SEGMENT_MS = 1000;

class FakeTrack {
  stopped = false;
  constructor(
    readonly kind: 'video' | 'audio',
    readonly settings: MediaTrackSettings = {}
  ) {}
  clone(): FakeTrack {
    return new FakeTrack(this.kind, this.settings);
  }
  stop(): void {
    this.stopped = true;
  }
  getSettings(): MediaTrackSettings {
    return this.settings;
  }
}

class FakeStream {
  constructor(readonly tracks: FakeTrack[]) {}
  getVideoTracks = () => this.tracks.filter((t) => t.kind === 'video');
  getAudioTracks = () => this.tracks.filter((t) => t.kind === 'audio');
  getTracks = () => this.tracks;
  clone = () => new FakeStream(this.tracks.map((t) => t.clone()));
}

const camera = (withAudio = true) =>
  new FakeStream([
    new FakeTrack('video', { width: 1280, height: 720, frameRate: 25 }),
    ...(withAudio ? [new FakeTrack('audio', { sampleRate: 48000, channelCount: 1 })] : [])
  ]) as unknown as MediaStream;

class FakeSource implements MuxSource {
  paused = false;
  fail!: (e: unknown) => void;
  readonly errorPromise = new Promise<void>((_, reject) => (this.fail = reject));
  constructor(readonly kind: 'video' | 'audio') {}
  pause(): void {
    this.paused = true;
  }
  resume(): void {
    this.paused = false;
  }
}

// What the fake muxer writes: the file's header at the start, then each cluster once it is
// complete (a real muxer writes a cluster when the next one begins).
const HEADER = bytes(ebmlHeader(), segmentStart(), tracks(trackEntry({ number: 1, type: 1, codec: 'V_VP8' })));
const CLUSTER = el(ID.cluster, bytes(el(ID.timecode, be(0, 2)), simpleBlock(1, true)));
/** A whole chunk, and one cut after its first cluster. */
const WHOLE = HEADER.length + 2 * CLUSTER.length;
const PART = HEADER.length + CLUSTER.length;

/** How one chunk's output behaves. */
interface ChunkPlan {
  /** The encoder fails before the first cluster is written. */
  failsBeforeFirstCluster?: boolean;
  startFails?: boolean;
  /** The encoder's flush rejects when the chunk is written. */
  finalizeFails?: boolean;
  /** The video encoder fails this many ms into the chunk. */
  sourceFailsAfterMs?: number;
}

class FakeOutput implements MuxOutput {
  sources: FakeSource[] = [];
  written: Uint8Array = new Uint8Array(0);
  canceled = false;
  constructor(readonly plan: ChunkPlan) {}
  addVideoTrack(source: MuxSource): void {
    this.sources.push(source as FakeSource);
  }
  addAudioTrack(source: MuxSource): void {
    this.sources.push(source as FakeSource);
  }
  async start(): Promise<void> {
    if (this.plan.startFails) throw new Error('muxer start failed');
    this.written = this.plan.failsBeforeFirstCluster ? HEADER : bytes(HEADER, CLUSTER);
    if (this.plan.failsBeforeFirstCluster) setTimeout(() => this.sources[0].fail(new Error('EncodingError: video encoder failed')), 400);
    const after = this.plan.sourceFailsAfterMs;
    if (after !== undefined) setTimeout(() => this.sources[0].fail(new Error('EncodingError: video encoder failed')), after);
  }
  async finalize(): Promise<void> {
    if (this.plan.finalizeFails) throw new Error('VideoEncoder.flush: encoder closed');
    this.written = bytes(this.written, CLUSTER);
  }
  async cancel(): Promise<void> {
    this.canceled = true;
  }
  bytes(): Uint8Array {
    return this.written.slice();
  }
}

class FakeMuxer implements ChunkMuxer {
  outputs: FakeOutput[] = [];
  constructor(
    readonly plans: ChunkPlan[] = [],
    readonly opus = true
  ) {}
  createOutput(): FakeOutput {
    const output = new FakeOutput(this.plans[this.outputs.length] ?? {});
    this.outputs.push(output);
    return output;
  }
  videoSource = () => new FakeSource('video');
  audioSource = () => new FakeSource('audio');
  canEncodeAudio = async () => this.opus;
}

class FakeMediaRecorder {
  static made: FakeMediaRecorder[] = [];
  state: RecordingState = 'inactive';
  ondataavailable: ((e: { data: Blob }) => void) | null = null;
  onerror: ((e: unknown) => void) | null = null;
  onstart: (() => void) | null = null;
  onstop: (() => void) | null = null;
  onpause: (() => void) | null = null;
  onresume: (() => void) | null = null;
  constructor(
    readonly stream: FakeStream,
    readonly options: MediaRecorderOptions
  ) {
    FakeMediaRecorder.made.push(this);
  }
  start(): void {
    this.state = 'recording';
    this.onstart?.();
  }
  stop(): void {
    this.state = 'inactive';
  }
  data(size: number): void {
    this.ondataavailable?.({ data: new Blob([new Uint8Array(size)], { type: 'video/webm;codecs=vp8' }) });
  }
  /** The stop notice, which a real MediaRecorder sends later, after its last data. */
  stopNotice(): void {
    this.data(2);
    this.onstop?.();
  }
  fail(message: string): void {
    this.onerror?.({ error: new Error(message) });
  }
}

interface Harness {
  core: VideoRecorderCore;
  muxer: FakeMuxer;
  events: string[];
  logs: { event: string; props: Record<string, unknown> }[];
  errors: unknown[];
}

function harness(options: { plans?: ChunkPlan[]; opus?: boolean; webCodecs?: boolean; mediaRecorderFails?: boolean } = {}): Harness {
  const muxer = new FakeMuxer(options.plans, options.opus ?? true);
  const events: string[] = [];
  const logs: Harness['logs'] = [];
  const errors: unknown[] = [];
  const deps: Partial<VideoRecorderDeps> & { telemetry: VideoRecorderDeps['telemetry'] } = {
    telemetry: { log: (event, props = {}) => logs.push({ event, props }), logError: (e) => errors.push(e) },
    segmentMs: SEGMENT_MS,
    webCodecsAvailable: () => options.webCodecs ?? true,
    networkHints: () => ({}),
    randomUUID: () => 'rec-1',
    muxer,
    mediaRecorder: {
      isTypeSupported: () => true,
      create: (stream, o) => {
        if (options.mediaRecorderFails) throw new Error('MediaRecorder: not supported');
        return new FakeMediaRecorder(stream as unknown as FakeStream, o) as unknown as MediaRecorder;
      }
    }
  };
  const core = new VideoRecorderCore(deps);
  const names = Object.fromEntries(Object.entries(RecorderEvent).map(([k, v]) => [v, k]));
  core.onRecorderEvents.subscribe((r: RecorderEventRecord) => {
    let text = names[r.event];
    if (r.chunk) text += `:${r.chunk.size}`;
    if (r.pipeline) text += `:${r.pipeline}`;
    if (r.event === RecorderEvent.error || r.event === RecorderEvent.disposed) text += `:${r.error}`;
    events.push(text);
  });
  return { core, muxer, events, logs, errors };
}

const operations = (h: Harness) => h.logs.map((l) => l.props.operation);

describe('VideoRecorderCore', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    FakeMediaRecorder.made = [];
  });
  afterEach(() => vi.useRealTimers());

  it.each<[string, ChunkPlan[], string[]]>([
    [
      'the encoder flush rejects while the second chunk is written',
      [{}, { finalizeFails: true }, {}],
      ['start', `chunk:${WHOLE}`, `chunk:${PART}`, 'error:VideoEncoder.flush: encoder closed', 'restarted:webcodecs', `chunk:${WHOLE}`]
    ],
    [
      'the video encoder fails 400 ms into the second chunk',
      [{}, { sourceFailsAfterMs: 400 }, {}],
      ['start', `chunk:${WHOLE}`, `chunk:${WHOLE}`, 'error:EncodingError: video encoder failed', 'restarted:webcodecs', `chunk:${WHOLE}`]
    ],
    [
      'the encoder fails and the chunk cannot be finalized',
      [{ sourceFailsAfterMs: 400, finalizeFails: true }, {}],
      ['start', `chunk:${PART}`, 'error:EncodingError: video encoder failed', 'restarted:webcodecs', `chunk:${WHOLE}`]
    ],
    [
      'the encoder fails before the first cluster of the first chunk',
      [{ failsBeforeFirstCluster: true, finalizeFails: true }, {}],
      ['start', 'error:EncodingError: video encoder failed', 'restarted:webcodecs', `chunk:${WHOLE}`]
    ],
    [
      'the encoder fails before the first cluster of a later chunk',
      [{}, { failsBeforeFirstCluster: true, finalizeFails: true }, {}],
      ['start', `chunk:${WHOLE}`, 'error:EncodingError: video encoder failed', 'restarted:webcodecs', `chunk:${WHOLE}`]
    ],
    ['an output does not start', [{}, { startFails: true }, {}], ['start', `chunk:${WHOLE}`, 'error:muxer start failed', 'restarted:webcodecs', `chunk:${WHOLE}`]]
  ])('%s: what was recorded is handed on, the failure reported at once, and recording goes on', async (_name, plans, expected) => {
    const h = harness({ plans });
    const chunks: Uint8Array[] = [];
    h.core.onRecorderEvents.subscribe((r) => {
      if (r.chunk) void r.chunk.arrayBuffer().then((b) => chunks.push(new Uint8Array(b)));
    });
    await h.core.startRecording(camera());
    await vi.advanceTimersByTimeAsync(SEGMENT_MS * 3 + 10);
    expect(h.events.slice(0, expected.length)).toEqual(expected);
    expect(h.events).not.toContain('stop');
    expect(h.core.recorderState).toBe('recording');
    expect(h.core.recordInProgress).toBe(true);
    expect(h.errors).toHaveLength(1);
    // The failed output is dropped; every copy of the camera tracks it used is stopped.
    expect(h.muxer.outputs.filter((o) => o.canceled)).toHaveLength(1);
    // Every chunk handed on is a file that plays on its own: the header and whole clusters.
    for (const chunk of chunks) expect(completeWebmPrefix(chunk)).toEqual(chunk);
    await h.core.stopRecording();
    expect(h.events.at(-1)).toBe('stop');
  });

  it(`moves to MediaRecorder after ${WEBCODECS_FAILURES_BEFORE_FALLBACK} failing chunks in a row, and ends only when that cannot start`, async () => {
    const failing = Array.from({ length: WEBCODECS_FAILURES_BEFORE_FALLBACK }, () => ({ finalizeFails: true }));
    const h = harness({ plans: failing });
    await h.core.startRecording(camera());
    await vi.advanceTimersByTimeAsync(SEGMENT_MS * WEBCODECS_FAILURES_BEFORE_FALLBACK);
    expect(h.events.filter((e) => e.startsWith('restarted'))).toEqual(['restarted:webcodecs', 'restarted:webcodecs', 'restarted:mediarecorder']);
    expect(h.events).not.toContain('stop');
    expect(h.core.activePipeline).toBe('mediarecorder');
    expect(h.core.recordInProgress).toBe(true);
    expect(operations(h)).toContain('video_recorder.fallback_to_mediarecorder');
    FakeMediaRecorder.made[0].data(50);
    expect(h.events.at(-1)).toBe('chunk:50');

    const dead = harness({ plans: failing, mediaRecorderFails: true });
    await dead.core.startRecording(camera());
    await vi.advanceTimersByTimeAsync(SEGMENT_MS * WEBCODECS_FAILURES_BEFORE_FALLBACK);
    expect(dead.events.at(-1)).toBe('stop');
    expect(dead.core.recordInProgress).toBe(false);
  });

  it('a MediaRecorder error: its last data is kept, and a fresh MediaRecorder goes on after its stop notice', async () => {
    const h = harness({ webCodecs: false });
    const stream = camera();
    await h.core.startRecording(stream);
    const first = FakeMediaRecorder.made[0];
    first.data(40);
    first.fail('NotReadableError: camera hiccup');
    expect(h.core.recordInProgress).toBe(true);
    first.stopNotice();
    expect(h.events).toEqual(['start', 'chunk:40', 'error:NotReadableError: camera hiccup', 'chunk:2', 'start', 'restarted:mediarecorder']);
    const second = FakeMediaRecorder.made[1];
    expect(second.stream).toBe(first.stream);
    expect(second.stream.tracks.every((t) => !t.stopped)).toBe(true);
    await h.core.stopRecording();
    second.stopNotice();
    expect(h.events.at(-1)).toBe('stop');
    expect(second.stream.tracks.every((t) => t.stopped)).toBe(true);
  });

  it('a chunk recorded entirely while paused is not emitted; one resumed in its course is', async () => {
    const h = harness();
    await h.core.startRecording(camera());
    h.core.pauseRecording();
    await vi.advanceTimersByTimeAsync(SEGMENT_MS * 2);
    expect(h.events.filter((e) => e.startsWith('chunk'))).toEqual([`chunk:${WHOLE}`]); // the first, recorded before the pause
    await vi.advanceTimersByTimeAsync(SEGMENT_MS / 2);
    h.core.resumeRecording();
    await vi.advanceTimersByTimeAsync(SEGMENT_MS / 2);
    expect(h.events.filter((e) => e.startsWith('chunk'))).toEqual([`chunk:${WHOLE}`, `chunk:${WHOLE}`]);
  });

  it('a second start while a run is in progress fails with "Recorder already set"; after the stop a start is accepted', async () => {
    const h = harness();
    await h.core.startRecording(camera());
    await expect(h.core.startRecording(camera())).rejects.toThrow('Recorder already set');
    await h.core.stopRecording();
    await expect(h.core.startRecording(camera())).resolves.toBeUndefined();
    expect(h.events.filter((e) => e === 'start')).toHaveLength(2);
  });

  it('a stream without a video track starts MediaRecorder on the same clone ("start_failed")', async () => {
    const h = harness();
    await h.core.startRecording(new FakeStream([new FakeTrack('audio')]) as unknown as MediaStream);
    const failed = h.logs.find((l) => l.props.operation === 'video_recorder.pipeline_start_failed');
    expect(failed?.props).toMatchObject({ pipeline: 'webcodecs', error: 'No video track found' });
    expect(h.logs.find((l) => l.props.operation === 'video_recorder.fallback_to_mediarecorder')?.props).toMatchObject({ reason: 'start_failed' });
    expect(FakeMediaRecorder.made).toHaveLength(1);
    expect(h.core.activePipeline).toBe('mediarecorder');
  });

  it('without Opus the chunks carry video only', async () => {
    const h = harness({ opus: false });
    await h.core.startRecording(camera());
    await vi.advanceTimersByTimeAsync(SEGMENT_MS);
    expect(h.muxer.outputs[0].sources.map((s) => s.kind)).toEqual(['video']);
    expect(h.core.analyticsMetadata).toMatchObject({ audioEnabled: false, audioCodec: null });
    expect(h.logs.find((l) => l.props.operation === 'video_recorder.pipeline_started')?.props).toMatchObject({ audioBitrate: null });
  });

  it('when no pipeline starts, "disposed" carries the first failure and the clone is stopped', async () => {
    const h = harness({ mediaRecorderFails: true });
    const stream = new FakeStream([new FakeTrack('audio')]);
    let clone: FakeStream | undefined;
    stream.clone = () => (clone = new FakeStream(stream.tracks.map((t) => t.clone())));
    await h.core.startRecording(stream as unknown as MediaStream);
    expect(h.events).toEqual(['disposed:No video track found']);
    expect(h.core.recordInProgress).toBe(false);
    expect(h.core.activePipeline).toBeUndefined();
    expect(clone!.tracks.every((t) => t.stopped)).toBe(true);
  });

  it('a late stop notice of an earlier MediaRecorder run leaves the run in progress alone', async () => {
    const h = harness({ webCodecs: false });
    await h.core.startRecording(camera());
    const earlier = FakeMediaRecorder.made[0];
    await h.core.stopRecording();
    await h.core.startRecording(camera());
    const current = FakeMediaRecorder.made[1];
    earlier.stopNotice();
    expect(h.core.recordInProgress).toBe(true);
    expect(h.core.recorderState).toBe('recording');
    expect(current.stream.tracks.every((t) => !t.stopped)).toBe(true);
    expect(earlier.stream.tracks.every((t) => t.stopped)).toBe(true);
    expect(h.events).not.toContain('stop');
  });
});
