// Records a camera-and-microphone stream in chunks and hands each chunk, as an in-memory file,
// to the subscribers of its event stream. WebCodecs is preferred: every chunk is a complete WebM
// file of its own (VP8 video, Opus audio) written through a fresh muxer output. Without
// WebCodecs, or when its start fails, MediaRecorder records with a time slice; its first chunk
// holds the WebM header and the later ones continue the stream.
//
// A failing encoder or muxer does not end the recording: what the failed chunk holds is handed
// on, the failure is reported at once, and recording goes on with fresh encoders; after a few
// failures in a row the recorder moves to MediaRecorder. Only when no pipeline can go on does the
// run end (`stop`).
import { Subject, type Observable } from 'rxjs';
import { salvageWebmChunk } from '$lib/media/webm';
import { webmMuxer, type ChunkMuxer, type MuxOutput, type MuxSource } from './muxer';
import { getAdaptiveBitrate, readNetworkHints, type BitrateDecision, type NetworkHints } from './bitrate';
import {
  emptyAnalyticsMetadata,
  inferCodecsFromMimeType,
  updateAnalyticsMetadata,
  type AnalyticsMetadata
} from './codecs';
import { RecorderEvent, type RecorderEventRecord } from './recorder-event';

export type RecorderPipeline = 'webcodecs' | 'mediarecorder';

export interface RecorderTelemetry {
  log(event: string, properties?: Record<string, unknown>): void;
  logError(error: unknown, options?: Record<string, unknown>): void;
}

export interface VideoRecorderDeps {
  telemetry: RecorderTelemetry;
  /** Chunk length in ms (WebCodecs chunk timer and MediaRecorder time slice). */
  segmentMs: number;
  webCodecsAvailable: () => boolean;
  networkHints: () => NetworkHints;
  randomUUID: () => string;
  /** Monotonic clock (ms). */
  monotonic: () => number;
  /** The WebM muxer over WebCodecs. */
  muxer: ChunkMuxer;
  /** MediaRecorder, for the fallback pipeline. */
  mediaRecorder: {
    isTypeSupported(type: string): boolean;
    create(stream: MediaStream, options: MediaRecorderOptions): MediaRecorder;
  };
}

/** WebCodecs chunks failing one after the other before the recorder moves to MediaRecorder. */
export const WEBCODECS_FAILURES_BEFORE_FALLBACK = 3;
/** MediaRecorder errors in a row (no chunk between them) after which recording ends. */
export const MEDIARECORDER_FAILURES_BEFORE_END = 3;

const MUXER = 'mediabunny-webm';

function textOf(e: unknown): string {
  if (e instanceof Error) return e.message;
  if (typeof e === 'string') return e;
  if (e && typeof e === 'object' && 'message' in e) return String((e as { message: unknown }).message);
  return String(e);
}

function stopTracks(stream: MediaStream | undefined): void {
  stream?.getTracks().forEach((t) => t.stop());
}

interface WebCodecsRun {
  videoTrack: MediaStreamTrack;
  audioTrack: MediaStreamTrack | undefined;
  audioIncluded: boolean;
  bitrate: number;
}

interface CurrentChunk {
  output: MuxOutput;
  videoSource: MuxSource;
  audioSource: MuxSource | undefined;
  /** Per-chunk copies of the recorded tracks, stopped once the chunk is written. */
  tracks: MediaStreamTrack[];
  /** False while the whole chunk so far was recorded paused (no frames). */
  recorded: boolean;
  /** The first failure of an encoder source of this chunk. */
  failure?: { error: unknown };
  /** Ends the chunk's wait early after a failure. */
  cut?: () => void;
}

type ChunkEnd = 'stop' | 'timer' | 'failed';

export class VideoRecorderCore {
  readonly bitRate = 900000;
  readonly prefMimeType = 'video/webm;codecs=vp8';
  readonly secondsPerChunk: number;
  readonly gopFrames = 25;
  readonly audioBitrate = 96000;
  readonly encoderMetricsLogIntervalMs = 5000;

