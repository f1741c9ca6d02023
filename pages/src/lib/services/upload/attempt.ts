// How one request to the object store is attempted and what a failure means. Every request to the
// store runs inside an attempt: a time limit and an abort signal that ends its connections, with
// everything the attempt has to wait for (the identity id, fresh credentials) inside that limit.
// A failed attempt is retried with growing waits; only a request the store calls malformed is
// given up.

export const ATTEMPT_TIMED_OUT = 'upload_attempt_timed_out';

/** Doubling waits up to a minute; the store is tried once a minute for as long as an outage lasts. */
export const RETRY_DELAYS_MS = [4000, 8000, 16000, 32000, 60000] as const;
/** Room for a 30-second camera chunk (a few MB) on a slow line. */
export const ATTEMPT_TIMEOUT_MS = 60000;

export class AttemptTimeout extends Error {
  constructor(ms: number) {
    super(`${ATTEMPT_TIMED_OUT} after ${ms} ms`);
    this.name = 'AttemptTimeout';
  }
}

/**
 * Runs `work` with an abort signal that fires after `timeoutMs`; the attempt then rejects with
 * `AttemptTimeout` at once, whatever `work` is waiting for. The signal also fires when `outer`
 * does (the attempt then rejects with the outer reason).
 */
export async function withAttemptTimeout<T>(
  timeoutMs: number,
  work: (signal: AbortSignal) => Promise<T>,
  outer?: AbortSignal
): Promise<T> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  let onOuterAbort: (() => void) | undefined;
  const ended = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      reject(new AttemptTimeout(timeoutMs));
      controller.abort();
    }, timeoutMs);
    if (outer) {
      onOuterAbort = () => {
        reject(outer.reason ?? new Error('aborted'));
        controller.abort();
      };
      if (outer.aborted) onOuterAbort();
      else outer.addEventListener('abort', onOuterAbort, { once: true });
    }
  });
  const run = Promise.resolve().then(() => work(controller.signal));
  run.catch(() => undefined);
  try {
    return await Promise.race([run, ended]);
  } finally {
    clearTimeout(timer);
    if (onOuterAbort) outer?.removeEventListener('abort', onOuterAbort);
  }
}

/** The wait before attempt number `tries + 1` (after `tries` failures); the last wait repeats. */
export function retryDelay(delays: readonly number[], tries: number): number {
  return delays[Math.min(Math.max(tries, 1) - 1, delays.length - 1)] ?? 0;
}

/** What a failed attempt means for the next one. */
export type FailureKind =
  /** Network failure, time-out, server error: try again later. */
  | 'transient'
  /** The store did not accept the credentials (expired, revoked): renew them, then try again. */
  | 'credentials'
  /** The store called the request itself malformed: trying it again cannot help. */
  | 'malformed';

/** Answers of status 400 that are about the credentials or the connection, not the request. */
const NOT_MALFORMED_400 = new Set(['ExpiredToken', 'TokenRefreshRequired', 'InvalidToken', 'RequestTimeout']);
const CREDENTIAL_CODES = new Set(['AccessDenied', 'ExpiredToken', 'TokenRefreshRequired', 'InvalidToken', 'InvalidAccessKeyId', 'SignatureDoesNotMatch']);

export function classifyFailure(e: unknown): FailureKind {
  if (!e || typeof e !== 'object') return 'transient';
  const err = e as { name?: unknown; Code?: unknown; $metadata?: { httpStatusCode?: unknown } };
  const code = typeof err.Code === 'string' ? err.Code : typeof err.name === 'string' ? err.name : '';
  const status = err.$metadata?.httpStatusCode;
  if (CREDENTIAL_CODES.has(code) || status === 403) return 'credentials';
  if (status === 400 && !NOT_MALFORMED_400.has(code)) return 'malformed';
  return 'transient';
}

export interface RetryPolicy {
  attemptTimeoutMs: number;
  retryDelaysMs: readonly number[];
  /** Fetches new credentials; run first in the attempt after the store refused the old ones. */
  renewCredentials(): Promise<void>;
  /** While the store fails, lets one request at a time probe it (store-probe.ts). */
  gate?: {
    turn(): Promise<void>;
    succeeded(): void;
    failed(kind: FailureKind): void;
  };
}

export type StoreOutcome = 'stored' | 'rejected';

/**
 * Attempts `store` until it succeeds, each attempt within the time limit, with the retry waits
 * in between; renews the credentials before the attempt after a refusal. Gives up only when the
 * store calls the request malformed ("rejected"). `onFailure` hears every failed attempt.
 */
export async function storeWithRetries(
  policy: RetryPolicy,
  store: (signal: AbortSignal) => Promise<void>,
  onFailure: (error: unknown, kind: FailureKind, tries: number) => void = () => {}
): Promise<StoreOutcome> {
  let renew = false;
  for (let tries = 1; ; tries++) {
    await policy.gate?.turn();
    try {
      await withAttemptTimeout(policy.attemptTimeoutMs, async (signal) => {
        if (renew) await policy.renewCredentials();
        signal.throwIfAborted();
        await store(signal);
      });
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
