// The object store checks every request's signature (AWS Signature Version 4, in the header or
// in the query string) against the credentials the identity pool hands out, and keeps every key
// inside its data folder.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Sha256 } from '@aws-crypto/sha256-js';
import { CognitoIdentityClient, GetCredentialsForIdentityCommand, GetIdCommand } from '@aws-sdk/client-cognito-identity';
import { GetObjectCommand, PutObjectCommand, S3Client } from '@aws-sdk/client-s3';
import { SignatureV4 } from '@smithy/signature-v4';
import { READY, signIn, startForTest } from '../testing/helpers.mjs';
import { objectRequest } from '../testing/objects-client.mjs';

let s;
let creds; // what the identity pool hands a signed-in applicant
let bucket;
before(async () => {
  s = await startForTest();
  bucket = s.endpoints.s3.bucket;
  const { IdToken } = await signIn(s.endpoints, READY);
  const logins = { [s.endpoints.userPool.providerName]: IdToken };
  const c = new CognitoIdentityClient({ region: s.endpoints.region, endpoint: s.endpoints.identityPool.endpoint, maxAttempts: 1 });
  const { IdentityId } = await c.send(new GetIdCommand({ IdentityPoolId: s.endpoints.identityPool.id, Logins: logins }));
  const { Credentials } = await c.send(new GetCredentialsForIdentityCommand({ IdentityId, Logins: logins }));
  creds = { accessKeyId: Credentials.AccessKeyId, secretAccessKey: Credentials.SecretKey, sessionToken: Credentials.SessionToken };
});
after(() => s.close());

const signer = (credentials) => new SignatureV4({
  credentials, region: s.endpoints.region, service: 's3', sha256: Sha256, uriEscapePath: false, applyChecksum: true,
});

/** A request to the object store with its path sent exactly as given (no normalisation). */
function send({ method, path: rawPath, headers = {}, body }) {
  const url = new URL(s.endpoints.s3.endpoint);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: url.hostname, port: url.port, method, path: rawPath, headers }, (res) => {
      const parts = [];
      res.on('data', (d) => parts.push(d));
      res.on('end', () => {
        const text = Buffer.concat(parts).toString('utf8');
        resolve({ status: res.statusCode, code: /<Code>([^<]+)<\/Code>/.exec(text)?.[1], text, headers: res.headers });
      });
    });
    req.on('error', reject);
    req.end(body);
  });
}

/** Signs a request (header signature) with `credentials` and sends it, optionally with another body. */
async function signedSend({ method, path: rawPath, body, credentials = creds, sentBody = body, query = {} }) {
  const url = new URL(s.endpoints.s3.endpoint);
  const request = {
    method, protocol: 'http:', hostname: url.hostname, port: Number(url.port), path: rawPath, query,
    headers: { host: url.host, ...(body === undefined ? {} : { 'content-length': String(Buffer.byteLength(sentBody)) }) },
    body,
  };
  const signed = await signer(credentials).sign(request);
  const qs = new URLSearchParams(query).toString();
  return send({ method, path: qs ? `${rawPath}?${qs}` : rawPath, headers: signed.headers, body: sentBody });
}

async function presignedSend({ method, path: rawPath, credentials = creds, expiresIn = 300, tamper = (q) => q }) {
  const url = new URL(s.endpoints.s3.endpoint);
  // As the SDK's S3 presigner does: the payload is unsigned and that header is not hoisted.
  const presigned = await signer(credentials).presign(
    { method, protocol: 'http:', hostname: url.hostname, port: Number(url.port), path: rawPath, query: {}, headers: { host: url.host, 'x-amz-content-sha256': 'UNSIGNED-PAYLOAD' } },
    { expiresIn, unsignableHeaders: new Set(['x-amz-content-sha256']), unhoistableHeaders: new Set(['x-amz-content-sha256']) },
  );
  return send({ method, path: `${rawPath}?${new URLSearchParams(tamper({ ...presigned.query })).toString()}` });
}