  readonly recorderId: string;
  private readonly events = new Subject<RecorderEventRecord>();
  readonly onRecorderEvents: Observable<RecorderEventRecord> = this.events.asObservable();

  clonedForRecordStream: MediaStream | undefined;
  mediaRecorder: MediaRecorder | undefined;
  webCodecsActive = false;
  paused = false;
  stopRequested = false;
  activePipeline: RecorderPipeline | undefined;
  selectedBitRate = 900000;
  chunkSequence = 0;
  analyticsMetadata: AnalyticsMetadata = emptyAnalyticsMetadata();

  encoderOutputCount = 0;
  encoderQueueMax = 0;
  encoderLatencySampleCount = 0;
  encoderLatencyAccumMs = 0;
  encoderLatencyMaxMs = 0;
  private lastEncoderMetricsAt = 0;

  private approachReported = false;
  /** MediaRecorder errors since its last chunk. */
  private mediaRecorderFailures = 0;
  /** A failed MediaRecorder is stopping and a fresh one follows. */
  private restartingMediaRecorder = false;
  private run: WebCodecsRun | undefined;
  private current: CurrentChunk | undefined;
  private chunkLoop: Promise<void> | undefined;
  private endChunk: (() => void) | undefined;
  private readonly deps: VideoRecorderDeps;

  constructor(deps: Partial<VideoRecorderDeps> & { telemetry: RecorderTelemetry }) {
    this.deps = {
      segmentMs: 30000,
      webCodecsAvailable: () =>
        typeof VideoEncoder !== 'undefined' &&
        typeof AudioEncoder !== 'undefined' &&
        typeof EncodedVideoChunk !== 'undefined',
      networkHints: () => readNetworkHints(),
      randomUUID: () => crypto.randomUUID(),
      monotonic: () => performance.now(),
      muxer: webmMuxer,
      mediaRecorder: {
        isTypeSupported: (type) => MediaRecorder.isTypeSupported(type),
        create: (stream, options) => new MediaRecorder(stream, options)
      },
      ...deps
    };
    this.secondsPerChunk = this.deps.segmentMs;
    this.recorderId = this.deps.randomUUID();
  }

  // ---- state ---------------------------------------------------------------------------------

  get recorderState(): string | undefined {
    if (this.webCodecsActive) return this.paused ? 'paused' : 'recording';
    return this.mediaRecorder?.state;
  }

  get isRecording(): boolean {
    if (this.webCodecsActive) return !this.paused;
    return this.mediaRecorder?.state === 'recording';
  }

  get recordInProgress(): boolean {
    return this.mediaRecorder !== undefined || this.webCodecsActive || this.restartingMediaRecorder;
  }

  // ---- reports -------------------------------------------------------------------------------

  private emit(event: RecorderEvent, extra: Partial<RecorderEventRecord> = {}): void {
    this.events.next({ event, localTimestamp: new Date().toLocaleString(), ...extra });
  }

  private analyticsContext(own: Record<string, unknown>): Record<string, unknown> {
    return {
      recorderId: this.recorderId,
      pipeline: this.activePipeline ?? null,
      chunkSequence: this.chunkSequence,
      ...this.analyticsMetadata,
      ...own
    };
  }

  private report(step: string, own: Record<string, unknown> = {}): void {
    const operation = `video_recorder.${step}`;
    const context = this.analyticsContext(own);
    console.info('[video-recorder]', operation, context);
    this.deps.telemetry.log('operation_completed', { operation, ...context });
  }

  private logError(e: unknown, source: string): void {
    this.deps.telemetry.logError(e, { tag: 'code_exception', source: `video_recorder.${source}` });
  }

  private updateMetadata(update: Partial<AnalyticsMetadata>): void {
    this.analyticsMetadata = updateAnalyticsMetadata(this.analyticsMetadata, update);
  }

