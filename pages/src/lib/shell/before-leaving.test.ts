import { afterEach, describe, expect, test, vi } from 'vitest';
import { holdLeaving, registerBeforeLeaving, runBeforeLeaving } from './before-leaving';

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('the steps a sign-out waits for', () => {
  test.each([
    ['one that finishes', () => Promise.resolve(), 0],
    ['one that fails', () => Promise.reject(new Error('down')), 0],
    ['one that never ends', () => new Promise<void>(() => {}), 1_000]
  ])('%s: the sign-out goes on (after at most the bound)', async (_, hook, waitsMs) => {
    vi.useFakeTimers();
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const unregister = registerBeforeLeaving(hook);
    let done = false;
    void runBeforeLeaving(1_000).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(0);
    expect(done).toBe(waitsMs === 0);
    await vi.advanceTimersByTimeAsync(waitsMs);
    expect(done).toBe(true);
    unregister();
  });

  test('an unregistered step is not run', async () => {
    const hook = vi.fn(async () => {});
    registerBeforeLeaving(hook)();
    await runBeforeLeaving();
    expect(hook).not.toHaveBeenCalled();
  });

  test.each([
    // [when the held work begins, how long it takes, how long the sign-out then waits]
    ['before the sign-out', 0, 3_000, 3_000],
    ['while a step runs (a page left meanwhile hands its work over)', 500, 3_000, 3_500],
    ['never ending', 0, Infinity, 10_000]
  ])('work that goes on after its page was left, begun %s, holds the sign-out (within the bound)', async (_, beginsAt, takes, waits) => {
    vi.useFakeTimers();
    const work = () =>
      holdLeaving(new Promise<void>((resolve) => Number.isFinite(takes) && setTimeout(resolve, takes)));
    if (beginsAt === 0) work();
    const unregister = registerBeforeLeaving(
      () => new Promise<void>((resolve) => setTimeout(() => (beginsAt > 0 && work(), resolve()), beginsAt))
    );
    let doneAt: number | null = null;
    const start = Date.now();
    void runBeforeLeaving(10_000).then(() => (doneAt = Date.now() - start));
    await vi.advanceTimersByTimeAsync(20_000);
    expect(doneAt).toBe(waits);
    unregister();
  });
});
