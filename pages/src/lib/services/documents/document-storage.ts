// The object-storage side of the documents page: is a document stored, and
// store one. Every call makes its own storage client with the region and the
// federated credentials that the sign-in installed for the page context. Every
// call has a time limit that covers its identity lookup too, and ends its
// requests (freeing their connections) when the limit runs out.
import { HeadObjectCommand, S3Client } from '@aws-sdk/client-s3';
import { settings } from '$lib/config/settings';
import { AuthService } from '$lib/services/auth/auth-service';
import { awsGlobal, IdentityCredentials } from '$lib/services/auth/identity-credentials';
import { withAttemptTimeout } from '$lib/services/upload/attempt';
import { abortRequestsOn, managedUpload, probeStore } from '$lib/services/upload/storage';
import { XhrRequestHandler } from '$lib/services/upload/xhr-request-handler';

/** The managed upload's part size and parts in flight for documents. */
export const DOCUMENT_PART_SIZE = 10 * 1024 * 1024;
export const DOCUMENT_PARTS_IN_FLIGHT = 1;
/** Time limits: one document upload (room for 5 MiB on a slow line); an identity lookup or an existence check. */
export const DOCUMENT_TIMEOUTS = { uploadMs: 120000, checkMs: 30000 };

/** A client over XMLHttpRequest (where the page has it) reports upload progress while bytes go out. */
function storageClient(withProgress = false): S3Client {
  return new S3Client({
    ...(withProgress && typeof XMLHttpRequest === 'function' ? { requestHandler: new XhrRequestHandler() } : {}),
    region: awsGlobal.region || settings.region,
    credentials: awsGlobal.credentialsProvider(),
    ...(settings.s3Endpoint ? { endpoint: settings.s3Endpoint, forcePathStyle: true } : {}),
    // The local stand-in store does not read streamed checksum trailers; byte bodies need none.
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED'
  });
}

/** The documents' store, for the probe that precedes its signed requests. */
const documentsStore = () => ({
  region: awsGlobal.region || settings.region,
  bucket: settings.applicantObjectsBucket,
  endpoint: settings.s3Endpoint
});

export const DocumentStorage = {
  /** Checks the session (refreshing it when needed), then answers the identity id with fresh credentials installed. */
  async prepare(): Promise<string> {
    await AuthService.getInstance().isAuthenticatedAndRefreshIfNeeded();
    const identityId = await DocumentStorage.identityId();
    IdentityCredentials.refresh();
    return identityId;
  },

  identityId(): Promise<string> {
    return withAttemptTimeout(DOCUMENT_TIMEOUTS.checkMs, () => IdentityCredentials.refreshAndGetIdentityId());
  },

  /** Resolves when the object exists; rejects otherwise. */
  head(key: string): Promise<void> {
    return withAttemptTimeout(DOCUMENT_TIMEOUTS.checkMs, async (signal) => {
      await probeStore(documentsStore(), signal);
      const client = storageClient();
      try {
        await client.send(new HeadObjectCommand({ Bucket: settings.applicantObjectsBucket, Key: key }), {
          abortSignal: signal
        });
      } finally {
        client.destroy();
      }
    });
  },

  /**
   * One attempt at storing a document: fresh identity id and credentials, a
   * fresh client and one managed upload (10 MiB parts, one in flight; a
   * document of at most 5 MiB goes up in one request). Progress is reported as
   * bytes sent of the total while the request goes out.
   */
  async upload(
    key: string,
    contentType: string,
    file: Blob,
    onProgress: (sent: number, total: number) => void
  ): Promise<void> {
    const body = new Uint8Array(await file.arrayBuffer());
    await withAttemptTimeout(DOCUMENT_TIMEOUTS.uploadMs, async (signal) => {
      await IdentityCredentials.refreshAndGetIdentityId();
      IdentityCredentials.refresh();
      await probeStore(documentsStore(), signal);
      signal.throwIfAborted();
      const client = storageClient(true);
      abortRequestsOn(client, signal);
      try {
        await managedUpload(
          client,
          { Bucket: settings.applicantObjectsBucket, Key: key, ContentType: contentType, Body: body },
          { partSize: DOCUMENT_PART_SIZE, queueSize: DOCUMENT_PARTS_IN_FLIGHT, onProgress, signal }
        );
      } finally {
        client.destroy();
      }
    });
  }
};