  private reportApproach(approach: RecorderPipeline, decision: BitrateDecision, audioIncluded: boolean): void {
    if (this.approachReported) return;
    this.approachReported = true;
    const own: Record<string, unknown> =
      approach === 'webcodecs'
        ? {
            approach,
            bitrate: decision.bitrate,
            segmentMs: this.secondsPerChunk,
            gopFrames: this.gopFrames,
            muxer: MUXER,
            prefMimeType: this.prefMimeType,
            audioBitrate: audioIncluded ? this.audioBitrate : null,
            avSyncDriftMs: 0
          }
        : { approach, bitrate: decision.bitrate, segmentMs: this.secondsPerChunk, prefMimeType: this.prefMimeType };
    this.report('approach_selected', {
      ...own,
      networkEffectiveType: decision.effectiveType,
      networkDownlink: decision.downlink,
      networkRtt: decision.rtt,
      networkSaveData: decision.saveData,
      targetBitrate: decision.targetBitrate,
      minLegibleBitrate: decision.minLegibleBitrate,
      maxCostBitrate: decision.maxCostBitrate,
      networkCapBitrate: decision.networkCapBitrate,
      resolutionClass: decision.resolutionClass
    });
  }

  private reportEncoderMetrics(force: boolean): void {
    const now = this.deps.monotonic();
    if (!force && this.lastEncoderMetricsAt !== 0 && now - this.lastEncoderMetricsAt < this.encoderMetricsLogIntervalMs) {
      return;
    }
    this.lastEncoderMetricsAt = now;
    this.report('encoder_metrics', {
      encoderOutputCount: this.encoderOutputCount,
      encoderQueueMax: this.encoderQueueMax,
      encoderLatencySampleCount: this.encoderLatencySampleCount,
      encoderLatencyAvgMs:
        this.encoderLatencySampleCount > 0 ? this.encoderLatencyAccumMs / this.encoderLatencySampleCount : 0,
      encoderLatencyMaxMs: this.encoderLatencyMaxMs,
      pendingEnqueuedFrames: 0
    });
  }

  private resetEncoderMetrics(): void {
    this.encoderOutputCount = 0;
    this.encoderQueueMax = 0;
    this.encoderLatencySampleCount = 0;
    this.encoderLatencyAccumMs = 0;
    this.encoderLatencyMaxMs = 0;
    this.lastEncoderMetricsAt = 0;
  }

  // ---- start ---------------------------------------------------------------------------------

  async startRecording(stream: MediaStream | null | undefined): Promise<void> {
    if (!stream) throw new Error('MediaStream is not defined');
    if (this.recordInProgress) throw new Error('Recorder already set');

    this.analyticsMetadata = emptyAnalyticsMetadata();
    this.chunkSequence = 0;
    this.approachReported = false;
    this.mediaRecorderFailures = 0;
    stopTracks(this.clonedForRecordStream);
    const clone = stream.clone();
    this.clonedForRecordStream = clone;

    const settings = clone.getVideoTracks()[0]?.getSettings() ?? {};
    const positive = (n: number | undefined) => (n ? Math.floor(n) || null : null);
    this.updateMetadata({
      videoWidth: positive(settings.width),
      videoHeight: positive(settings.height),
      videoFps: positive(settings.frameRate),
      videoCodec: null,
      audioCodec: null,
      audioEnabled: clone.getAudioTracks().length > 0,
      mimeType: null
    });

    const webCodecsSupported = this.deps.webCodecsAvailable();
    this.report('approach_capabilities', {
      webCodecsSupported,
      prefMimeType: this.prefMimeType,
      bitrate: this.bitRate,
      segmentMs: this.secondsPerChunk
    });

    let pipeline: RecorderPipeline = webCodecsSupported ? 'webcodecs' : 'mediarecorder';
    if (!webCodecsSupported) {
      this.activePipeline = 'mediarecorder';
      this.report('fallback_to_mediarecorder', { from: 'webcodecs', reason: 'unsupported' });
    }
    try {
      if (pipeline === 'webcodecs') await this.startWebCodecs(clone);
      else this.startMediaRecorder(clone);
      return;
    } catch (e) {
      this.reportStartFailure(pipeline, e);
      if (pipeline === 'webcodecs') {
        this.activePipeline = 'mediarecorder';
        this.report('fallback_to_mediarecorder', { from: 'webcodecs', reason: 'start_failed' });
        this.resetWebCodecsState();
        pipeline = 'mediarecorder';
        try {
          this.startMediaRecorder(clone);
          return;
        } catch (fallbackError) {
          this.logError(fallbackError, 'mediarecorder_fallback');
        }
      }
      this.emit(RecorderEvent.disposed, { error: textOf(e) });
      this.mediaRecorder = undefined;
      this.webCodecsActive = false;
      this.analyticsMetadata = emptyAnalyticsMetadata();
      this.activePipeline = undefined;
      stopTracks(clone);
    }
  }

