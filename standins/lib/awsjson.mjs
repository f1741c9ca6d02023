// The AWS JSON 1.1 protocol as the user-pool library and the AWS SDK speak it: a POST whose
// X-Amz-Target names the operation, JSON in and out, errors as {__type, message} with status 400.
import crypto from 'node:crypto';
import { createServer, parseJson, readBody, send, sendJson } from './http.mjs';

const EXPOSED = ['x-amzn-requestid', 'x-amzn-errortype', 'x-amz-apigw-id', 'date'];

export class AwsError extends Error {
  constructor(type, message, status = 400) {
    super(message);
    this.type = type;
    this.status = status;
  }
}

/**
 * A server for one AWS JSON 1.1 service. `operations` maps operation names to async functions
 * (input, request) -> output; `prefix` is the service's target prefix, e.g.
 * "AWSCognitoIdentityProviderService". `extra` may answer other paths (GET /.well-known/...).
 */
export function createAwsJsonServer(prefix, operations, extra = async () => false) {
  return createServer(async (req, res) => {
    if (req.method === 'OPTIONS') return send(req, res, 204, '', {}, EXPOSED);
    if (await extra(req, res)) return undefined;
    const requestId = crypto.randomUUID();
    const fail = (err) =>
      sendJson(req, res, err.status || 400, { __type: err.type, message: err.message },
        { 'x-amzn-requestid': requestId, 'x-amzn-errortype': `${err.type}:` }, EXPOSED);
    if (req.method !== 'POST') return fail(new AwsError('UnknownOperationException', 'Only POST is supported', 404));
    const target = String(req.headers['x-amz-target'] || '');
    const [targetPrefix, operation] = target.split('.');
    if (targetPrefix !== prefix || !Object.hasOwn(operations, operation)) {
      return fail(new AwsError('UnknownOperationException', `Unknown operation ${target}`));
    }
    let input;
    try {
      input = parseJson(await readBody(req, 1024 * 1024));
    } catch (e) {
      return fail(new AwsError('SerializationException', e.message));
    }
    if (input === null || typeof input !== 'object' || Array.isArray(input)) {
      return fail(new AwsError('SerializationException', 'The request body must be a JSON object'));
    }
    try {
      const output = await operations[operation](input, req);
      return sendJson(req, res, 200, output ?? {}, { 'content-type': 'application/x-amz-json-1.1', 'x-amzn-requestid': requestId }, EXPOSED);
    } catch (err) {
      if (err instanceof AwsError) return fail(err);
      return fail(new AwsError('InternalErrorException', err.message || String(err), 500));
    }
  });
}
