// Feeds one muxer output from a camera track and a microphone track. Frames and
// audio data come from MediaStreamTrackProcessor (one read loop per track); the
// video is taken at a fixed frame rate by one timer that fires once per output
// frame and hands on the newest camera frame (repeating it when the camera is
// slower than the rate, dropping the surplus when it is faster). Both tracks
// share one time base, whichever delivers first: the output's time zero.
// Pausing drops what arrives and leaves no gap in the time stamps.
import { AudioSample, AudioSampleSource, VideoSample, VideoSampleSource } from 'mediabunny';

type Reader<T> = ReadableStreamDefaultReader<T>;
interface TrackProcessorCtor {
  new <T>(init: { track: MediaStreamTrack }): { readable: ReadableStream<T> };
}

/** Samples whose encoding is still pending beyond this are dropped rather than queued. */
export const MAX_PENDING_SAMPLES = 8;

/** Time zero of one output, shared by its sources (page clock, seconds). */
export class SharedClock {
  private zero: number | undefined;
  constructor(private readonly now: () => number = () => performance.now() / 1000) {}
  /** Seconds since the first call on this clock. */
  elapsed(): number {
    const now = this.now();
    this.zero ??= now;
    return now - this.zero;
  }
}

function processorOf<T>(track: MediaStreamTrack): Reader<T> {
  const Processor = (globalThis as unknown as { MediaStreamTrackProcessor?: TrackProcessorCtor }).MediaStreamTrackProcessor;
  if (!Processor) throw new Error('MediaStreamTrackProcessor is not available');
  return new Processor<T>({ track }).readable.getReader();
}

abstract class TrackCapture<T extends { close(): void }> {
  paused = false;
  private failed!: (e: unknown) => void;
  /** Rejects when reading the track or encoding fails; never resolves. */
  readonly errorPromise: Promise<never> = new Promise<never>((_, reject) => (this.failed = reject));
  protected closed = false;
  protected pending = 0;
  private reader: Reader<T> | undefined;

  constructor(protected readonly track: MediaStreamTrack) {
    this.errorPromise.catch(() => undefined);
  }

  pause(): void {
    this.paused = true;
  }

  resume(): void {
    this.paused = false;
  }

  /** Starts reading the track; call once the output has started. */
  start(): void {
    const reader = processorOf<T>(this.track);
    this.reader = reader;
    void (async () => {
      for (;;) {
        const { value, done } = await reader.read();
        if (done) return;
        if (this.closed) value.close();
        else this.onData(value);
      }
    })().catch((e) => this.fail(e));
  }

  /** Stops reading; what was handed on is flushed by the output's finalize. */
  stop(): void {
    this.closed = true;
    void this.reader?.cancel().catch(() => undefined);
    this.reader = undefined;
  }

  protected abstract onData(data: T): void;

  protected fail(e: unknown): void {
    if (this.closed) return;
    this.stop();
    this.failed(e);
  }

  /** Hands a sample on unless too many are pending; closes it once the source is done with it. */
  protected handOn(sample: VideoSample | AudioSample, add: (s: never) => Promise<void>): void {
    if (this.pending >= MAX_PENDING_SAMPLES) {
      sample.close();
      return;
    }
    this.pending++;
    let added: Promise<void>;
    try {
      added = add(sample as never);
    } catch (e) {
      added = Promise.reject(e);
    }
    added
      .catch((e) => this.fail(e))
      .finally(() => {
        this.pending--;
        sample.close();
      });
  }
}

export interface VideoCaptureTimers {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

const pageTimers: VideoCaptureTimers = {
  now: () => performance.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>)
};

/** Camera track → video source at a fixed frame rate. */
export class FixedRateVideoCapture extends TrackCapture<VideoFrame> {
  private latest: VideoFrame | undefined;
  private timer: unknown;
  /** Page time (ms) of output frame 0, and the index of the next frame due. */
  private firstAt = 0;
  private next = 0;
  /** Output time (s) of the first frame taken, and frames taken since (pauses excluded). */
  private base: number | undefined;
  private taken = 0;

  constructor(
    track: MediaStreamTrack,
    readonly source: VideoSampleSource,
    readonly frameRate: number,
    private readonly clock: SharedClock,
    private readonly timers: VideoCaptureTimers = pageTimers
  ) {
    super(track);
  }

  protected onData(frame: VideoFrame): void {
    this.latest?.close();
    this.latest = frame;
    if (this.timer === undefined && this.next === 0) {
      this.firstAt = this.timers.now();
      this.tick();
    }
  }

  /** Takes every frame that is due by now, then sleeps until the next one. */
  tick(): void {
    this.timer = undefined;
    if (this.closed || !this.latest) return;
    const period = 1000 / this.frameRate;
    const now = this.timers.now();
    while (this.firstAt + this.next * period <= now) {
      this.next++;
      this.take(this.latest);
    }
    this.timer = this.timers.setTimeout(() => this.tick(), Math.max(0, this.firstAt + this.next * period - now));
  }

  private take(frame: VideoFrame): void {
    if (this.paused) return;
    this.base ??= this.clock.elapsed();
    const timestamp = this.base + this.taken / this.frameRate;
    this.taken++;
    const sample = new VideoSample(new VideoFrame(frame, { timestamp: Math.round(timestamp * 1e6) }), {
      timestamp,
      duration: 1 / this.frameRate
    });
    this.handOn(sample, (s) => this.source.add(s));
  }

  override stop(): void {
    super.stop();
    if (this.timer !== undefined) this.timers.clearTimeout(this.timer);
    this.timer = undefined;
    this.latest?.close();
    this.latest = undefined;
  }
}

/** Microphone track → audio source, time-stamped by the data's own clock. */
export class StreamAudioCapture extends TrackCapture<AudioData> {
  private offset: number | undefined;
  private lastTimestamp: number | undefined;

  constructor(
    track: MediaStreamTrack,
    readonly source: AudioSampleSource,
    private readonly clock: SharedClock
  ) {
    super(track);
  }

  protected onData(data: AudioData): void {
    const sample = new AudioSample(data);
    const at = sample.timestamp;
    if (this.paused) {
      // The paused span is left out of the time stamps.
      if (this.offset !== undefined && this.lastTimestamp !== undefined) this.offset -= at - this.lastTimestamp;
      this.lastTimestamp = at;
      sample.close();
      return;
    }
    this.offset ??= this.clock.elapsed() - at;
    this.lastTimestamp = at;
    sample.setTimestamp(at + this.offset);
    this.handOn(sample, (s) => this.source.add(s));
  }
}