const key = (name) => `/${bucket}/1/10/pruebas/${name}`;
const stored = async (name) => (await signedSend({ method: 'GET', path: key(name) })).status === 200;

test('the pages\' client signs with the identity pool\'s credentials: stored and read back', async () => {
  const s3 = new S3Client({
    region: s.endpoints.region, endpoint: s.endpoints.s3.endpoint, forcePathStyle: true, credentials: creds,
    requestChecksumCalculation: 'WHEN_REQUIRED',
  });
  const Key = '1/10/pruebas/cliente.webm';
  await s3.send(new PutObjectCommand({ Bucket: bucket, Key, Body: new Uint8Array([1, 2, 3, 4]) }));
  const got = await s3.send(new GetObjectCommand({ Bucket: bucket, Key }));
  assert.deepEqual([...await got.Body.transformToByteArray()], [1, 2, 3, 4]);
  // The tests' own signed client (seeding and inspecting objects) is accepted too.
  assert.equal((await objectRequest(s.endpoints, 'PUT', '1/10/pruebas/semilla con espacio.png', { body: 'png' })).status, 200);
  assert.equal((await objectRequest(s.endpoints, 'HEAD', '1/10/pruebas/semilla con espacio.png')).status, 200);
  assert.equal((await objectRequest(s.endpoints, 'HEAD', '1/10/pruebas/no-existe.png')).status, 404);
});

test('PUT requests: only a correct signature over this request stores the object', async () => {
  const wrong = { ...creds, secretAccessKey: 'not-the-secret' };
  const cases = [
    { name: 'signed correctly', send: () => signedSend({ method: 'PUT', path: key('bien.txt'), body: 'hola' }), status: 200, stored: 'bien.txt' },
    { name: 'signed with a wrong secret', send: () => signedSend({ method: 'PUT', path: key('mal.txt'), body: 'hola', credentials: wrong }), status: 403, code: 'SignatureDoesNotMatch', absent: 'mal.txt' },
    { name: 'unsigned', send: () => send({ method: 'PUT', path: key('sin-firma.txt'), body: 'hola' }), status: 403, code: 'AccessDenied', absent: 'sin-firma.txt' },
    { name: 'an unknown access key', send: () => signedSend({ method: 'PUT', path: key('otra-clave.txt'), body: 'hola', credentials: { ...creds, accessKeyId: 'AKIAOTHER' } }), status: 403, code: 'InvalidAccessKeyId', absent: 'otra-clave.txt' },
    { name: 'a signature copied onto another key', send: async () => {
      const url = new URL(s.endpoints.s3.endpoint);
      const signed = await signer(creds).sign({ method: 'PUT', protocol: 'http:', hostname: url.hostname, port: Number(url.port), path: key('a.txt'), query: {}, headers: { host: url.host, 'content-length': '4' }, body: 'hola' });
      return send({ method: 'PUT', path: key('b.txt'), headers: signed.headers, body: 'hola' });
    }, status: 403, code: 'SignatureDoesNotMatch', absent: 'b.txt' },
    { name: 'a body other than the signed one', send: () => signedSend({ method: 'PUT', path: key('cambiado.txt'), body: 'hola', sentBody: 'adiós' }), status: 400, code: 'XAmzContentSHA256Mismatch', absent: 'cambiado.txt' },
  ];
  for (const c of cases) {
    const r = await c.send();
    assert.equal(r.status, c.status, `${c.name}: ${r.text}`);
    if (c.code) assert.equal(r.code, c.code, c.name);
    if (c.stored) assert.equal(await stored(c.stored), true, c.name);
    if (c.absent) assert.equal(await stored(c.absent), false, c.name);
  }
});

