// The object-storage side of the uploader: one object stored through a fresh storage client
// (a single put, or a multipart upload that resumes from its stored parts), and the identity id
// that names the user's folder.
import {
  AbortMultipartUploadCommand,
  CompleteMultipartUploadCommand,
  CreateMultipartUploadCommand,
  PutObjectCommand,
  S3Client,
  UploadPartCommand,
  type PutObjectCommandInput
} from '@aws-sdk/client-s3';
import { Upload } from '@aws-sdk/lib-storage';
import type { AwsCredentialIdentity, AwsCredentialIdentityProvider } from '@aws-sdk/types';
import { settings } from '$lib/config/settings';
import type { Progressed } from './attempt';
import { fromCredentials } from './failure-class';
import { XhrRequestHandler } from './xhr-request-handler';

/**
 * A multipart upload under way: its id on the store and the parts the store holds. Kept across
 * the attempts of one object, so that an attempt goes on from the parts already stored.
 */
export interface MultipartProgress {
  /** The key the upload was begun under. */
  key?: string;
  uploadId?: string;
  parts: { PartNumber: number; ETag: string }[];
}

export interface TransferHooks {
  /** Hears every sign of progress: bytes handed to the line, a part stored. */
  progressed?: Progressed;
  /** The object's multipart upload so far; filled in as parts are stored. */
  multipart?: MultipartProgress;
}

/** Stores one object; rejects when the store failed. An abort of `signal` ends the attempt and its requests. */
export type PutObject = (key: string, body: Uint8Array, signal?: AbortSignal, hooks?: TransferHooks) => Promise<void>;
/** Gives an object up on the store: abandons its multipart upload, when one was begun. */
export type AbandonUpload = (key: string, multipart: MultipartProgress) => Promise<void>;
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

/** The slowest uplink the uploads are made for (kbit/s): bytes handed over get this long to leave. */
export const SLOWEST_LINE_KBIT = 250;

/** Bytes per part of a multipart upload: the store's smallest part. Smaller objects go up in one put. */
export const PART_SIZE = 5 * 1024 * 1024;

type TargetSource = StorageTarget | (() => StorageTarget | Promise<StorageTarget>);

/**
 * A storage client for one attempt. Where the page has XMLHttpRequest its requests go through it:
 * an abort calls `xhr.abort()`, which ends the request in the engine and frees its connection, and
 * every chunk of bytes handed to the line is reported to `hooks.progressed`. Whatever fails while
 * the credentials are fetched is marked as a failure of the credentials, never of the request.
 */
function attemptClient(t: StorageTarget, signal: AbortSignal | undefined, hooks: TransferHooks): S3Client {
  const handler = typeof XMLHttpRequest === 'function' ? new XhrRequestHandler() : undefined;
  if (handler && hooks.progressed) {
    const progressed = hooks.progressed;
    // The engine reports bytes handed to the network, and the network may hold all of a body
    // in its buffers at once: the answer may then take as long as those bytes need on the
    // slowest line carried.
    handler.on('xhr.upload.progress', (event: ProgressEvent) => progressed((event.loaded * 8) / SLOWEST_LINE_KBIT));
  }
  const provider = t.credentials;
  const client = new S3Client({
    region: t.region,
    credentials:
      typeof provider === 'function'
        ? (...args: Parameters<AwsCredentialIdentityProvider>) => fromCredentials(() => provider(...args))
        : provider,
    ...(handler ? { requestHandler: handler } : {}),
    ...(t.endpoint ? { endpoint: t.endpoint, forcePathStyle: true } : {}),
    // The stand-in store does not read streamed checksum trailers; byte bodies need none.
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED'
  });
  if (signal) abortRequestsOn(client, signal);
  return client;
}

/** The bucket's address, for the reachability probe. */
function bucketUrl(t: StorageTarget): string {
  return t.endpoint ? `${t.endpoint.replace(/\/+$/, '')}/${t.bucket}/` : `https://${t.bucket}.s3.${t.region}.amazonaws.com/`;
}

/**
 * In the engine, a store request signed for the store is cross-origin with custom headers, so the
 * engine first sends a CORS preflight; aborting the request does not end that preflight, which
 * holds its connection until the store answers, for ever on a store that stalls, and once the
 * engine's few connections per host are all held no upload gets through again. So before each
 * attempt a simple request (no preflight, ended with its connection by an abort) asks whether the
 * store answers at all; the signed requests go out only once it has.
 */
