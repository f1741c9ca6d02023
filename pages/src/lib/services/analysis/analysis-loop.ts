// The analysis loop of the camera preview: a pass 2000 ms after the previous one
// ended, at most one pending and one in flight. The browser parts (the preview,
// the canvas, the command channel, the clock) come in as small ports so that
// the timing rules can be driven with a fake clock.
import {
  analysisSize,
  bytesToBase64,
  JPEG_QUALITY,
  parseAnalyzeAnswer,
  summarizePass,
  type ParsedAnswer,
  type PassSummary
} from './frame-math';

export const PASS_DELAY_MS = 2000;

export interface LoopClock {
  /** The page's monotonic clock, in milliseconds. */
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface FrameSource {
  /** The preview's intrinsic frame size; 0 while it holds no frame. */
  size(): { width: number; height: number };
  /** Draws the current frame scaled to width × height and encodes it as JPEG; null when no image came back. */
  encodeJpeg(width: number, height: number, quality: number): Promise<Uint8Array | null>;
  /** Drops the canvas and its context. */
  release(): void;
}

export interface PassOutcome {
  summary: PassSummary;
  parsed: ParsedAnswer;
  frame: { width: number; height: number };
}

export interface AnalysisLoopDeps {
  clock: LoopClock;
  frames: FrameSource;
  /** True when the page runs inside the desktop shell. */
  inShell(): boolean;
  /** Calls `analyze_frame` with {frameDataBase64}; resolves with its answer text. */
  analyze(frameDataBase64: string): Promise<unknown>;
  /** Handles a successful pass (person flag, overlay, aggregator, analytics); may throw. */
  onPass(outcome: PassOutcome): void | Promise<void>;
  /** Reports a failed pass. */
  onError(error: unknown): void;
}

export class AnalysisLoop {
  /** Passes per second, measured between the ends of the two passes before the current one. */
  fps = 0;
  /** End of the previous pass on the page clock; 0 = none yet. */
  previousEnd = 0;
  inFlight = false;
  private pending: unknown = null;
  private hasStream = false;
  /** Changes at every start and stop, so that a pass begun before them leaves the loop alone. */
  private generation = 0;

  constructor(private readonly deps: AnalysisLoopDeps) {}

  get passPending(): boolean {
    return this.pending !== null;
  }

  /** The preview plays a stream: reset the previous end time and schedule a pass. */
  start(): void {
    this.generation++;
    this.hasStream = true;
    this.previousEnd = 0;
    this.schedule();
  }

  /** Cancels the pending pass, clears the in-flight flag and drops the canvas. */
  stop(): void {
    this.generation++;
    this.hasStream = false;
    if (this.pending !== null) this.deps.clock.clearTimeout(this.pending);
    this.pending = null;
    this.inFlight = false;
    this.deps.frames.release();
  }

  private schedule(): void {
    if (!this.hasStream || this.inFlight || this.pending !== null) return;
    this.pending = this.deps.clock.setTimeout(() => void this.runPass(), PASS_DELAY_MS);
  }

  /** One pass; exposed for tests, normally run by the timer. */
  async runPass(): Promise<void> {
    this.pending = null;
    if (!this.hasStream) return;
    const generation = this.generation;
    const current = () => generation === this.generation;

    const { width: w, height: h } = this.deps.frames.size();
    if (!w || !h) return this.schedule();
    const frame = analysisSize(w, h);
    const jpeg = await this.deps.frames.encodeJpeg(frame.width, frame.height, JPEG_QUALITY);
    if (!current()) return;
    if (!jpeg) return this.schedule();
    const base64 = bytesToBase64(jpeg);
    // Outside the shell the loop only ticks: no call, no report, no change of fps.
    if (!this.deps.inShell()) return this.schedule();

    this.inFlight = true;
    try {
      const started = this.deps.clock.now();
      const answer = await this.deps.analyze(base64);
      const invokeLatencyMs = this.deps.clock.now() - started;
      const parsed = parseAnalyzeAnswer(answer);
      const summary = summarizePass(parsed, frame, invokeLatencyMs, this.fps);
      await this.deps.onPass({ summary, parsed, frame });
    } catch (error) {
      this.deps.onError(error);
    }
    // A stop or restart while the call ran owns the timing state now.
    if (!current()) return;
    this.inFlight = false;
    const now = this.deps.clock.now();
    if (this.previousEnd !== 0) this.fps = 1000 / (now - this.previousEnd);
    this.previousEnd = now;
    this.schedule();
  }
}
