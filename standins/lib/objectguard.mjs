// The object store's front door: every request (other than a browser preflight) must carry an
// AWS Signature Version 4, in the Authorization header or in the query string (presigned URL),
// made with a key the identity pool hands out. The signature is recomputed with the SDK's own
// signer and compared; a declared payload hash is checked against the body. Bucket names and
// keys must stay inside the store's folder. Refusals use S3's error codes and XML form.
import crypto from 'node:crypto';
import { createRequire } from 'node:module';
import path from 'node:path';
import { Readable } from 'node:stream';
import { Sha256 } from '@aws-crypto/sha256-js';
import { SignatureV4 } from '@smithy/signature-v4';
import { safeEqual } from './http.mjs';

const require = createRequire(import.meta.url);
const S3Error = require('s3rver/lib/models/error');

const ALGORITHM = 'AWS4-HMAC-SHA256';
const MAX_SKEW_MS = 15 * 60 * 1000;
const MAX_PRESIGNED_SECONDS = 7 * 24 * 3600;
const UNSIGNED_PAYLOAD = 'UNSIGNED-PAYLOAD';
const BUCKET_NAME = /^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$/;

const accessDenied = () => new S3Error('AccessDenied', 'Access Denied');
const mismatch = () => new S3Error(
  'SignatureDoesNotMatch',
  'The request signature we calculated does not match the signature you provided. Check your key and signing method.',
);

/** "20250101T120000Z" as a Date, or null. */
function parseAmzDate(text) {
  const m = /^(\d{4})(\d{2})(\d{2})T(\d{2})(\d{2})(\d{2})Z$/.exec(String(text || ''));
  if (!m) return null;
  const date = new Date(Date.UTC(+m[1], +m[2] - 1, +m[3], +m[4], +m[5], +m[6]));
  return Number.isNaN(date.getTime()) ? null : date;
}

/** The query string as sent, decoded per pair ("+" stays "+", as S3 reads it); repeated names become lists. */
function parseQuery(search) {
  const query = {};
  for (const pair of search.replace(/^\?/, '').split('&')) {
    if (pair === '') continue;
    const at = pair.indexOf('=');
    const name = decodeURIComponent(at < 0 ? pair : pair.slice(0, at));
    const value = at < 0 ? '' : decodeURIComponent(pair.slice(at + 1));
    if (name in query) query[name] = [].concat(query[name], value);
    else query[name] = value;
  }
  return query;
}

/** Bucket and key of a path-style request, checked to name a place inside `root`. */
export function checkObjectPath(rawPath, root) {
  const [, bucketPart = '', ...keyParts] = rawPath.split('/');
  let bucket;
  let key;
  try {
    bucket = decodeURIComponent(bucketPart);
    key = decodeURIComponent(keyParts.join('/'));
  } catch {
    throw new S3Error('InvalidURI', "Couldn't parse the specified URI.");
  }
  if (bucket === '') return { bucket: null, key: null };
  if (!BUCKET_NAME.test(bucket) || bucket.includes('..')) {
    throw new S3Error('InvalidBucketName', 'The specified bucket is not valid.', { BucketName: bucket });
  }
  const segments = key.split('/');
  if (segments.some((s) => s === '.' || s === '..') || key.includes('\0')) {
    throw new S3Error('InvalidArgument', 'Object keys with "." or ".." path segments are not accepted by this store.', {
      ArgumentName: 'key', ArgumentValue: key,
    });
  }
  const bucketDir = path.resolve(root, bucket);
  const target = path.resolve(bucketDir, ...segments);
  if (path.dirname(bucketDir) !== path.resolve(root) || (target !== bucketDir && !target.startsWith(bucketDir + path.sep))) {
    throw new S3Error('InvalidArgument', 'The key leaves the bucket.', { ArgumentName: 'key', ArgumentValue: key });
  }
  return { bucket, key };
}

/** The request as the signer sees it: raw path, parsed query, only the named headers. */
function signable(ctx, signedHeaders, query) {
  const headers = {};
  for (const name of signedHeaders) {
    const value = ctx.req.headers[name];
    if (value !== undefined) headers[name] = Array.isArray(value) ? value.join(',') : value;
  }
  return { method: ctx.method, protocol: 'http:', hostname: ctx.hostname, path: ctx.path, query, headers };
}

/**
 * @param {object} o
 * @param {string} o.root the store's folder (buckets are folders in it)
 * @param {string} o.region the only region requests may be signed for
 * @param {(accessKeyId: string) => string | undefined} o.secretFor the secret key of an access key
 * @param {number} [o.bodyLimit] largest body whose declared hash is checked in memory (bytes)
 */