  private reportStartFailure(pipeline: RecorderPipeline, e: unknown): void {
    this.activePipeline ??= pipeline;
    const error = textOf(e);
    const context = this.analyticsContext({ pipeline, error });
    this.deps.telemetry.log('operation_failed', { operation: 'video_recorder.pipeline_start_failed', ...context });
    console.error('[video-recorder] pipeline_start_failed', { recorderId: this.recorderId, pipeline, error });
    this.logError(e, 'pipeline_start_failed');
  }

  // ---- WebCodecs -----------------------------------------------------------------------------

  private async startWebCodecs(clone: MediaStream): Promise<void> {
    const videoTrack = clone.getVideoTracks()[0];
    if (!videoTrack || videoTrack.kind !== 'video') throw new Error('No video track found');
    const audioTrack = clone.getAudioTracks()[0];
    const settings = videoTrack.getSettings();
    const decision = getAdaptiveBitrate(settings, this.deps.networkHints());
    this.selectedBitRate = decision.bitrate;

    let audioIncluded = false;
    if (audioTrack) {
      const a = audioTrack.getSettings();
      audioIncluded = await this.deps.muxer.canEncodeAudio('opus', {
        sampleRate: a.sampleRate || 48000,
        numberOfChannels: a.channelCount || 1,
        bitrate: this.audioBitrate
      }).catch(() => false);
    }

    this.webCodecsActive = true;
    this.activePipeline = 'webcodecs';
    this.stopRequested = false;
    this.paused = false;
    this.chunkSequence = 0;
    this.resetEncoderMetrics();
    this.updateMetadata({
      videoCodec: 'vp8',
      audioCodec: audioIncluded ? 'opus' : null,
      videoWidth: Math.floor(settings.width || 1280),
      videoHeight: Math.floor(settings.height || 720),
      videoFps: Math.floor(settings.frameRate || 25),
      audioEnabled: audioIncluded,
      mimeType: 'video/webm'
    });
    this.run = { videoTrack, audioTrack: audioIncluded ? audioTrack : undefined, audioIncluded, bitrate: decision.bitrate };

    this.report('pipeline_started', {
      source: 'webcodecs',
      bitrate: decision.bitrate,
      segmentMs: this.secondsPerChunk,
      gopFrames: this.gopFrames,
      audioBitrate: audioIncluded ? this.audioBitrate : null
    });
    this.reportApproach('webcodecs', decision, audioIncluded);
    this.emit(RecorderEvent.start);
    const run = this.run;
    this.chunkLoop = (async () => {
      let failures = 0;
      while (!this.stopRequested) {
        const ended = await this.recordOneChunk(run);
        if (ended === 'stop') break;
        if (ended !== 'failed') {
          failures = 0;
          continue;
        }
        failures++;
        if (this.stopRequested) break;
        if (failures >= WEBCODECS_FAILURES_BEFORE_FALLBACK) {
          this.moveToMediaRecorder(clone);
          return;
        }
        this.report('pipeline_restarted', { source: 'webcodecs', failures });
        this.emit(RecorderEvent.restarted, { pipeline: 'webcodecs' });
      }
    })();
    // Failures are handled per chunk; anything else is reported when the stop waits for the loop.
    this.chunkLoop.catch(() => undefined);
  }