test('reads: unsigned or wrongly signed refused, presigned URLs verified', async () => {
  await signedSend({ method: 'PUT', path: key('leer.txt'), body: 'contenido' });
  const cases = [
    { name: 'signed GET', send: () => signedSend({ method: 'GET', path: key('leer.txt') }), status: 200 },
    { name: 'unsigned GET', send: () => send({ method: 'GET', path: key('leer.txt') }), status: 403, code: 'AccessDenied' },
    { name: 'unsigned listing', send: () => send({ method: 'GET', path: `/${bucket}?list-type=2` }), status: 403, code: 'AccessDenied' },
    { name: 'presigned GET', send: () => presignedSend({ method: 'GET', path: key('leer.txt') }), status: 200 },
    { name: 'presigned GET, wrong secret', send: () => presignedSend({ method: 'GET', path: key('leer.txt'), credentials: { ...creds, secretAccessKey: 'x' } }), status: 403, code: 'SignatureDoesNotMatch' },
    { name: 'presigned GET, signature altered', send: () => presignedSend({ method: 'GET', path: key('leer.txt'), tamper: (q) => ({ ...q, 'X-Amz-Signature': '0'.repeat(64) }) }), status: 403, code: 'SignatureDoesNotMatch' },
    { name: 'presigned GET, expiry lengthened', send: () => presignedSend({ method: 'GET', path: key('leer.txt'), tamper: (q) => ({ ...q, 'X-Amz-Expires': '900' }) }), status: 403, code: 'SignatureDoesNotMatch' },
  ];
  for (const c of cases) {
    const r = await c.send();
    assert.equal(r.status, c.status, `${c.name}: ${r.text}`);
    if (c.code) assert.equal(r.code, c.code, c.name);
    if (c.status === 200) assert.equal(r.text, 'contenido', c.name);
  }
});

test('keys and bucket names that leave the data folder are refused, raw or percent-encoded', async () => {
  const marker = `fuera-${crypto.randomBytes(4).toString('hex')}`;
  // A file beside the data folder that a traversing GET would read.
  const outside = path.join(path.dirname(s.dataDir), `${marker}-leido._S3rver_object`);
  fs.writeFileSync(outside, 'secreto');
  try {
    const paths = [
      `/${bucket}/../${marker}-a`,
      `/${bucket}/../../${marker}-b`,
      `/${bucket}/..%2F..%2F${marker}-c`,
      `/${bucket}/1/10/..%2F..%2F..%2F..%2F..%2F${marker}-d`,
      `/${bucket}/%2E%2E/%2e%2e/${marker}-e`,
      `/${bucket}/1/./${marker}-f`,
      `/..%2F..%2F${marker}-bucket`,
      `/${bucket}/..%2F..%2F..%2F${marker}-leido`,
    ];
    for (const p of paths) {
      for (const method of ['PUT', 'GET']) {
        const r = await signedSend({ method, path: p, body: method === 'PUT' ? 'x' : undefined });
        assert.equal(r.status, 400, `${method} ${p}: ${r.status} ${r.text}`);
        assert.ok(!r.text.includes('secreto'), `${method} ${p} read a file outside the data folder`);
      }
    }
    // The deepest escape above reaches the folder that holds the data folder: look there and in
    // the whole data folder.
    const found = fs.readdirSync(s.dataDir, { recursive: true }).filter((name) => String(name).includes(marker));
    for (const name of fs.readdirSync(path.dirname(s.dataDir))) {
      if (name.includes(marker) && path.join(path.dirname(s.dataDir), name) !== outside) found.push(name);
    }
    assert.deepEqual(found, []);
  } finally {
    fs.rmSync(outside, { force: true });
  }
});

test('browser preflights are answered without a signature, and refusals carry the CORS headers', async () => {
  const pre = await send({
    method: 'OPTIONS', path: key('x.webm'),
    headers: { origin: 'zelvane://app', 'access-control-request-method': 'PUT', 'access-control-request-headers': 'authorization,x-amz-date' },
  });
  assert.equal(pre.status, 200);
  assert.equal(pre.headers['access-control-allow-origin'], '*');
  const refused = await send({ method: 'PUT', path: key('x.webm'), headers: { origin: 'zelvane://app' }, body: 'x' });
  assert.equal(refused.status, 403);
  assert.equal(refused.headers['access-control-allow-origin'], '*');
});