export function objectStoreGuard({ root, region, secretFor, bodyLimit = 256 * 1024 * 1024 }) {
  const signerFor = (accessKeyId, secretAccessKey) => new SignatureV4({
    credentials: { accessKeyId, secretAccessKey }, region, service: 's3', sha256: Sha256, uriEscapePath: false, applyChecksum: false,
  });

  /** Credential "KEY/yyyymmdd/region/s3/aws4_request" checked against the date; answers the key's secret. */
  function credentialOf(credential, longDate, malformed) {
    const [accessKeyId, day, scopeRegion, service, terminator, ...rest] = String(credential || '').split('/');
    if (!accessKeyId || rest.length || terminator !== 'aws4_request' || service !== 's3' || day !== String(longDate).slice(0, 8)) {
      throw malformed('the Credential is malformed');
    }
    if (scopeRegion !== region) throw malformed(`the region '${scopeRegion}' is wrong; expecting '${region}'`);
    const secret = secretFor(accessKeyId);
    if (secret === undefined) {
      throw new S3Error('InvalidAccessKeyId', 'The AWS Access Key Id you provided does not exist in our records.', { AWSAccessKeyId: accessKeyId });
    }
    return { accessKeyId, secret };
  }

  async function checkHeaderSignature(ctx, query) {
    const authorization = ctx.get('authorization');
    const malformed = (why) => new S3Error('AuthorizationHeaderMalformed', `The authorization header is malformed; ${why}.`);
    const [algorithm, ...rest] = authorization.trim().split(/\s+/);
    if (algorithm !== ALGORITHM) {
      throw new S3Error('InvalidRequest', `The authorization mechanism you have provided is not supported. Please use ${ALGORITHM}.`);
    }
    const parts = new Map(rest.join('').split(',').map((p) => {
      const at = p.indexOf('=');
      return [p.slice(0, at), p.slice(at + 1)];
    }));
    for (const name of ['Credential', 'SignedHeaders', 'Signature']) if (!parts.get(name)) throw malformed(`missing ${name}`);
    const longDate = ctx.get('x-amz-date');
    const signingDate = parseAmzDate(longDate);
    if (!signingDate) throw new S3Error('AccessDenied', 'AWS authentication requires a valid Date or x-amz-date header');
    if (Math.abs(Date.now() - signingDate.getTime()) > MAX_SKEW_MS) {
      throw new S3Error('RequestTimeTooSkewed', 'The difference between the request time and the current time is too large.', {
        RequestTime: longDate, ServerTime: new Date().toISOString().replace(/\.\d+/, ''),
      });
    }
    const payloadHash = ctx.get('x-amz-content-sha256');
    if (!payloadHash) throw new S3Error('InvalidRequest', 'Missing required header for this request: x-amz-content-sha256');
    if (!/^([0-9a-f]{64}|UNSIGNED-PAYLOAD|STREAMING-[A-Z0-9-]+)$/.test(payloadHash)) {
      throw new S3Error('InvalidArgument', 'x-amz-content-sha256 must be UNSIGNED-PAYLOAD, STREAMING-AWS4-HMAC-SHA256-PAYLOAD, or a valid sha256 value.', {
        ArgumentName: 'x-amz-content-sha256', ArgumentValue: payloadHash,
      });
    }
    const { accessKeyId, secret } = credentialOf(parts.get('Credential'), longDate, malformed);
    const signedHeaders = parts.get('SignedHeaders').split(';');
    if (!signedHeaders.includes('host')) throw malformed('the host header must be signed');
    const signed = await signerFor(accessKeyId, secret).sign(signable(ctx, signedHeaders, query), {
      signingDate, signableHeaders: new Set(signedHeaders),
    });
    const expected = /Signature=([0-9a-f]+)/.exec(signed.headers.authorization)?.[1];
    const expectedHeaders = /SignedHeaders=([^,]+)/.exec(signed.headers.authorization)?.[1];
    if (expectedHeaders !== parts.get('SignedHeaders') || !safeEqual(expected, parts.get('Signature'))) throw mismatch();
    return payloadHash;
  }

  async function checkQuerySignature(ctx, query) {
    const malformed = (why) => new S3Error('AuthorizationQueryParametersError', `Error parsing the X-Amz-Credential parameter; ${why}.`);
    if (query['X-Amz-Algorithm'] !== ALGORITHM) {
      throw new S3Error('AuthorizationQueryParametersError', `X-Amz-Algorithm only supports "${ALGORITHM}"`);
    }
    for (const name of ['X-Amz-Credential', 'X-Amz-Signature', 'X-Amz-Date', 'X-Amz-SignedHeaders', 'X-Amz-Expires']) {
      if (typeof query[name] !== 'string' || query[name] === '') {
        throw new S3Error('AuthorizationQueryParametersError', 'Query-string authentication version 4 requires the X-Amz-Algorithm, X-Amz-Credential, X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires parameters.');
      }
    }
    const longDate = query['X-Amz-Date'];
    const signingDate = parseAmzDate(longDate);
    if (!signingDate) {
      throw new S3Error('AuthorizationQueryParametersError', 'X-Amz-Date must be in the ISO8601 Long Format "yyyyMMdd\'T\'HHmmss\'Z\'"');
    }
    const expires = Number(query['X-Amz-Expires']);
    if (!Number.isInteger(expires) || expires < 1 || expires > MAX_PRESIGNED_SECONDS) {
      throw new S3Error('AuthorizationQueryParametersError', 'X-Amz-Expires must be a number of seconds between 1 and 604800');
    }
    const { accessKeyId, secret } = credentialOf(query['X-Amz-Credential'], longDate, malformed);
    const signedHeaders = query['X-Amz-SignedHeaders'].split(';');
    const { 'X-Amz-Signature': provided, ...rest } = query;
    // Presigned requests always sign an unsigned payload (the header below is only read as the hash).
    const request = signable(ctx, signedHeaders, rest);
    request.headers['x-amz-content-sha256'] = UNSIGNED_PAYLOAD;
    const presigned = await signerFor(accessKeyId, secret).presign(request, {
      signingDate, expiresIn: expires, signableHeaders: new Set(signedHeaders),
      unsignableHeaders: new Set(['x-amz-content-sha256']), unhoistableHeaders: new Set(['x-amz-content-sha256']),
    });
    if (presigned.query['X-Amz-SignedHeaders'] !== query['X-Amz-SignedHeaders'] || !safeEqual(presigned.query['X-Amz-Signature'], provided)) {
      throw mismatch();
    }
    const now = Date.now();
    if (now > signingDate.getTime() + expires * 1000) throw new S3Error('AccessDenied', 'Request has expired');
    if (signingDate.getTime() - now > MAX_SKEW_MS) throw new S3Error('AccessDenied', 'Request is not valid yet');
  }

  /** Reads the body, compares its SHA-256 with the declared one and hands the controllers a copy. */
  async function checkPayload(ctx, declared) {
    const parts = [];
    let size = 0;
    for await (const chunk of ctx.req) {
      size += chunk.length;
      if (size > bodyLimit) throw new S3Error('EntityTooLarge', 'Your proposed upload exceeds the maximum allowed size.');
      parts.push(chunk);
    }
    const body = Buffer.concat(parts);
    const actual = crypto.createHash('sha256').update(body).digest('hex');
    if (actual !== declared) {
      throw Object.assign(new S3Error('XAmzContentSHA256Mismatch', "The provided 'x-amz-content-sha256' header does not match what was computed.", {
        ClientComputedContentSHA256: declared, S3ComputedContentSHA256: actual,
      }), { status: 400, expose: true });
    }
    const copy = Readable.from(body.length ? [body] : []);
    copy.headers = ctx.req.headers;
    ctx.req = copy;
  }

  /** A refusal still carries the bucket's CORS answer, so a page can read it. */
  async function withCors(ctx, bucket, err) {
    const origin = ctx.get('origin');
    if (origin && bucket) {
      const config = await ctx.store.getSubresource(bucket, undefined, 'cors').catch(() => null);
      const rule = config?.matchRule(origin, ctx.method);
      if (rule) {
        ctx.set('Access-Control-Allow-Origin', rule.hasWildcardOrigin ? '*' : origin);
        if (rule.exposeHeaders.length) ctx.set('Access-Control-Expose-Headers', rule.exposeHeaders.join(', '));
        ctx.set('Vary', 'Origin, Access-Control-Request-Headers, Access-Control-Request-Method');
      }
    }
    throw err;
  }

  return async function objectStoreGuard(ctx, next) {
    const { bucket } = checkObjectPath(ctx.path, root);
    if (ctx.method === 'OPTIONS') return next(); // browser preflights carry no credentials
    try {
      const query = parseQuery(ctx.querystring ? `?${ctx.querystring}` : '');
      const byHeader = ctx.get('authorization') !== '';
      const byQuery = 'X-Amz-Algorithm' in query || 'X-Amz-Signature' in query;
      if (byHeader && byQuery) {
        throw new S3Error('InvalidArgument', 'Only one auth mechanism allowed; only the X-Amz-Algorithm query parameter, Signature query string parameter or the Authorization header should be specified', {
          ArgumentName: 'Authorization', ArgumentValue: ctx.get('authorization'),
        });
      }
      if ('Signature' in query || 'AWSAccessKeyId' in query) {
        throw new S3Error('InvalidRequest', `The authorization mechanism you have provided is not supported. Please use ${ALGORITHM}.`);
      }
      if (byHeader) {
        const payloadHash = await checkHeaderSignature(ctx, query);
        if (/^[0-9a-f]{64}$/.test(payloadHash) && (ctx.method === 'PUT' || ctx.method === 'POST')) await checkPayload(ctx, payloadHash);
      } else if (byQuery) {
        await checkQuerySignature(ctx, query);
      } else {
        throw accessDenied();
      }
    } catch (err) {
      return withCors(ctx, bucket, err);
    }
    return next();
  };
}
