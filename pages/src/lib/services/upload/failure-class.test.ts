// Every source of a failed store request against every code its SDK can answer: only the object
// store's own answer about the request is ever malformed.
import { describe, expect, it } from 'vitest';
import { classifyFailure, credentialsFailure, type FailureKind } from './failure-class';
import { s3PutObject } from './storage';

/** An error the way the SDKs build a service's answer. */
const answer = (status: number, name: string) =>
  Object.assign(new Error(name), { name, $fault: status >= 500 ? 'server' : 'client', $metadata: { httpStatusCode: status } });

type Row = [status: number, code: string, kind: FailureKind];

// The object store's answers (S3 error codes with their statuses).
const STORE: Row[] = [
  [400, 'InvalidArgument', 'malformed'],
  [400, 'InvalidRequest', 'malformed'],
  [400, 'MalformedXML', 'malformed'],
  [400, 'InvalidURI', 'malformed'],
  [400, 'InvalidBucketName', 'malformed'],
  [400, 'KeyTooLongError', 'malformed'],
  [400, 'MetadataTooLarge', 'malformed'],
  [400, 'EntityTooLarge', 'malformed'],
  [400, 'EntityTooSmall', 'malformed'],
  [411, 'MissingContentLength', 'malformed'],
  [400, 'UnexpectedContent', 'malformed'],
  [400, 'ExpiredToken', 'credentials'],
  [400, 'TokenRefreshRequired', 'credentials'],
  [400, 'InvalidToken', 'credentials'],
  [403, 'AccessDenied', 'credentials'],
  [403, 'InvalidAccessKeyId', 'credentials'],
  [403, 'SignatureDoesNotMatch', 'credentials'],
  [403, 'InvalidSecurity', 'credentials'],
  [403, 'AccountProblem', 'credentials'],
  [403, 'RequestTimeTooSkewed', 'credentials'],
  [403, 'SomethingNew', 'credentials'],
  [400, 'RequestTimeout', 'transient'],
  [400, 'IncompleteBody', 'transient'],
  [400, 'BadDigest', 'transient'],
  [400, 'InvalidDigest', 'transient'],
  [400, 'InvalidPart', 'transient'],
  [400, 'InvalidPartOrder', 'transient'],
  [400, 'SomethingNew', 'transient'],
  [404, 'NoSuchUpload', 'transient'],
  [404, 'NoSuchBucket', 'transient'],
  [409, 'OperationAborted', 'transient'],
  [500, 'InternalError', 'transient'],
  [501, 'NotImplemented', 'transient'],
  [503, 'SlowDown', 'throttled'],
  [503, 'ServiceUnavailable', 'throttled'],
  [429, 'TooManyRequests', 'throttled']
];

// The identity pool's answers (GetId, GetCredentialsForIdentity): every refusal renews the session.
const IDENTITY_POOL: Row[] = [
  [400, 'NotAuthorizedException', 'credentials'],
  [400, 'ResourceNotFoundException', 'credentials'],
  [400, 'InvalidParameterException', 'credentials'],
  [400, 'ResourceConflictException', 'credentials'],
  [400, 'ExternalServiceException', 'credentials'],
  [400, 'InvalidIdentityPoolConfigurationException', 'credentials'],
  [500, 'InternalErrorException', 'credentials'],
  [400, 'TooManyRequestsException', 'throttled'],
  [400, 'LimitExceededException', 'throttled'],
  [400, 'SomethingNew', 'credentials']
];

// The user pool's answers (the session's renewal with its refresh token).
const USER_POOL: Row[] = [
  [400, 'NotAuthorizedException', 'credentials'],
  [400, 'UserNotFoundException', 'credentials'],
  [400, 'UserNotConfirmedException', 'credentials'],
  [400, 'PasswordResetRequiredException', 'credentials'],
  [400, 'InvalidParameterException', 'credentials'],
  [400, 'ResourceNotFoundException', 'credentials'],
  [400, 'InvalidUserPoolConfigurationException', 'credentials'],
  [400, 'InvalidLambdaResponseException', 'credentials'],
  [400, 'UnexpectedLambdaException', 'credentials'],
  [400, 'UserLambdaValidationException', 'credentials'],
  [403, 'ForbiddenException', 'credentials'],
  [500, 'InternalErrorException', 'credentials'],
  [400, 'TooManyRequestsException', 'throttled'],
  [400, 'SomethingNew', 'credentials']
];

// Failures without an answer: of the connection (transient wherever they happen), or anything
// else (transient from the store, a failure of the credentials on the credentials side).
const UNANSWERED: [string, unknown, FailureKind, FailureKind][] = [
  ['a network failure', Object.assign(new Error('Network request failed'), { name: 'NetworkingError' }), 'transient', 'transient'],
  ['a refused fetch', new TypeError('Failed to fetch'), 'transient', 'transient'],
  ['an aborted request', Object.assign(new Error('Request aborted'), { name: 'AbortError' }), 'transient', 'transient'],
  ['a stalled attempt', Object.assign(new Error('upload_attempt_timed_out'), { name: 'AttemptTimeout' }), 'transient', 'transient'],
  ['a handler time-out', Object.assign(new Error('timed out'), { name: 'TimeoutError' }), 'transient', 'transient'],
  ['no signed-in user', new Error('no storage credentials: nobody is signed in'), 'transient', 'credentials'],
  ['a thrown text', 'boom', 'transient', 'credentials']
];

describe('classifyFailure', () => {
  it.each(STORE)('the object store answering %i %s: %s', (status, code, kind) => {
    expect(classifyFailure(answer(status, code))).toBe(kind);
  });

  it.each([
    ...IDENTITY_POOL.map((r) => ['identity pool', ...r] as const),
    ...USER_POOL.map((r) => ['user pool', ...r] as const)
  ])('the %s answering %i %s: %s, never malformed', (_source, status, code, kind) => {
    // As met on the credentials side (the credential fetch, the identity lookup, the renewal).
    expect(classifyFailure(credentialsFailure(answer(status, code)))).toBe(kind);
    // Even unmarked, a credentials service's answer is no verdict on the request.
    expect(classifyFailure(answer(status, code))).not.toBe('malformed');
  });

  it.each(UNANSWERED)('%s: %s from the store, %s on the credentials side', (_name, error, fromStore, fromCredentials) => {
    expect(classifyFailure(error)).toBe(fromStore);
    expect(classifyFailure(credentialsFailure(error))).toBe(fromCredentials);
  });

  it('a credential fetch that fails inside the store call is a failure of the credentials', async () => {
    // The storage client fetches its credentials while it signs the request: nothing is sent.
    for (const [status, code, kind] of [...IDENTITY_POOL, ...USER_POOL]) {
      const put = s3PutObject({
        region: 'us-east-1',
        bucket: 'bucket',
        endpoint: 'http://127.0.0.1:9',
        credentials: async () => {
          throw answer(status, code);
        }
      });
      const failure = await put('a/b/c.webm', new Uint8Array(3)).then(
        () => null,
        (e: unknown) => e
      );
      expect(failure).toMatchObject({ name: code });
      expect(classifyFailure(failure)).toBe(kind);
    }
  });
});
