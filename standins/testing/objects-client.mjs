// Signed requests to the stand-ins' object store for tests that seed or inspect objects
// directly (the store refuses unsigned requests). Signs with the key the identity pool hands
// out, as the SDK does.
import { Sha256 } from '@aws-crypto/sha256-js';
import { SignatureV4 } from '@smithy/signature-v4';

/**
 * Sends one signed request for `key` in the stand-ins' bucket and answers the fetch Response.
 * @param {object} endpoints the stand-ins' endpoints document
 * @param {string} method
 * @param {string} key object key (each segment is percent-encoded here)
 * @param {{ body?: Uint8Array | string, headers?: Record<string, string> }} [o]
 */
export async function objectRequest(endpoints, method, key, { body, headers = {} } = {}) {
  const url = new URL(endpoints.s3.endpoint);
  const path = `/${endpoints.s3.bucket}/${key.split('/').map(encodeURIComponent).join('/')}`;
  const signer = new SignatureV4({
    credentials: { accessKeyId: endpoints.s3.accessKeyId, secretAccessKey: endpoints.s3.secretAccessKey },
    region: endpoints.region, service: 's3', sha256: Sha256, uriEscapePath: false, applyChecksum: true,
  });
  const signed = await signer.sign({
    method, protocol: url.protocol, hostname: url.hostname, port: Number(url.port), path, query: {},
    headers: { host: url.host, ...Object.fromEntries(Object.entries(headers).map(([k, v]) => [k.toLowerCase(), v])) }, body,
  });
  const { host, ...sent } = signed.headers; // fetch sets the host itself
  return fetch(`${url.origin}${path}`, { method, headers: sent, body });
}