  private async recordOneChunk(run: WebCodecsRun): Promise<ChunkEnd> {
    if (this.stopRequested) return 'stop';
    const output = this.deps.muxer.createOutput();
    const fps = Math.max(1, Math.floor(run.videoTrack.getSettings().frameRate || 25));
    const tracks: MediaStreamTrack[] = [];
    const chunk: Partial<CurrentChunk> = { output, tracks, recorded: !this.paused };
    let started = this.deps.monotonic();
    let ended: 'stop' | 'timer' = 'timer';
    try {
      const videoTrack = run.videoTrack.clone();
      tracks.push(videoTrack);
      const videoSource = this.deps.muxer.videoSource(
        videoTrack,
        { codec: 'vp8', bitrate: run.bitrate, keyFrameInterval: this.gopFrames / fps },
        { frameRate: fps }
      );
      chunk.videoSource = videoSource;
      videoSource.errorPromise.catch((e) => this.onSourceFailure(chunk, e));
      output.addVideoTrack(videoSource, { frameRate: fps });
      if (run.audioIncluded && run.audioTrack) {
        const audioTrack = run.audioTrack.clone();
        tracks.push(audioTrack);
        const audioSource = this.deps.muxer.audioSource(audioTrack, { codec: 'opus', bitrate: this.audioBitrate });
        chunk.audioSource = audioSource;
        audioSource.errorPromise.catch((e) => this.onSourceFailure(chunk, e));
        output.addAudioTrack(audioSource);
      }
      this.current = chunk as CurrentChunk;
      if (this.paused) {
        chunk.videoSource.pause();
        chunk.audioSource?.pause();
      }

      started = this.deps.monotonic();
      let timer: ReturnType<typeof setTimeout> | undefined;
      const wait = new Promise<void>((resolve) => {
        this.endChunk = () => {
          ended = 'stop';
          resolve();
        };
        chunk.cut = resolve;
        timer = setTimeout(resolve, this.secondsPerChunk);
      });
      await output.start();
      if (this.stopRequested) ended = 'stop';
      else if (!chunk.failure) await wait;
      clearTimeout(timer);
      this.endChunk = undefined;
      await output.finalize();
    } catch (e) {
      chunk.failure ??= { error: e };
    } finally {
      if (this.current === chunk) this.current = undefined;
      this.endChunk = undefined;
      tracks.forEach((t) => t.stop());
    }

    // What a failed chunk holds is handed on up to its last complete cluster: the muxer writes
    // clusters as it goes, so those bytes still play once the header says what is left (whether
    // or not the muxer got to finalize them). A failed chunk without a complete cluster (it failed
    // in its first second) would not play on its own: it is not handed on.
    const failure = chunk.failure;
    const bytes = failure ? salvageWebmChunk(output.bytes()) : output.bytes();
    if (failure) await output.cancel().catch(() => undefined);
    if (bytes && bytes.length > 0 && chunk.recorded) this.emitWebCodecsChunk(bytes, run, started, failure !== undefined);
    if (!failure) return ended;
    this.emit(RecorderEvent.error, { error: textOf(failure.error) });
    this.logError(failure.error, 'chunk_loop');
    return this.stopRequested ? 'stop' : 'failed';
  }

  private emitWebCodecsChunk(bytes: Uint8Array, run: WebCodecsRun, started: number, salvaged: boolean): void {
    this.chunkSequence++;
    this.encoderOutputCount++;
    const blob = new Blob([bytes as Uint8Array<ArrayBuffer>], { type: 'video/webm' });
    this.report('chunk_emitted', {
      source: 'webcodecs',
      mimeType: 'video/webm',
      sizeBytes: blob.size,
      hasSegmentData: true,
      audioEnabled: run.audioIncluded,
      segmentDurationMs: this.deps.monotonic() - started,
      ...(salvaged ? { salvaged: true } : {})
    });
    this.emit(RecorderEvent.chunk, { chunk: blob });
    this.reportEncoderMetrics(false);
  }

