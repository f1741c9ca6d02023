// Shared test set-up: stand-ins on free ports in a fresh data dir, and a storage for the
// user-pool library.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { SERVICES, startStandins } from '../lib/standins.mjs';

export { admin, adminHeaders, adminRequest } from './admin-client.mjs';
import { adminRequest } from './admin-client.mjs';

export async function startForTest(options = {}) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'standins-test-'));
  const standins = await startStandins({
    dataDir, ports: Object.fromEntries(SERVICES.map((s) => [s, 0])), keepAliveMs: 200, ...options,
  });
  return {
    ...standins,
    dataDir,
    async close() {
      await standins.close();
      fs.rmSync(dataDir, { recursive: true, force: true });
    },
  };
}

/** A localStorage-like store, one per simulated device. */
export class MemoryStorage {
  constructor() {
    this.items = new Map();
  }

  getItem(key) {
    return this.items.has(key) ? this.items.get(key) : null;
  }

  setItem(key, value) {
    this.items.set(key, String(value));
  }

  removeItem(key) {
    this.items.delete(key);
  }

  clear() {
    this.items.clear();
  }
}

export const READY = { username: 'aspirante.listo', password: 'Listo#2025' };
export const TEMPORARY = { username: 'aspirante.nuevo', password: 'Temporal#2025' };

export async function postJson(url, body, headers = {}) {
  const res = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json', ...headers }, body: JSON.stringify(body) });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null, headers: res.headers };
}

export async function getJson(url) {
  const res = await fetch(url);
  return res.json();
}

/** Signs in over the wire (USER_PASSWORD_AUTH) and answers the authentication result. */
export async function signIn(endpoints, { username, password }) {
  const r = await postJson(endpoints.userPool.endpoint, {
    AuthFlow: 'USER_PASSWORD_AUTH', ClientId: endpoints.userPool.clientId, AuthParameters: { USERNAME: username, PASSWORD: password },
  }, { 'content-type': 'application/x-amz-json-1.1', 'x-amz-target': 'AWSCognitoIdentityProviderService.InitiateAuth' });
  if (r.status !== 200) throw new Error(`sign-in failed: ${JSON.stringify(r.body)}`);
  return r.body.AuthenticationResult;
}

/** Sends a GraphQL request the way the pages do: bare token, lower-case headers, ordered body. */
export async function graphql(endpoints, token, operationName, query, variables, init = {}) {
  const res = await fetch(endpoints.graphql.endpoint, {
    ...init,
    method: 'POST',
    headers: { accept: '*/*', 'content-type': 'application/json', authorization: token, 'x-amz-user-agent': 'aws-amplify/zelvane-test' },
    body: JSON.stringify({ operationName, variables, query }),
  });
  return { status: res.status, body: await res.json() };
}

/** Makes the object store stall (accept, never answer) or refuse connections for `seconds`. */
export async function s3Fault(endpoints, mode, seconds) {
  const r = await adminRequest(endpoints, '/_test/faults', { method: 'POST', body: { service: 's3', mode, seconds } });
  if (r.status !== 200) throw Object.assign(new Error(`s3 fault refused: ${JSON.stringify(r.body)}`), { status: r.status });
  return r.body;
}

/**
 * Sets the object store's uplink rate (kbit/s, 0 for none) when given one; answers the rate, the
 * clients' open connections to the store and the bytes they sent.
 */
export async function s3Link(endpoints, rateKbit) {
  const r = rateKbit === undefined
    ? await adminRequest(endpoints, '/_test/s3/link')
    : await adminRequest(endpoints, '/_test/s3/link', { method: 'POST', body: { rateKbit } });
  if (r.status !== 200) throw Object.assign(new Error(`s3 link: ${JSON.stringify(r.body)}`), { status: r.status });
  return r.body;
}

/** Ends an object-store fault at once. */
export async function clearS3Fault(endpoints) {
  return (await adminRequest(endpoints, '/_test/faults?service=s3', { method: 'DELETE' })).body;
}
