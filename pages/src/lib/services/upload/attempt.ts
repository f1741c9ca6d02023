// How one request to the object store is attempted and what a failure means. Every transfer to
// the store waits for its turn on the line (transfer-scheduler.ts), then runs as an attempt: an
// abort signal that ends its connections, fired when the attempt makes no progress for the stall
// limit (no byte accepted, no part stored, no answer), with everything the attempt has to wait
// for (the identity id, fresh credentials) inside that limit. A slow line is no failure: an
// attempt lasts as long as its bytes keep going. A failed attempt is retried with growing waits;
// only a request the store calls malformed is given up (failure-class.ts).
import { classifyFailure, fromCredentials, type FailureKind } from './failure-class';
import { linkTransfers, type TransferScheduler, type TransferTicket } from './transfer-scheduler';

export { classifyFailure, type FailureKind };

export const ATTEMPT_TIMED_OUT = 'upload_attempt_timed_out';

/** Doubling waits up to a minute; the store is tried once a minute for as long as an outage lasts. */
export const RETRY_DELAYS_MS = [4000, 8000, 16000, 32000, 60000] as const;
/** An attempt that makes no progress for this long has stalled: its connection is given up. */
export const STALL_LIMIT_MS = 30000;

export class AttemptTimeout extends Error {
  constructor(ms: number) {
    super(`${ATTEMPT_TIMED_OUT}: no progress for ${ms} ms`);
    this.name = 'AttemptTimeout';
  }
}

/**
 * Tells the attempt that it made progress: its stall limit starts again, `extraMs` longer this
 * once (the bytes handed over may still sit in the network's buffers, on their way out).
 */
export type Progressed = (extraMs?: number) => void;

/**
 * Runs `work` with an abort signal that fires once `work` has made no progress (reported through
 * `progressed`) for `stallMs`; the attempt then rejects with `AttemptTimeout` at once, whatever
 * `work` is waiting for. The signal also fires when `outer` does (the attempt then rejects with
 * the outer reason). Without progress reports this is a plain time limit.
 */
export async function withProgressLimit<T>(
  stallMs: number,
  work: (signal: AbortSignal, progressed: Progressed) => Promise<T>,
  outer?: AbortSignal
): Promise<T> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  let onOuterAbort: (() => void) | undefined;
  let arm: (ms: number) => void = () => {};
  const ended = new Promise<never>((_, reject) => {
    arm = (ms) => {
      clearTimeout(timer);
      timer = setTimeout(() => {
        reject(new AttemptTimeout(stallMs));
        controller.abort();
      }, ms);
    };
    arm(stallMs);
    if (outer) {
      onOuterAbort = () => {
        reject(outer.reason ?? new Error('aborted'));
        controller.abort();
      };
      if (outer.aborted) onOuterAbort();
      else outer.addEventListener('abort', onOuterAbort, { once: true });
    }
  });
  const progressed: Progressed = (extraMs = 0) => {
    if (!controller.signal.aborted) arm(stallMs + Math.max(0, extraMs));
  };
  const run = Promise.resolve().then(() => work(controller.signal, progressed));
  run.catch(() => undefined);
  try {
    return await Promise.race([run, ended]);
  } finally {
    clearTimeout(timer);
    if (onOuterAbort) outer?.removeEventListener('abort', onOuterAbort);
  }
}

/** `work` within a fixed time limit: a request whose progress is not followed. */
export function withAttemptTimeout<T>(
  timeoutMs: number,
  work: (signal: AbortSignal) => Promise<T>,
  outer?: AbortSignal
): Promise<T> {
  return withProgressLimit(timeoutMs, (signal) => work(signal), outer);
}

export interface TransferOptions {
  ticket: TransferTicket;
  stallLimitMs: number;
  /** The line's scheduler; the program's one line when absent. */
  scheduler?: TransferScheduler;
  /** Ends the attempt (or its wait for a turn) at once. */
  signal?: AbortSignal;
}

/**
 * One attempt at a transfer: waits for its turn on the line (no limit: the wait is no stall),
 * then runs `work` under the stall limit. The turn is held until `work` has ended and its
 * requests were aborted.
 */
export function attemptTransfer<T>(
  { ticket, stallLimitMs, scheduler = linkTransfers, signal }: TransferOptions,
  work: (signal: AbortSignal, progressed: Progressed) => Promise<T>
): Promise<T> {
  return scheduler.run(ticket, () => withProgressLimit(stallLimitMs, work, signal), signal);
}

/** The wait before attempt number `tries + 1` (after `tries` failures); the last wait repeats. */
export function retryDelay(delays: readonly number[], tries: number): number {
  return delays[Math.min(Math.max(tries, 1) - 1, delays.length - 1)] ?? 0;
}

export interface RetryPolicy {
  /** An attempt without progress for this long has stalled. */
  stallLimitMs: number;
  retryDelaysMs: readonly number[];
  /** Renews the session and its storage credentials; run first in the attempt after a refusal. */
  renewCredentials(): Promise<void>;
  /** The line the transfers wait on; the program's one line when absent. */
  scheduler?: TransferScheduler;
  /** While the store fails, lets one request at a time probe it (store-probe.ts). */
  gate?: {
    turn(): Promise<void>;
    succeeded(): void;
    failed(kind: FailureKind): void;
    /** A request let through ended without asking the store. */
    passed?(): void;
  };
  /** False once the object is no longer to be sent (its applicant's session is over). */
  stillWanted?: () => boolean;
}

/** "stopped": no longer wanted before it was stored; it is left where it waits. */
export type StoreOutcome = 'stored' | 'rejected' | 'stopped';

/**
 * Attempts `store` until it succeeds, each attempt in its turn on the line and within the stall
 * limit, with the retry waits in between; renews the credentials (a failure there is one of the
 * credentials too) before the attempt after a refusal. Gives up only when the store calls the
 * request malformed ("rejected"), or ("stopped") once `stillWanted` says no before an attempt.
 * `onFailure` hears every failed attempt.
 */
export async function storeWithRetries(
  policy: RetryPolicy,
  ticket: TransferTicket,
  store: (signal: AbortSignal, progressed: Progressed) => Promise<void>,
  onFailure: (error: unknown, kind: FailureKind, tries: number) => void = () => {}
): Promise<StoreOutcome> {
  let renew = false;
  const wanted = policy.stillWanted ?? (() => true);
  for (let tries = 1; ; tries++) {
    if (!wanted()) return 'stopped';
    await policy.gate?.turn();
    if (!wanted()) {
      policy.gate?.passed?.();
      return 'stopped';
    }
    try {
      await attemptTransfer(
        { ticket, stallLimitMs: policy.stallLimitMs, scheduler: policy.scheduler },
        async (signal, progressed) => {
          if (renew) await fromCredentials(() => policy.renewCredentials());
          signal.throwIfAborted();
          await store(signal, progressed);
        }
      );
      policy.gate?.succeeded();
      return 'stored';
    } catch (e) {
      const kind = classifyFailure(e);
      policy.gate?.failed(kind);
      onFailure(e, kind, tries);
      if (kind === 'malformed') return 'rejected';
      renew = kind === 'credentials';
      await new Promise((resolve) => setTimeout(resolve, retryDelay(policy.retryDelaysMs, tries)));
    }
  }
}
