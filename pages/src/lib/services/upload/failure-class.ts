// What a failed request to the store means for the next attempt. Two sources can fail a store
// request: the object store itself, answering about the object, and everything that gets the
// credentials to sign it (the user pool's session, the identity pool's identity and credentials,
// the credential fetch inside the storage client). Only the store's own answer, from a short list
// of codes about the request itself, can make a request malformed; a refusal of the credentials
// side is always renewed and tried again, however its service words it (the identity pool
// answers an expired ID token with HTTP 400).

export type FailureKind =
  /** Network failure, time-out, server error: try again later. */
  | 'transient'
  /** The service asked for fewer requests: try again after a longer wait. */
  | 'throttled'
  /** The credentials were refused or could not be had: renew the session, then try again. */
  | 'credentials'
  /** The store called the request itself malformed: trying it again cannot help. */
  | 'malformed';

/** The store's answers about the request itself; the same bytes under the same key can never be stored. */
export const STORE_MALFORMED_CODES: ReadonlySet<string> = new Set([
  'InvalidArgument',
  'InvalidRequest',
  'MalformedXML',
  'InvalidURI',
  'InvalidBucketName',
  'KeyTooLongError',
  'MetadataTooLarge',
  'EntityTooLarge',
  'EntityTooSmall',
  'MissingContentLength',
  'UnexpectedContent'
]);

/** The store's refusals of the credentials that signed the request. */
export const STORE_CREDENTIAL_CODES: ReadonlySet<string> = new Set([
  'AccessDenied',
  'ExpiredToken',
  'TokenRefreshRequired',
  'InvalidToken',
  'InvalidAccessKeyId',
  'InvalidSecurity',
  'SignatureDoesNotMatch',
  'AccountProblem'
]);

/** Answers, of any service, that ask the client to slow down. */
export const THROTTLING_CODES: ReadonlySet<string> = new Set([
  'SlowDown',
  'ServiceUnavailable',
  'Throttling',
  'ThrottlingException',
  'TooManyRequestsException',
  'LimitExceededException',
  'RequestLimitExceeded'
]);
const THROTTLING_STATUSES: ReadonlySet<number> = new Set([429, 503]);

/** The codes of the user pool's and the identity pool's refusals (each SDK's exception names). */
export const CREDENTIAL_SERVICE_CODES: ReadonlySet<string> = new Set([
  'NotAuthorizedException',
  'ResourceNotFoundException',
  'InvalidParameterException',
  'ResourceConflictException',
  'ExternalServiceException',
  'InternalErrorException',
  'InvalidIdentityPoolConfigurationException',
  'UserNotFoundException',
  'UserNotConfirmedException',
  'PasswordResetRequiredException',
  'InvalidUserPoolConfigurationException',
  'InvalidLambdaResponseException',
  'UnexpectedLambdaException',
  'UserLambdaValidationException',
  'ForbiddenException',
  'CredentialsProviderError'
]);

/** Failures of the connection rather than an answer: nothing was refused. */
const CONNECTION_FAILURES: ReadonlySet<string> = new Set([
  'NetworkingError',
  'TimeoutError',
  'AbortError',
  'AttemptTimeout',
  'TypeError'
]);

const CREDENTIALS_SOURCE = Symbol('credentials-failure');

/**
 * Marks `error` as a failure of the credentials side (user pool, identity pool, credential
 * fetch): whatever it says, it never makes the request malformed. Answers the marked error.
 */
export function credentialsFailure(error: unknown): Error {
  const e = error instanceof Error ? error : new Error(String(error));
  Object.defineProperty(e, CREDENTIALS_SOURCE, { value: true, enumerable: false });
  return e;
}

export function isCredentialsFailure(error: unknown): boolean {
  return typeof error === 'object' && error !== null && CREDENTIALS_SOURCE in error;
}

/** Runs `work`; whatever it rejects with is a failure of the credentials side. */
export async function fromCredentials<T>(work: () => Promise<T>): Promise<T> {
  try {
    return await work();
  } catch (e) {
    throw credentialsFailure(e);
  }
}

function describe(e: unknown): { code: string; status: number | undefined } {
  if (!e || typeof e !== 'object') return { code: '', status: undefined };
  const err = e as { name?: unknown; Code?: unknown; $metadata?: { httpStatusCode?: unknown } };
  const code = typeof err.Code === 'string' ? err.Code : typeof err.name === 'string' ? err.name : '';
  const status = typeof err.$metadata?.httpStatusCode === 'number' ? err.$metadata.httpStatusCode : undefined;
  return { code, status };
}

export function classifyFailure(e: unknown): FailureKind {
  const { code, status } = describe(e);
  if (THROTTLING_CODES.has(code) || (status !== undefined && THROTTLING_STATUSES.has(status))) return 'throttled';
  if (CONNECTION_FAILURES.has(code)) return 'transient';
  if (isCredentialsFailure(e)) return 'credentials';
  if (STORE_CREDENTIAL_CODES.has(code) || status === 403) return 'credentials';
  // A credentials-side answer that reached here unmarked is still no verdict on the request.
  if (CREDENTIAL_SERVICE_CODES.has(code)) return 'credentials';
  if (STORE_MALFORMED_CODES.has(code) && (status === undefined || status === 400 || status === 411)) return 'malformed';
  return 'transient';
}
