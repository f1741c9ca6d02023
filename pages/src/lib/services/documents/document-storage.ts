// The object-storage side of the documents page: is a document stored, and
// store one. Every call makes its own storage client with the region and the
// federated credentials that the sign-in installed for the page context.
import { HeadObjectCommand, PutObjectCommand, S3Client } from '@aws-sdk/client-s3';
import { settings } from '$lib/config/settings';
import { AuthService } from '$lib/services/auth/auth-service';
import { awsGlobal, IdentityCredentials } from '$lib/services/auth/identity-credentials';

function storageClient(): S3Client {
  return new S3Client({
    region: awsGlobal.region || settings.region,
    credentials: awsGlobal.credentialsProvider(),
    ...(settings.s3Endpoint ? { endpoint: settings.s3Endpoint, forcePathStyle: true } : {}),
    // The local stand-in store does not read streamed checksum trailers; byte bodies need none.
    requestChecksumCalculation: 'WHEN_REQUIRED',
    responseChecksumValidation: 'WHEN_REQUIRED'
  });
}

export const DocumentStorage = {
  /** Checks the session (refreshing it when needed), then answers the identity id with fresh credentials installed. */
  async prepare(): Promise<string> {
    await AuthService.getInstance().isAuthenticatedAndRefreshIfNeeded();
    const identityId = await IdentityCredentials.refreshAndGetIdentityId();
    IdentityCredentials.refresh();
    return identityId;
  },

  identityId(): Promise<string> {
    return IdentityCredentials.refreshAndGetIdentityId();
  },

  /** Resolves when the object exists; rejects otherwise. */
  async head(key: string): Promise<void> {
    const client = storageClient();
    try {
      await client.send(new HeadObjectCommand({ Bucket: settings.applicantObjectsBucket, Key: key }));
    } finally {
      client.destroy();
    }
  },

  /**
   * One attempt at storing a document: fresh identity id and credentials and a
   * fresh client. A document is at most 5 MiB, well under one part, so it goes
   * up in a single request; progress is reported when it has been stored.
   */
  async upload(
    key: string,
    contentType: string,
    file: Blob,
    onProgress: (sent: number, total: number) => void
  ): Promise<void> {
    await IdentityCredentials.refreshAndGetIdentityId();
    IdentityCredentials.refresh();
    const body = new Uint8Array(await file.arrayBuffer());
    const client = storageClient();
    try {
      await client.send(
        new PutObjectCommand({ Bucket: settings.applicantObjectsBucket, Key: key, ContentType: contentType, Body: body })
      );
      onProgress(body.byteLength, body.byteLength);
    } finally {
      client.destroy();
    }
  }
};
