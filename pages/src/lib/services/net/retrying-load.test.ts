import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { WakeEvents } from '$lib/services/auth/wake-events';
import { RetryingLoad, loadRetryWaitMs } from './retrying-load.svelte';

/** Wake-ups the test fires itself (the connection came back). */
function manualWake() {
  const runs = new Set<() => void>();
  const wake: WakeEvents = {
    subscribe(run) {
      runs.add(run);
      return () => runs.delete(run);
    }
  };
  return { wake, fire: () => [...runs].forEach((run) => run()), listening: () => runs.size > 0 };
}

/** A service that is down until `up` is set; every attempt is recorded. */
function service() {
  const s = { up: false, attempts: 0, answer: 'list' };
  const attempt = async () => {
    s.attempts += 1;
    if (!s.up) throw new TypeError('Failed to fetch');
    return `${s.answer} ${s.attempts}`;
  };
  return { s, attempt };
}

const quiet = { error: () => {} };

describe('RetryingLoad', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('waits longer after each failure, from 2 s up to 30 s', () => {
    expect([1, 2, 3, 4, 5, 6, 10].map(loadRetryWaitMs)).toEqual([2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  it('says a first load failed, tries again by itself, and shows the content once the service answers', async () => {
    const { s, attempt } = service();
    const { wake, listening } = manualWake();
    const shown: string[] = [];
    const load = new RetryingLoad(attempt, (v) => shown.push(v), { wake, log: quiet });
    expect(load.pending).toBe(true);

    await load.load();
    expect(load.failure('No se pudo', 'x-load-error')).toMatchObject({
      title: 'No se pudo',
      testid: 'x-load-error',
      retrying: false
    });
    expect(load.pending).toBe(false);
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.attempts).toBe(2);
    // The second wait is longer: nothing more after another 2 s.
    await vi.advanceTimersByTimeAsync(2000);
    expect(s.attempts).toBe(2);

    s.up = true;
    await vi.advanceTimersByTimeAsync(2000);
    expect(shown).toEqual(['list 3']);
    expect(load.loaded).toBe(true);
    expect(load.failure('No se pudo', 'x-load-error')).toBeNull();
    expect(listening()).toBe(false);
    await vi.advanceTimersByTimeAsync(120_000);
    expect(s.attempts).toBe(3);
  });

  it('tries again at once when the connection returns, and on a retry press', async () => {
    const { s, attempt } = service();
    const { wake, fire } = manualWake();
    const shown: string[] = [];
    const load = new RetryingLoad(attempt, (v) => shown.push(v), { wake, log: quiet });
    await load.load();
    fire();
    await vi.advanceTimersByTimeAsync(0);
    expect(s.attempts).toBe(2);
    expect(load.failed).toBe(true);

    s.up = true;
    load.failure('t', 'id')?.onRetry();
    await vi.advanceTimersByTimeAsync(0);
    expect(shown).toEqual(['list 3']);
    // The timer of the failure before was dropped.
    await vi.advanceTimersByTimeAsync(60_000);
    expect(s.attempts).toBe(3);
  });

  it('runs one attempt at a time: a press while one runs waits for it', async () => {
    let release: (v: string) => void = () => {};
    let attempts = 0;
    const load = new RetryingLoad(
      () => {
        attempts += 1;
        return new Promise<string>((resolve) => (release = resolve));
      },
      () => {},
      { wake: manualWake().wake, log: quiet }
    );
    const first = load.load();
    const second = load.load();
    expect(load.running).toBe(true);
    expect(attempts).toBe(1);
    release('x');
    await Promise.all([first, second]);
    expect(load.running).toBe(false);
  });

  it('keeps what was loaded when a later refresh fails, and reports the refresh as failed', async () => {
    const { s, attempt } = service();
    s.up = true;
    const shown: string[] = [];
    const load = new RetryingLoad(attempt, (v) => shown.push(v), { wake: manualWake().wake, log: quiet });
    await load.load();
    s.up = false;
    await load.load();
    expect(shown).toEqual(['list 1']);
    expect([load.loaded, load.failed]).toEqual([true, true]);
    expect(load.failure('t', 'id')).toBeNull();
    s.up = true;
    await vi.advanceTimersByTimeAsync(2000);
    expect(shown).toEqual(['list 1', 'list 3']);
    expect(load.failed).toBe(false);
  });

  it('applies nothing and tries nothing more once the page is left', async () => {
    const { s, attempt } = service();
    const { wake, fire, listening } = manualWake();
    const shown: string[] = [];
    const load = new RetryingLoad(attempt, (v) => shown.push(v), { wake, log: quiet });
    await load.load();
    load.dispose();
    expect(listening()).toBe(false);
    s.up = true;
    fire();
    await vi.advanceTimersByTimeAsync(120_000);
    await load.load();
    expect(s.attempts).toBe(1);

    // An answer on its way when the page is left is dropped.
    let release: (v: string) => void = () => {};
    const late = new RetryingLoad(
      () => new Promise<string>((resolve) => (release = resolve)),
      (v) => shown.push(v),
      { wake, log: quiet }
    );
    const running = late.load();
    late.dispose();
    release('late');
    await running;
    expect(shown).toEqual([]);
    expect(late.loaded).toBe(false);
  });
});
