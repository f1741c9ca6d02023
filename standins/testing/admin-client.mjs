// Calls to the stand-ins' admin endpoint. Every caller (tests, the command line, scripts) goes
// through here: the endpoint answers only requests that carry the admin token of the running
// stand-ins, which their endpoints document holds as `admin.token`. No dependencies, so the
// browser-test harnesses can import it without the stand-ins' packages.
import fs from 'node:fs';

/** Reads an endpoints document (standins-endpoints.json). */
export function readEndpoints(file) {
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

/** The request headers that authorise a call to the admin endpoint of `endpoints`. */
export function adminHeaders(endpoints) {
  const token = endpoints?.admin?.token;
  if (!token) throw new Error('the endpoints document has no admin token (admin.token)');
  return { authorization: `Bearer ${token}` };
}

/**
 * Sends one request to the admin endpoint and answers { status, ok, body } (body parsed as JSON
 * when it is JSON, else the text).
 * @param {object} endpoints the stand-ins' endpoints document
 * @param {string} path such as "/actions" or "/_test/tables/answers"
 * @param {{ method?: string, body?: unknown }} [o]
 */
export async function adminRequest(endpoints, path, { method = 'GET', body } = {}) {
  const headers = { ...adminHeaders(endpoints) };
  if (body !== undefined) headers['content-type'] = 'application/json';
  const res = await fetch(`${endpoints.admin.endpoint}${path}`, {
    method, headers, body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let parsed = text;
  try {
    parsed = text ? JSON.parse(text) : null;
  } catch {
    // not JSON: answered as text
  }
  return { status: res.status, ok: res.ok, body: parsed };
}

/** Like adminRequest, but answers the JSON body and throws on an HTTP error. */
export async function admin(endpoints, path, method = 'GET', body = undefined) {
  const r = await adminRequest(endpoints, path, { method, body });
  if (!r.ok) throw new Error(`admin ${method} ${path}: HTTP ${r.status} ${JSON.stringify(r.body)}`);
  return r.body;
}
