import { describe, expect, it } from 'vitest';
import { AnalysisLoop, PASS_DELAY_MS, type PassOutcome } from './analysis-loop';

class FakeClock {
  t = 1000;
  private timers: { id: number; at: number; fn: () => void }[] = [];
  private next = 1;
  now = () => this.t;
  setTimeout = (fn: () => void, ms: number) => {
    const id = this.next++;
    this.timers.push({ id, at: this.t + ms, fn });
    return id;
  };
  clearTimeout = (id: unknown) => {
    this.timers = this.timers.filter((t) => t.id !== id);
  };
  get pendingCount() {
    return this.timers.length;
  }
  /** Moves the clock on, running every timer that falls due, then lets promises settle. */
  async advance(ms: number) {
    const end = this.t + ms;
    for (;;) {
      this.timers.sort((a, b) => a.at - b.at);
      const due = this.timers[0];
      if (!due || due.at > end) break;
      this.timers.shift();
      this.t = due.at;
      due.fn();
      await settle();
    }
    this.t = end;
    await settle();
  }
}

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

interface Call {
  base64: string;
  resolve: (v: unknown) => void;
  reject: (e: unknown) => void;
}

function harness(opts: { inShell?: boolean; size?: { width: number; height: number } } = {}) {
  const clock = new FakeClock();
  const calls: Call[] = [];
  const outcomes: PassOutcome[] = [];
  const errors: unknown[] = [];
  const encoded: { width: number; height: number; quality: number }[] = [];
  let releases = 0;
  const state = { size: opts.size ?? { width: 640, height: 480 }, inShell: opts.inShell ?? true };
  const loop = new AnalysisLoop({
    clock,
    frames: {
      size: () => state.size,
      encodeJpeg: async (width, height, quality) => {
        encoded.push({ width, height, quality });
        return new Uint8Array([0xff, 0xd8, 0xff]);
      },
      release: () => {
        releases++;
      }
    },
    inShell: () => state.inShell,
    analyze: (base64) => new Promise((resolve, reject) => calls.push({ base64, resolve, reject })),
    onPass: (o) => {
      outcomes.push(o);
    },
    onError: (e) => errors.push(e)
  });
  return { clock, loop, calls, outcomes, errors, encoded, state, releases: () => releases };
}

const ANSWER = JSON.stringify({
  detections: [{ label: 'person', score: 0.9, x1: 0, x2: 320, y1: 0, y2: 240 }],
  metrics: { invokeSpawnMs: 300, analyzerInferenceMs: 50, analyzerTotalMs: 250 }
});

