// A page's data load that does not give up: a failed attempt is shown as such
// (the page offers a retry) and is tried again by itself, after waits that grow
// from 2 s to at most 30 s, and at once when the connection returns or the
// window wakes up. Only one attempt runs at a time; nothing is applied or
// tried again once the page is left.
import { pageWakeEvents, type WakeEvents } from '$lib/services/auth/wake-events';

const FIRST_WAIT_MS = 2_000;
const LONGEST_WAIT_MS = 30_000;

/** The wait before the next attempt after `failures` failed attempts in a row. */
export function loadRetryWaitMs(failures: number): number {
  return Math.min(LONGEST_WAIT_MS, FIRST_WAIT_MS * 2 ** Math.max(0, failures - 1));
}

/** What a page shows while its content could not be loaded (see LoadError). */
export interface LoadFailure {
  title: string;
  testid: string;
  /** An attempt is running. */
  retrying: boolean;
  onRetry: () => void;
}

export interface RetryingLoadOptions {
  /** When the connection may be back (the window's online and wake-up events by default). */
  wake?: WakeEvents;
  log?: Pick<Console, 'error'>;
  /** What the console line of a failure starts with. */
  what?: string;
}

export class RetryingLoad<T> {
  /** An attempt is running. */
  running = $state(false);
  /** Some attempt has succeeded: the page has its content. */
  loaded = $state(false);
  /** The last attempt that ended failed (a later one is due). */
  failed = $state(false);

  #failures = 0;
  #timer: ReturnType<typeof setTimeout> | null = null;
  #current: Promise<void> | null = null;
  #stopWake: (() => void) | null = null;
  #disposed = false;
  readonly #attempt: () => Promise<T>;
  readonly #apply: (value: T) => void;
  readonly #options: RetryingLoadOptions;

  /** `attempt` fetches; `apply` takes the answer of an attempt that succeeded while the page is shown. */
  constructor(attempt: () => Promise<T>, apply: (value: T) => void, options: RetryingLoadOptions = {}) {
    this.#attempt = attempt;
    this.#apply = apply;
    this.#options = options;
  }

  /** True while there is nothing to show yet and no failure to report. */
  get pending(): boolean {
    return !this.loaded && !this.failed;
  }

  /**
   * The failure to show, with the page's `title` and test id, while nothing
   * has been loaded and the last attempt failed; null otherwise.
   */
  failure(title: string, testid: string): LoadFailure | null {
    if (this.loaded || !this.failed) return null;
    return { title, testid, retrying: this.running, onRetry: () => void this.load() };
  }

  /** Runs an attempt now (the first, a retry or a refresh); while one runs, waits for that one. */
  load(): Promise<void> {
    if (this.#disposed) return Promise.resolve();
    if (this.#current) return this.#current;
    this.#clearTimer();
    this.#current = this.#run().finally(() => (this.#current = null));
    return this.#current;
  }

  /** Stops every later attempt; an answer still on its way is dropped. */
  dispose(): void {
    this.#disposed = true;
    this.#clearTimer();
    this.#stopWake?.();
    this.#stopWake = null;
  }

  async #run(): Promise<void> {
    this.running = true;
    try {
      let value: T;
      try {
        value = await this.#attempt();
      } catch (error) {
        if (this.#disposed) return;
        (this.#options.log ?? console).error(`${this.#options.what ?? 'Loading failed'}:`, error);
        this.#failures += 1;
        this.failed = true;
        this.#retryLater();
        return;
      }
      if (this.#disposed) return;
      this.#failures = 0;
      this.#stopWake?.();
      this.#stopWake = null;
      this.#apply(value);
      this.loaded = true;
      this.failed = false;
    } finally {
      this.running = false;
    }
  }

  #retryLater(): void {
    const wait = loadRetryWaitMs(this.#failures);
    this.#timer = setTimeout(() => {
      this.#timer = null;
      void this.load();
    }, wait);
    this.#stopWake ??= (this.#options.wake ?? pageWakeEvents).subscribe(() => {
      if (this.failed && !this.#current) void this.load();
    });
  }

  #clearTimer(): void {
    if (this.#timer !== null) clearTimeout(this.#timer);
    this.#timer = null;
  }
}