  private onSourceFailure(chunk: Partial<CurrentChunk>, e: unknown): void {
    // Only the chunk being written counts; a source of a finished chunk is already closed.
    if (this.current !== chunk || !this.webCodecsActive) return;
    chunk.failure ??= { error: e };
    // The chunk ends now with what it holds; the loop reports the failure and goes on.
    chunk.cut?.();
  }

  /**
   * WebCodecs keeps failing: the run goes on as a MediaRecorder run on the same clone. When
   * that cannot start either, recording has ended.
   */
  private moveToMediaRecorder(clone: MediaStream): void {
    this.endWebCodecsRun();
    this.activePipeline = 'mediarecorder';
    this.report('fallback_to_mediarecorder', { from: 'webcodecs', reason: 'encoder_failed' });
    try {
      this.startMediaRecorder(clone);
      this.emit(RecorderEvent.restarted, { pipeline: 'mediarecorder' });
    } catch (e) {
      this.reportStartFailure('mediarecorder', e);
      this.mediaRecorder = undefined;
      this.activePipeline = undefined;
      this.analyticsMetadata = emptyAnalyticsMetadata();
      this.emit(RecorderEvent.stop);
      stopTracks(clone);
    }
  }

  /** The last metrics and the stop report of a WebCodecs run, then its state cleared. */
  private endWebCodecsRun(): void {
    this.reportEncoderMetrics(true);
    this.report('pipeline_stopped', { source: 'webcodecs' });
    this.resetWebCodecsState();
  }

  private resetWebCodecsState(): void {
    this.webCodecsActive = false;
    this.run = undefined;
    this.current = undefined;
    this.chunkLoop = undefined;
    this.endChunk = undefined;
    this.stopRequested = false;
    this.paused = false;
    this.resetEncoderMetrics();
  }

  // ---- MediaRecorder -------------------------------------------------------------------------

  private startMediaRecorder(clone: MediaStream): void {
    const videoTrack = clone.getVideoTracks()[0];
    const audioTrack = clone.getAudioTracks()[0];
    const settings = videoTrack?.getSettings() ?? {};
    const decision = getAdaptiveBitrate(settings, this.deps.networkHints());
    this.selectedBitRate = decision.bitrate;
    const type = this.deps.mediaRecorder.isTypeSupported(this.prefMimeType) ? this.prefMimeType : 'video/webm';
    const codecs = inferCodecsFromMimeType(type);
    this.updateMetadata({
      ...codecs,
      videoWidth: Math.floor(settings.width || decision.width),
      videoHeight: Math.floor(settings.height || decision.height),
      videoFps: Math.floor(settings.frameRate || decision.fps),
      audioEnabled: audioTrack !== undefined,
      mimeType: type
    });

    const recorder = this.deps.mediaRecorder.create(clone, { mimeType: type, bitsPerSecond: this.selectedBitRate });
    this.mediaRecorder = recorder;
    this.activePipeline = 'mediarecorder';
    this.chunkSequence = 0;
    this.report('pipeline_started', { source: 'mediarecorder', bitrate: decision.bitrate, segmentMs: this.secondsPerChunk });
    this.reportApproach('mediarecorder', decision, audioTrack !== undefined);

    // An error ends this MediaRecorder; once its stop notice has come (after its last data) a
    // fresh one goes on recording the same clone, unless errors keep coming.
    let restartAfterStop = false;
    recorder.ondataavailable = (event: BlobEvent) => {
      const data = event.data;
      if (!data || data.size <= 0) return;
      const found = inferCodecsFromMimeType(data.type);
      const update: Partial<AnalyticsMetadata> = {};
      if (found.videoCodec) update.videoCodec = found.videoCodec;
      if (found.audioCodec) update.audioCodec = found.audioCodec;
      if (data.type) update.mimeType = data.type;
      this.updateMetadata(update);
      this.chunkSequence++;
      if (this.mediaRecorder === recorder) this.mediaRecorderFailures = 0;
      this.report('chunk_emitted', { source: 'mediarecorder', sizeBytes: data.size });
      this.emit(RecorderEvent.chunk, { chunk: data });
    };
    recorder.onerror = (event: Event) => {
      const error = (event as Event & { error?: unknown }).error;
      this.emit(RecorderEvent.error, { error: textOf(error ?? 'MediaRecorder error') });
      this.logError(error ?? event, 'mediarecorder');
      if (this.mediaRecorder === recorder) {
        this.mediaRecorderFailures++;
        restartAfterStop = this.mediaRecorderFailures < MEDIARECORDER_FAILURES_BEFORE_END;
        this.mediaRecorder = undefined;
        // Until its stop notice the run is still in progress.
        this.restartingMediaRecorder = restartAfterStop;
      }
      try {
        if (recorder.state !== 'inactive') recorder.stop();
      } catch {
        // already stopped
      }
    };
    recorder.onstart = () => this.emit(RecorderEvent.start);
    recorder.onstop = () => {
      this.report('pipeline_stopped', { source: 'mediarecorder' });
      const restart = restartAfterStop && this.restartingMediaRecorder;
      restartAfterStop = false;
      if (restart) {
        this.restartingMediaRecorder = false;
        try {
          this.startMediaRecorder(clone);
          this.emit(RecorderEvent.restarted, { pipeline: 'mediarecorder' });
          return;
        } catch (e) {
          this.reportStartFailure('mediarecorder', e);
        }
      } else if (this.recordInProgress && this.clonedForRecordStream !== clone) {
        // A late notice of an earlier run: the run in progress is not its business.
        return;
      }
      this.emit(RecorderEvent.stop);
      stopTracks(clone);
      if (this.mediaRecorder === recorder) this.mediaRecorder = undefined;
    };
    recorder.onpause = () => this.emit(RecorderEvent.paused);
    recorder.onresume = () => this.emit(RecorderEvent.resumed);
    recorder.start(this.secondsPerChunk);
  }

