import { afterEach, describe, expect, test, vi } from 'vitest';
import { registerBeforeLeaving, runBeforeLeaving } from './before-leaving';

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
});
