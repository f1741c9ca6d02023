import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ATTEMPT_TIMED_OUT, withProgressLimit, type Progressed } from './attempt';

describe('withProgressLimit', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  /** Work that reports progress at the given times (ms) and ends at `endsAt`. */
  const work = (progressAt: [number, number?][], endsAt: number) => (signal: AbortSignal, progressed: Progressed) =>
    new Promise<string>((resolve, reject) => {
      for (const [at, extra] of progressAt) setTimeout(() => progressed(extra), at);
      setTimeout(() => resolve('stored'), endsAt);
      signal.addEventListener('abort', () => reject(new Error('aborted')));
    });

  it.each<[string, [number, number?][], number, 'stored' | number]>([
    ['a transfer of ten limits that keeps progressing is never cut', [[1500], [3000], [4500], [6000], [7500], [9000]], 10000, 'stored'],
    ['no progress at all: cut at the limit', [], 10000, 2000],
    ['progress stops midway: cut a limit after the last', [[1500], [3000]], 10000, 5000],
    ['bytes handed over get their time to leave, once', [[1000, 5000]], 10000, 8000],
    ['a quick answer needs no progress', [], 1500, 'stored']
  ])('%s', async (_name, progressAt, endsAt, outcome) => {
    const started = Date.now();
    const attempt = withProgressLimit(2000, work(progressAt, endsAt)).then(
      (r) => r,
      (e: Error) => {
        expect(e.message).toContain(ATTEMPT_TIMED_OUT);
        return Date.now() - started;
      }
    );
    await vi.advanceTimersByTimeAsync(12000);
    expect(await attempt).toBe(outcome);
  });

  it('an outer abort ends the attempt at once with its reason', async () => {
    const outer = new AbortController();
    const attempt = withProgressLimit(2000, work([], 10000), outer.signal);
    const reason = new Error('disposed');
    outer.abort(reason);
    await expect(attempt).rejects.toBe(reason);
  });
});
