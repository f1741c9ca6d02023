// One gate in front of the object store for every upload of the pages (camera chunks, screen
// pictures, detection snapshots, what a restart sends again). While the store answers, every
// request passes at once. Once a request fails for a reason that concerns the store rather than
// the object (unreachable, time-out, refused credentials, throttling), the gate closes: one
// request at a time is let through as a probe, after a wait that doubles with every failed probe,
// and the rest wait their turn. The first request that succeeds opens the gate for all of them.
// So the store is asked (and the identity pool renewed) at a rate that does not depend on how
// much waits.
import type { FailureKind } from './attempt';

/** Waits before each probe while the store keeps failing; the last one repeats. */
export const PROBE_DELAYS_MS = [2000, 4000, 8000, 16000, 32000, 60000] as const;

export class StoreGate {
  private closed = false;
  private failures = 0;
  private probeOut = false;
  /** The probe's wait is over and nobody was waiting: the next request is the probe. */
  private probeReady = false;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private waiters: (() => void)[] = [];

  constructor(private readonly delaysMs: readonly number[] = PROBE_DELAYS_MS) {}

  get isClosed(): boolean {
    return this.closed;
  }

  /** How many requests wait for the store to answer again. */
  get waiting(): number {
    return this.waiters.length;
  }

  /** Resolves when the caller may send its request. */
  turn(): Promise<void> {
    if (!this.closed) return Promise.resolve();
    if (this.probeReady && !this.probeOut) {
      this.probeReady = false;
      this.probeOut = true;
      return Promise.resolve();
    }
    return new Promise<void>((resolve) => {
      this.waiters.push(resolve);
      this.schedule();
    });
  }

  /** The store took a request: everybody may go. */
  succeeded(): void {
    this.closed = false;
    this.failures = 0;
    this.probeOut = false;
    this.probeReady = false;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.waiters.splice(0).forEach((go) => go());
  }

  /**
   * A request failed. A malformed request says nothing about the store; any other failure
   * closes the gate until a probe succeeds.
   */
  failed(kind: FailureKind): void {
    if (kind === 'malformed') {
      // The store answered: the probe is over, and the store is reachable.
      this.succeeded();
      return;
    }
    this.closed = true;
    this.failures++;
    this.probeOut = false;
    this.probeReady = false;
    if (this.timer !== undefined) clearTimeout(this.timer);
    this.timer = undefined;
    this.schedule();
  }

  /** A request let through ended without an answer about the store (it never reached it). */
  passed(): void {
    if (!this.closed) return;
    this.probeOut = false;
    this.schedule();
  }

  private schedule(): void {
    if (!this.closed || this.probeOut || this.timer !== undefined || this.probeReady) {
      if (this.probeReady && !this.probeOut) this.releaseProbe();
      return;
    }
    const delay = this.delaysMs[Math.min(Math.max(this.failures, 1) - 1, this.delaysMs.length - 1)] ?? 0;
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.probeReady = true;
      this.releaseProbe();
    }, delay);
  }

  private releaseProbe(): void {
    const next = this.waiters.shift();
    if (!next) return;
    this.probeReady = false;
    this.probeOut = true;
    next();
  }
}

/** The pages' one gate in front of the object store. */
export const storeGate = new StoreGate();