describe('AnalysisLoop timing', () => {
  it('runs the first pass 2000 ms after the start and the next 2000 ms after the previous ended', async () => {
    const h = harness();
    h.loop.start();
    await h.clock.advance(PASS_DELAY_MS - 1);
    expect(h.calls).toHaveLength(0);
    await h.clock.advance(1);
    expect(h.calls).toHaveLength(1);
    expect(h.calls[0].base64).toBe('/9j/');
    expect(h.encoded[0]).toEqual({ width: 640, height: 480, quality: 0.8 });
    // The call takes 700 ms: no second pass is pending or started meanwhile.
    await h.clock.advance(700 - 1);
    expect(h.loop.passPending).toBe(false);
    expect(h.clock.pendingCount).toBe(0);
    await h.clock.advance(1);
    h.calls[0].resolve(ANSWER);
    await settle();
    expect(h.outcomes).toHaveLength(1);
    expect(h.outcomes[0].summary.metrics.invokeLatencyMs).toBe(700);
    expect(h.clock.pendingCount).toBe(1);
    await h.clock.advance(PASS_DELAY_MS - 1);
    expect(h.calls).toHaveLength(1);
    await h.clock.advance(1);
    expect(h.calls).toHaveLength(2);
  });

  it('keeps at most one pass pending: starting twice schedules once', async () => {
    const h = harness();
    h.loop.start();
    h.loop.start();
    expect(h.clock.pendingCount).toBe(1);
    await h.clock.advance(PASS_DELAY_MS);
    expect(h.calls).toHaveLength(1);
    // A start while a call is in flight schedules nothing more than that start's pass.
    expect(h.loop.inFlight).toBe(true);
  });

  it('outside the shell only ticks: no call, fps and previous end unchanged', async () => {
    const h = harness({ inShell: false });
    h.loop.start();
    await h.clock.advance(PASS_DELAY_MS * 3);
    expect(h.calls).toHaveLength(0);
    expect(h.encoded).toHaveLength(3);
    expect(h.loop.fps).toBe(0);
    expect(h.loop.previousEnd).toBe(0);
    expect(h.clock.pendingCount).toBe(1);
  });

  it('retries a zero-size preview 2000 ms later without encoding', async () => {
    const h = harness({ size: { width: 0, height: 0 } });
    h.loop.start();
    await h.clock.advance(PASS_DELAY_MS * 2);
    expect(h.encoded).toHaveLength(0);
    expect(h.clock.pendingCount).toBe(1);
    h.state.size = { width: 1280, height: 720 };
    await h.clock.advance(PASS_DELAY_MS);
    expect(h.encoded).toEqual([{ width: 640, height: 360, quality: 0.8 }]);
    expect(h.calls).toHaveLength(1);
  });

  it('reports fps 0 on the first two passes, then 1000 / (gap between the two previous ends); a restart keeps the last value', async () => {
    const h = harness();
    const reported = () => h.outcomes.map((o) => o.summary.metrics.fps);
    const pass = async (callMs: number) => {
      await h.clock.advance(PASS_DELAY_MS);
      await h.clock.advance(callMs);
      h.calls[h.calls.length - 1].resolve(ANSWER);
      await settle();
    };
    h.loop.start();
    await pass(500); // ends at t0 + 2500
    await pass(500); // ends 2500 later
    await pass(250); // ends 2250 later
    await pass(500);
    expect(reported()).toEqual([0, 0, 1000 / 2500, 1000 / 2250]);
    expect(h.loop.fps).toBe(1000 / 2500);
    h.loop.stop();
    expect(h.releases()).toBe(1);
    h.loop.start();
    await pass(400);
    await pass(400);
    await pass(400);
    expect(reported().slice(4)).toEqual([1000 / 2500, 1000 / 2500, 1000 / 2400]);
  });

  it('a failed call is reported, hands nothing on and still schedules the next pass', async () => {
    const h = harness();
    h.loop.start();
    await h.clock.advance(PASS_DELAY_MS);
    h.calls[0].reject('pelcroft exited with status exit code: 2. stderr: boom\n');
    await settle();
    expect(h.errors).toEqual(['pelcroft exited with status exit code: 2. stderr: boom\n']);
    expect(h.outcomes).toHaveLength(0);
    expect(h.loop.inFlight).toBe(false);
    await h.clock.advance(PASS_DELAY_MS);
    h.calls[1].resolve('not json');
    await settle();
    expect(h.errors).toHaveLength(2);
    h.calls.length = 0;
    await h.clock.advance(PASS_DELAY_MS);
    h.calls[0].resolve('{"metrics":{}}');
    await settle();
    expect(String(h.errors[2])).toContain('no detection list');
  });

  it('stop cancels the pending pass; a call still in flight then leaves the restarted loop alone', async () => {
    const h = harness();
    h.loop.start();
    await h.clock.advance(PASS_DELAY_MS);
    expect(h.calls).toHaveLength(1);
    h.loop.stop();
    h.loop.start();
    await h.clock.advance(PASS_DELAY_MS);
    expect(h.calls).toHaveLength(2);
    // The first call answers while the second is in flight: still one in flight, none pending.
    h.calls[0].resolve(ANSWER);
    await settle();
    expect(h.loop.inFlight).toBe(true);
    expect(h.clock.pendingCount).toBe(0);
    h.loop.stop();
    expect(h.clock.pendingCount).toBe(0);
    h.calls[1].resolve(ANSWER);
    await settle();
    expect(h.clock.pendingCount).toBe(0);
  });
});
