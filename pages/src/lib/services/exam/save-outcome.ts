// What a write to the back end (an answer, an end state) ended with. Only the
// reply `true` stores it; `false` or no value is the back end saying no. A
// request that timed out, whose connection broke or that failed in a server or
// gateway (500, 502, 504) may still arrive later: its outcome is unknown, and a newer write must follow it once it can no
// longer arrive. A GraphQL error or a 4xx answer (other than an expired token,
// a time-out or too many requests) is the back end refusing the write itself,
// which repeating it the same way will not change.
import { CombinedGraphQLErrors, ServerError } from '@apollo/client/errors';
import { RequestTimeoutError } from '$lib/services/net/timed-fetch';

/** A write the back end answered with something other than `true`. */
export class WriteRefusedError extends Error {
  override readonly name = 'WriteRefusedError';
  constructor(
    readonly operation: string,
    readonly reply: unknown
  ) {
    super(`${operation} was not stored: the back end answered ${JSON.stringify(reply ?? null)}`);
  }
}

/** Resolves when `reply` stores the write, rejects with `WriteRefusedError` otherwise. */
export function requireStored(operation: string, reply: unknown): void {
  if (reply !== true) throw new WriteRefusedError(operation, reply);
}

const RETRYABLE_CLIENT_STATUS = new Set([401, 408, 425, 429]);

/** The back end answered and refused the write itself. */
export function refusedByBackEnd(error: unknown): boolean {
  if (error instanceof WriteRefusedError) return true;
  if (CombinedGraphQLErrors.is(error)) return true;
  if (ServerError.is(error)) {
    return error.statusCode >= 400 && error.statusCode < 500 && !RETRYABLE_CLIENT_STATUS.has(error.statusCode);
  }
  return false;
}

/** Answers after which the write may have been made all the same: a failure while it ran, a gateway's. */
const UNKNOWN_OUTCOME_STATUS = new Set([500, 502, 504]);

/**
 * The request may or may not have reached the back end, and may still reach
 * it: a time-out, a broken connection, a server or gateway failure (500, 502,
 * 504). Anything the back end plainly answered (a refusal, a 4xx, a 503 "not
 * now") is not in doubt.
 */
export function outcomeUnknown(error: unknown): boolean {
  if (error instanceof RequestTimeoutError) return true;
  if (refusedByBackEnd(error)) return false;
  if (ServerError.is(error)) return UNKNOWN_OUTCOME_STATUS.has(error.statusCode);
  return true;
}
