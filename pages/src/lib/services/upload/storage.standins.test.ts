// The managed upload against the local object store, with the identity pool's
// credentials: a body of two parts goes up as a multipart upload and reports its
// progress per part; a small body goes up in one request.
import { CognitoIdentityClient, GetCredentialsForIdentityCommand, GetIdCommand } from '@aws-sdk/client-cognito-identity';
import { GetObjectCommand, HeadObjectCommand, S3Client } from '@aws-sdk/client-s3';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { standinsHelpers } from '$lib/services/graphql/test-standins';
import { managedUpload, s3PutObject } from './storage';

const { READY, signIn, startForTest, s3Fault, clearS3Fault } = await standinsHelpers();

interface Endpoints {
  region: string;
  userPool: { providerName: string };
  identityPool: { id: string; endpoint: string };
  s3: { endpoint: string; bucket: string };
}

let s: { endpoints: Endpoints; close(): Promise<void>; s3Front: { sockets: Set<unknown> } };
let identityId: string;
let credentials: { accessKeyId: string; secretAccessKey: string; sessionToken?: string };

beforeAll(async () => {
  s = await startForTest();
  const tokens = await signIn(s.endpoints, READY);
  const cognito = new CognitoIdentityClient({ region: s.endpoints.region, endpoint: s.endpoints.identityPool.endpoint });
  const logins = { [s.endpoints.userPool.providerName]: tokens.IdToken };
  identityId = (await cognito.send(new GetIdCommand({ IdentityPoolId: s.endpoints.identityPool.id, Logins: logins })))
    .IdentityId!;
  const c = (await cognito.send(new GetCredentialsForIdentityCommand({ IdentityId: identityId, Logins: logins })))
    .Credentials!;
  credentials = { accessKeyId: c.AccessKeyId!, secretAccessKey: c.SecretKey!, sessionToken: c.SessionToken };
}, 30000);

afterAll(async () => {
  await s?.close();
});

function client(): S3Client {
  return new S3Client({
    region: s.endpoints.region,
    credentials,
    endpoint: s.endpoints.s3.endpoint,
    forcePathStyle: true,
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED'
  });
}

describe('managed upload with the stand-ins', () => {
  it('stores a two-part body as a multipart upload and reports progress per part', async () => {
    const MiB = 1024 * 1024;
    const body = new Uint8Array(5 * MiB + 123).map((_, i) => i % 251);
    const key = `1/10/${identityId}/files/multipart-check.pdf`;
    const reports: [number, number][] = [];
    const c = client();
    await managedUpload(
      c,
      { Bucket: s.endpoints.s3.bucket, Key: key, ContentType: 'application/pdf', Body: body },
      { partSize: 5 * MiB, queueSize: 1, onProgress: (sent, total) => reports.push([sent, total]) }
    );
    expect(reports.length).toBeGreaterThanOrEqual(2);
    expect(reports.every(([, total]) => total === body.byteLength)).toBe(true);
    expect(reports.map(([sent]) => sent)).toEqual([...reports.map(([sent]) => sent)].sort((a, b) => a - b));
    expect(reports.at(-1)).toEqual([body.byteLength, body.byteLength]);
    const head = await c.send(new HeadObjectCommand({ Bucket: s.endpoints.s3.bucket, Key: key }));
    expect([head.ContentLength, head.ContentType]).toEqual([body.byteLength, 'application/pdf']);
    c.destroy();
  }, 30000);

  it('stores a small body with bucket, key and body only', async () => {
    const key = `1/10/${identityId}/webcam/small-check.webm`;
    await s3PutObject({
      region: s.endpoints.region,
      bucket: s.endpoints.s3.bucket,
      endpoint: s.endpoints.s3.endpoint,
      credentials
    })(key, new Uint8Array([1, 2, 3, 4]));
    const c = client();
    const got = await c.send(new GetObjectCommand({ Bucket: s.endpoints.s3.bucket, Key: key }));
    expect(Array.from(await got.Body!.transformToByteArray())).toEqual([1, 2, 3, 4]);
    c.destroy();
  });

  it('an aborted put against a store that never answers ends, and frees its connections', async () => {
    const put = s3PutObject({ region: s.endpoints.region, bucket: s.endpoints.s3.bucket, endpoint: s.endpoints.s3.endpoint, credentials });
    await s3Fault(s.endpoints, 'stall', 30);
    try {
      const controller = new AbortController();
      const attempt = put(`${identityId}/stalled.bin`, new Uint8Array(64), controller.signal);
      await new Promise((r) => setTimeout(r, 500));
      expect(s.s3Front.sockets.size).toBeGreaterThan(0);
      controller.abort();
      await expect(attempt).rejects.toThrow();
      // The hung connection is closed from the client's side, not left waiting for the store.
      for (let i = 0; i < 50 && s.s3Front.sockets.size > 0; i++) await new Promise((r) => setTimeout(r, 100));
      expect(s.s3Front.sockets.size).toBe(0);
    } finally {
      await clearS3Fault(s.endpoints);
    }
  }, 20000);
});
