// The camera's frames for the encoder at a fixed frame rate, taken as they arrive.
//
// Each arriving frame first fills the frame slots that have passed since the last one with the
// frame before it, and then stands for the next slot; so the encoder gets exactly `frameRate`
// frames a second of the latest picture, whatever rate the camera delivers. mediabunny's own
// track source (MediaStreamVideoTrackSource) resamples the same way, but also wakes every 4 ms
// (a timer worker that posts to the page's main thread) to fill slots between arrivals: 250
// wake-ups a second for the whole exam, for slots that the next frame fills as well. In the
// steady-exam bench that worker took 4-5 % of a core in some runs, plus its tasks on the main thread.
import { VideoSample, VideoSampleSource, type Output } from 'mediabunny';

/** At most this many frames wait for the encoder; later ones are dropped (as mediabunny's source does). */
const MAX_QUEUED = 8;

// Workaround: mediabunny's stream sources put their first frame on one shared time line (the
// output's `_firstMediaStreamTimestamp`, in seconds of the page clock), which keeps the camera in
// step with the microphone's MediaStreamAudioTrackSource. No public API reads it; drop this when
// mediabunny gives one (or a track source without the timer).
type StreamClock = { _firstMediaStreamTimestamp: number | null };

/** Seconds from the output's shared start to `nowMs`, starting the shared clock when this is the first frame. */
function streamTime(output: Output, nowMs: number): number {
  const clock = output as unknown as StreamClock;
  if (clock._firstMediaStreamTimestamp === null || clock._firstMediaStreamTimestamp === undefined) {
    clock._firstMediaStreamTimestamp = nowMs / 1000;
    return 0;
  }
  return nowMs / 1000 - clock._firstMediaStreamTimestamp;
}

export class CameraSource {
  readonly source: VideoSampleSource;
  readonly errorPromise: Promise<void>;
  private fail: (error: unknown) => void = () => {};
  private abort: AbortController | null = null;
  private paused = false;
  private last: VideoFrame | null = null;
  /** Page-clock time of the last slot filled, in ms. */
  private slotTime = 0;
  /** Slots filled on the chunk's time line (paused time is left out). */
  private slots = 0;
  /** Seconds on the output's time line of slot 0. */
  private base = 0;
  private queued = 0;
  private failed = false;

  constructor(
    private readonly track: MediaStreamTrack,
    config: { codec: 'vp8'; bitrate: number; keyFrameInterval: number },
    private readonly frameRate: number
  ) {
    this.source = new VideoSampleSource({ ...config, latencyMode: 'realtime' });
    this.errorPromise = new Promise<void>((_, reject) => {
      this.fail = reject;
    });
  }

  pause(): void {
    this.paused = true;
  }

  resume(): void {
    this.paused = false;
  }

  /** Starts taking frames; the output must have started. */
  start(output: Output): void {
    const Processor = (globalThis as { MediaStreamTrackProcessor?: new (init: { track: MediaStreamTrack }) => { readable: ReadableStream<VideoFrame> } })
      .MediaStreamTrackProcessor;
    if (!Processor) throw new Error('MediaStreamTrackProcessor is not available');
    this.abort = new AbortController();
    const readable = new Processor({ track: this.track }).readable;
    readable
      .pipeTo(new WritableStream<VideoFrame>({ write: (frame) => this.arrived(frame, output) }), {
        signal: this.abort.signal
      })
      .catch((error: unknown) => {
        if (error instanceof DOMException && error.name === 'AbortError') return;
        this.error(error);
      });
  }

  /** Stops taking frames (before the output is finalized or cancelled). */
  stop(): void {
    this.abort?.abort();
    this.abort = null;
    this.last?.close();
    this.last = null;
  }

  private arrived(frame: VideoFrame, output: Output): void {
    if (!this.abort || this.failed) {
      frame.close();
      return;
    }
    const now = performance.now();
    const period = 1000 / this.frameRate;
    if (!this.last) {
      this.base = streamTime(output, now);
      this.slotTime = now;
      this.last = frame;
      this.emit(frame);
      return;
    }
    // The slots that have passed, filled with the frame before this one.
    while (now - this.slotTime > period) {
      this.slotTime += period;
      this.emit(this.last);
    }
    this.last.close();
    this.last = frame;
  }

  private emit(frame: VideoFrame): void {
    // Paused: the slot is skipped and the time line does not move, so that the
    // recording runs on without a gap when it resumes.
    if (this.paused) return;
    const slot = this.slots++;
    if (this.queued >= MAX_QUEUED) return;
    const sample = new VideoSample(new VideoFrame(frame, { timestamp: frame.timestamp }), {
      timestamp: this.base + slot / this.frameRate,
      duration: 1 / this.frameRate
    });
    this.queued++;
    this.source
      .add(sample)
      .catch((error: unknown) => this.error(error))
      .finally(() => {
        sample.close();
        this.queued--;
      });
  }

  private error(error: unknown): void {
    if (this.failed) return;
    this.failed = true;
    this.stop();
    this.fail(error);
  }
}