  // ---- stop, pause, resume -------------------------------------------------------------------

  async stopRecording(): Promise<void> {
    if (this.webCodecsActive) {
      if (this.stopRequested) {
        // A stop is already under way: wait for the same loop.
        await this.chunkLoop?.catch(() => undefined);
        return;
      }
      this.stopRequested = true;
      this.endChunk?.();
      try {
        await this.chunkLoop;
      } catch (e) {
        this.logError(e, 'chunk_loop');
      }
      this.endWebCodecsRun();
      this.activePipeline = undefined;
      this.analyticsMetadata = emptyAnalyticsMetadata();
      this.emit(RecorderEvent.stop);
      stopTracks(this.clonedForRecordStream);
      return;
    }
    if (this.restartingMediaRecorder) {
      // The failed MediaRecorder's stop notice ends the run instead of starting a fresh one.
      this.restartingMediaRecorder = false;
      this.report('stop_requested', { source: 'mediarecorder' });
      return;
    }
    if (this.mediaRecorder) {
      this.report('stop_requested', { source: 'mediarecorder' });
      const recorder = this.mediaRecorder;
      this.mediaRecorder = undefined;
      if (recorder.state !== 'inactive') recorder.stop();
    }
  }

  pauseRecording(): void {
    if (this.webCodecsActive) {
      this.paused = true;
      this.current?.videoSource.pause();
      this.current?.audioSource?.pause();
      this.emit(RecorderEvent.paused);
      return;
    }
    if (this.mediaRecorder?.state === 'recording') this.mediaRecorder.pause();
  }

  resumeRecording(): void {
    if (this.webCodecsActive) {
      this.paused = false;
      if (this.current) this.current.recorded = true;
      this.current?.videoSource.resume();
      this.current?.audioSource?.resume();
      this.emit(RecorderEvent.resumed);
      return;
    }
    if (this.mediaRecorder?.state === 'paused') this.mediaRecorder.resume();
  }

  /** Asks a run to stop without waiting, and completes the event stream at once. */
  dispose(): void {
    void this.stopRecording().catch((e) => this.logError(e, 'dispose'));
    this.events.complete();
  }
}
