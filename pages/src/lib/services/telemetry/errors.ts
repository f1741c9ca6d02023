// Pure parts of the telemetry service: error normalisation, the
// de-duplication window and the analytics person's properties.

export interface NormalizedError {
  errorName: string;
  errorMessage?: string;
  errorStack?: string;
}

export const UNKNOWN_ERROR = 'unknown_error';
export const ERROR_DEDUP_WINDOW_MS = 3000;

function isErrorObject(value: unknown): value is Error {
  return value instanceof Error;
}

/** Turns any thrown or rejected value into a name, a message and a stack. */
export function normalizeError(value: unknown): NormalizedError {
  if (isErrorObject(value)) {
    const out: NormalizedError = {
      errorName: value.name || 'Error',
      errorMessage: value.message || UNKNOWN_ERROR
    };
    if (value.stack !== undefined) out.errorStack = value.stack;
    return out;
  }
  if (typeof value === 'string') return { errorName: 'Error', errorMessage: value };
  if (value === undefined) return { errorName: 'Error' };
  let text: string | undefined;
  try {
    text = JSON.stringify(value);
  } catch {
    text = undefined;
  }
  return { errorName: 'Error', errorMessage: text ?? UNKNOWN_ERROR };
}

/** The error object handed to the analytics client's exception capture. */
export function errorForCapture(value: unknown, normalized: NormalizedError): Error {
  return isErrorObject(value) ? value : new Error(normalized.errorMessage);
}

export function errorFingerprint(tag: string, source: string, error: NormalizedError): string {
  return `${tag}:${source}:${error.errorName}:${error.errorMessage}`;
}

/**
 * Remembers when each fingerprint was last seen. Every occurrence, reported or
 * not, restarts its window, so an error repeating faster than the window is
 * reported once until it pauses for a whole window.
 */
export class ErrorDeduplicator {
  readonly lastSeen = new Map<string, number>();

  constructor(private readonly windowMs = ERROR_DEDUP_WINDOW_MS) {}

  /** True when an error with this fingerprint seen at `nowMs` should be reported. */
  shouldReport(fingerprint: string, nowMs: number): boolean {
    const previous = this.lastSeen.get(fingerprint);
    this.lastSeen.set(fingerprint, nowMs);
    return previous === undefined || nowMs - previous >= this.windowMs;
  }
}

export interface TelemetryUser {
  id: string;
  username: string;
  name?: string;
  email?: string;
}

export interface PersonProperties {
  email: string;
  name: string;
  username: string;
  userId: string;
  is_internal_user: boolean;
}

const EMAIL_FORM = /^[^\s@]+@[^\s@]+\.[^\s@]+$/;

export function personProperties(user: TelemetryUser, internalUser: boolean): PersonProperties {
  const email = user.email !== undefined && EMAIL_FORM.test(user.email) ? user.email : user.username;
  const name = [user.name, user.username, user.id].find((v) => v !== undefined && v !== '') ?? '';
  return { email, name, username: user.username, userId: user.id, is_internal_user: internalUser };
}
