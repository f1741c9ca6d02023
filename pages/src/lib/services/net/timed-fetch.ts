// No request without a time limit: a service that accepts a request and never
// answers must not hold the caller for ever. Every request of the sign-in,
// the renewals and the GraphQL client goes through these helpers.

/** How long a request may wait for its answer unless a setting says otherwise. */
export const DEFAULT_REQUEST_TIMEOUT_MS = 20_000;

/** The error a request ends with when its answer did not come in time. */
export class RequestTimeoutError extends Error {
  override readonly name = 'RequestTimeoutError';
  /** The user-pool library reports errors by `code`. */
  readonly code = 'RequestTimeout';
  constructor(
    readonly service: string,
    readonly timeoutMs: number
  ) {
    super(`${service} request timed out after ${timeoutMs / 1000} s without an answer`);
  }
}

/**
 * A signal that aborts after `timeoutMs` with a `RequestTimeoutError` (the
 * window's engine has no `AbortSignal.timeout`). `done` releases the timer
 * once the answer has arrived.
 */
export function timeoutSignal(service: string, timeoutMs: number): { signal: AbortSignal; done: () => void } {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new RequestTimeoutError(service, timeoutMs)), timeoutMs);
  return { signal: controller.signal, done: () => clearTimeout(timer) };
}

/**
 * `fetch` with a time limit on the whole exchange, answer body included: the
 * request rejects with `RequestTimeoutError` when it has not been answered in
 * `timeoutMs`. A caller's own signal still aborts it.
 */
export function timedFetch(service: string, timeoutMs: number, base: typeof fetch = (...a) => fetch(...a)): typeof fetch {
  return async (input, init = {}) => {
    const { signal, done } = timeoutSignal(service, timeoutMs);
    try {
      const response = await race(base(input, { ...init, signal: combined(signal, init.signal) }), signal);
      // The body is read here, within the same limit, and handed on whole.
      const body = await race(response.arrayBuffer(), signal);
      const bodiless = [101, 204, 205, 304].includes(response.status);
      return new Response(bodiless ? null : body, {
        status: response.status,
        statusText: response.statusText,
        headers: response.headers
      });
    } finally {
      done();
    }
  };
}

function combined(own: AbortSignal, caller: AbortSignal | null | undefined): AbortSignal {
  if (!caller) return own;
  const controller = new AbortController();
  const forward = (from: AbortSignal) => () => controller.abort(from.reason);
  if (own.aborted) controller.abort(own.reason);
  else if (caller.aborted) controller.abort(caller.reason);
  own.addEventListener('abort', forward(own), { once: true });
  caller.addEventListener('abort', forward(caller), { once: true });
  return controller.signal;
}

/** Rejects with the signal's reason as soon as it aborts, whatever `work` does. */
function race<T>(work: Promise<T>, signal: AbortSignal): Promise<T> {
  if (signal.aborted) return Promise.reject(signal.reason);
  return new Promise<T>((resolve, reject) => {
    const onAbort = () => reject(signal.reason);
    signal.addEventListener('abort', onAbort, { once: true });
    work.then(
      (value) => {
        signal.removeEventListener('abort', onAbort);
        resolve(value);
      },
      (error) => {
        signal.removeEventListener('abort', onAbort);
        reject(signal.aborted ? signal.reason : error);
      }
    );
  });
}
