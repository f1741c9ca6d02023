// The object-storage side of the uploader: one managed upload of bucket, key and body
// through a fresh storage client, and the identity id that names the user's folder.
import { S3Client, type PutObjectCommandInput } from '@aws-sdk/client-s3';
import { Upload } from '@aws-sdk/lib-storage';
import type { AwsCredentialIdentity, AwsCredentialIdentityProvider } from '@aws-sdk/types';
import { settings } from '$lib/config/settings';

/** Stores one object; rejects when the store failed. An abort of `signal` ends the attempt. */
export type PutObject = (key: string, body: Uint8Array, signal?: AbortSignal) => Promise<void>;
/** The user's identity id, or "" while none is known; rejects when the credential fetch is refused. */
export type IdentityIdSource = () => Promise<string>;

export interface StorageTarget {
  region: string;
  bucket: string;
  /** Set only for the local stand-ins (path-style addressing). */
  endpoint?: string;
  credentials?: AwsCredentialIdentity | AwsCredentialIdentityProvider;
}

export interface ManagedUploadOptions {
  /** Bytes per part; the SDK's default (5 MiB) when absent. */
  partSize?: number;
  /** Parts in flight at once; the SDK's default (4) when absent. */
  queueSize?: number;
  /** Bytes sent so far of the total, as the SDK reports them. */
  onProgress?: (sent: number, total: number) => void;
  /** Aborts the upload (and a multipart upload's parts) when it fires. */
  signal?: AbortSignal;
}

/**
 * One managed upload through `client`: a single put when the body fits in one part, else a
 * multipart upload that is aborted when a part fails. Resolves when the object is stored.
 */
export async function managedUpload(
  client: S3Client,
  params: PutObjectCommandInput,
  { partSize, queueSize, onProgress, signal }: ManagedUploadOptions = {}
): Promise<void> {
  signal?.throwIfAborted();
  const upload = new Upload({
    client,
    params,
    ...(partSize !== undefined ? { partSize } : {}),
    ...(queueSize !== undefined ? { queueSize } : {})
  });
  if (onProgress) {
    upload.on('httpUploadProgress', ({ loaded, total }) => {
      if (loaded !== undefined && total !== undefined) onProgress(loaded, total);
    });
  }
  const abort = () => void upload.abort().catch(() => undefined);
  signal?.addEventListener('abort', abort, { once: true });
  try {
    await upload.done();
  } finally {
    signal?.removeEventListener('abort', abort);
  }
}

type RequestHandler = S3Client['config']['requestHandler'];
type Handle = (request: unknown, options?: { abortSignal?: AbortSignal }) => Promise<unknown>;

/** Time given to the request that abandons a multipart upload on the store. */
export const ABORT_UPLOAD_TIMEOUT_MS = 30000;

function isAbortMultipartUpload(request: unknown): boolean {
  const r = request as { method?: string; query?: Record<string, unknown> };
  return r?.method === 'DELETE' && r.query !== undefined && 'uploadId' in r.query;
}

/**
 * The managed upload does not hand an abort signal to its requests: the client's HTTP handler is
 * wrapped so that every request it sends ends when `signal` fires, and its connection is freed
 * (a hung request would otherwise hold one of the few connections the web view allows per host).
 * The request that abandons a multipart upload is sent after `signal` fired: it gets a signal and
 * a time limit of its own, so that it reaches the store.
 */
export function abortRequestsOn(client: S3Client, signal: AbortSignal): void {
  const inner = client.config.requestHandler as unknown as { handle: Handle };
  const wrapped = Object.create(inner) as { handle: Handle };
  wrapped.handle = async (request, options = {}) => {
    if (!isAbortMultipartUpload(request)) {
      return inner.handle(request, { ...options, abortSignal: options.abortSignal ?? signal });
    }
    const own = new AbortController();
    const timer = setTimeout(() => own.abort(), ABORT_UPLOAD_TIMEOUT_MS);
    try {
      return await inner.handle(request, { ...options, abortSignal: own.signal });
    } finally {
      clearTimeout(timer);
    }
  };
  client.config.requestHandler = wrapped as unknown as RequestHandler;
}

/** Stores objects with bucket, key and body only: no content type, no other attribute. */
export function s3PutObject(target: StorageTarget | (() => StorageTarget | Promise<StorageTarget>)): PutObject {
  return async (key, body, signal) => {
    const t = typeof target === 'function' ? await target() : target;
    const client = new S3Client({
      region: t.region,
      credentials: t.credentials,
      ...(t.endpoint ? { endpoint: t.endpoint, forcePathStyle: true } : {}),
      // The stand-in store does not read streamed checksum trailers; byte bodies need none.
      requestChecksumCalculation: 'WHEN_REQUIRED',
      responseChecksumValidation: 'WHEN_REQUIRED'
    });
    if (signal) abortRequestsOn(client, signal);
    try {
      await managedUpload(client, { Bucket: t.bucket, Key: key, Body: body }, { signal });
    } finally {
      client.destroy();
    }
  };
}

interface IdentityModule {
  IdentityCredentials: { refreshAndGetIdentityId(): Promise<string> };
  renewStorageCredentials(): Promise<void>;
  /** The SDK settings that the sign-in installs for every storage client. */
  awsGlobal: { region: string; credentialsProvider(): AwsCredentialIdentityProvider };
}

// The sign-in's identity module is loaded at the first upload, so that this module builds and
// tests on its own.
const identityModules = import.meta.glob<IdentityModule>('../auth/identity-credentials.ts');

async function identityModule(): Promise<IdentityModule> {
  const load = Object.values(identityModules)[0];
  if (!load) throw new Error('identity_credentials_unavailable');
  return load();
}

/** The identity id of the signed-in user, read afresh at every call. */
export const defaultIdentityId: IdentityIdSource = async () =>
  (await identityModule()).IdentityCredentials.refreshAndGetIdentityId();

/** New storage credentials for the signed-in user, after the store refused the ones in use. */
export const defaultRenewCredentials = async (): Promise<void> => (await identityModule()).renewStorageCredentials();

/** The bucket of the build settings, with the region and federated credentials that the sign-in installed. */
export const defaultPutObject: PutObject = s3PutObject(async () => {
  const { awsGlobal } = await identityModule();
  return {
    region: awsGlobal.region || settings.region,
    bucket: settings.applicantObjectsBucket,
    endpoint: settings.s3Endpoint,
    credentials: awsGlobal.credentialsProvider()
  };
});