export async function probeStore(t: StorageTarget, signal?: AbortSignal): Promise<void> {
  if (typeof XMLHttpRequest !== 'function') return;
  await fetch(bucketUrl(t), { method: 'HEAD', mode: 'no-cors', cache: 'no-store', credentials: 'omit', signal });
}

const resolveTarget = async (target: TargetSource) => (typeof target === 'function' ? await target() : target);

/**
 * Stores objects with bucket, key and body only: no content type, no other attribute. A body
 * larger than a part goes up as a multipart upload that goes on, attempt after attempt, from the
 * parts `hooks.multipart` says are stored; it is completed once every part is.
 */
export function s3PutObject(target: TargetSource): PutObject {
  return async (key, body, signal, hooks = {}) => {
    const t = await resolveTarget(target);
    await probeStore(t, signal);
    signal?.throwIfAborted();
    hooks.progressed?.();
    const client = attemptClient(t, signal, hooks);
    try {
      if (body.length <= PART_SIZE) {
        await client.send(new PutObjectCommand({ Bucket: t.bucket, Key: key, Body: body }), { abortSignal: signal });
      } else {
        await multipartUpload(client, t.bucket, key, body, hooks.multipart ?? { parts: [] }, signal, hooks.progressed);
      }
    } finally {
      client.destroy();
    }
  };
}

async function multipartUpload(
  client: S3Client,
  bucket: string,
  key: string,
  body: Uint8Array,
  progress: MultipartProgress,
  signal: AbortSignal | undefined,
  progressed: Progressed = () => {}
): Promise<void> {
  const options = { abortSignal: signal };
  try {
    if (!progress.uploadId || progress.key !== key) {
      const created = await client.send(new CreateMultipartUploadCommand({ Bucket: bucket, Key: key }), options);
      progress.key = key;
      progress.uploadId = created.UploadId;
      progress.parts = [];
      progressed();
    }
    const count = Math.ceil(body.length / PART_SIZE);
    for (let n = 1; n <= count; n++) {
      if (progress.parts.some((p) => p.PartNumber === n)) continue;
      const part = body.subarray((n - 1) * PART_SIZE, Math.min(body.length, n * PART_SIZE));
      const answer = await client.send(
        new UploadPartCommand({ Bucket: bucket, Key: key, UploadId: progress.uploadId, PartNumber: n, Body: part }),
        options
      );
      progress.parts.push({ PartNumber: n, ETag: answer.ETag ?? '' });
      progressed();
    }
    const parts = [...progress.parts].sort((a, b) => a.PartNumber - b.PartNumber);
    await client.send(
      new CompleteMultipartUploadCommand({ Bucket: bucket, Key: key, UploadId: progress.uploadId, MultipartUpload: { Parts: parts } }),
      options
    );
    progress.uploadId = undefined;
    progress.parts = [];
  } catch (e) {
    // The store no longer knows the upload (or its parts): the next attempt begins a new one.
    const code = (e as { name?: string })?.name;
    if (code === 'NoSuchUpload' || code === 'InvalidPart' || code === 'InvalidPartOrder') {
      progress.uploadId = undefined;
      progress.parts = [];
    }
    throw e;
  }
}

/** Abandons an object's multipart upload on the store (its stored parts are freed), within its own time limit. */
export function s3AbandonUpload(target: TargetSource): AbandonUpload {
  return async (key, multipart) => {
    const uploadId = multipart.uploadId;
    if (!uploadId) return;
    multipart.uploadId = undefined;
    multipart.parts = [];
    const t = await resolveTarget(target);
    const own = new AbortController();
    const timer = setTimeout(() => own.abort(), ABORT_UPLOAD_TIMEOUT_MS);
    const client = attemptClient(t, own.signal, {});
    try {
      await client.send(new AbortMultipartUploadCommand({ Bucket: t.bucket, Key: key, UploadId: uploadId }), {
        abortSignal: own.signal
      });
    } finally {
      clearTimeout(timer);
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
export async function defaultStorageTarget(): Promise<StorageTarget> {
  const { awsGlobal } = await identityModule();
  return {
    region: awsGlobal.region || settings.region,
    bucket: settings.applicantObjectsBucket,
    endpoint: settings.s3Endpoint,
    credentials: awsGlobal.credentialsProvider()
  };
}

export const defaultPutObject: PutObject = s3PutObject(defaultStorageTarget);
export const defaultAbandonUpload: AbandonUpload = s3AbandonUpload(defaultStorageTarget);
