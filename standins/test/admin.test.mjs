// The admin endpoint answers only callers that send the token of the running stand-ins, and it
// never answers a browser's cross-origin checks.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { adminHeaders, adminRequest, READY, startForTest } from '../testing/helpers.mjs';

let s;
before(async () => { s = await startForTest(); });
after(() => s.close());

const ROUTES = [
  ['GET', '/endpoints'],
  ['POST', '/actions', { user: READY.username, tipo: 'LOG_OUT' }],
  ['POST', '/_test/users', { username: 'intruso', password: 'Intruso#2025' }],
  ['GET', '/_test/tables/answers'],
  ['DELETE', '/_test/graphql-requests'],
  ['POST', '/_test/faults', { field: 'spInstitucion', message: 'x' }],
];
const ORIGIN = 'https://pagina-ajena.example';

function call(method, route, body, headers = {}) {
  return fetch(`${s.endpoints.admin.endpoint}${route}`, {
    method, headers: { origin: ORIGIN, 'content-type': 'application/json', ...headers }, body: body && JSON.stringify(body),
  });
}
const corsHeaders = (res) => [...res.headers.keys()].filter((h) => h.startsWith('access-control-'));

test('without its token every route is refused with 401 and no CORS headers', async () => {
  const token = s.endpoints.admin.token;
  const credentials = [
    ['no authorization', {}],
    ['a wrong token', { authorization: `Bearer ${'x'.repeat(token.length)}` }],
    ['the token without "Bearer"', { authorization: token }],
    ['another scheme', { authorization: `Basic ${token}` }],
  ];
  for (const [method, route, body] of ROUTES) {
    for (const [name, headers] of credentials) {
      const res = await call(method, route, body, headers);
      assert.equal(res.status, 401, `${method} ${route}, ${name}`);
      assert.deepEqual(corsHeaders(res), [], `${method} ${route}, ${name}`);
      assert.ok(!(await res.text()).includes(token));
    }
    const preflight = await call('OPTIONS', route, undefined, { 'access-control-request-method': method });
    assert.notEqual(preflight.status, 204, `preflight ${route}`);
    assert.deepEqual(corsHeaders(preflight), [], `preflight ${route}`);
  }
  // Nothing happened: no user made, no action recorded.
  assert.equal((await adminRequest(s.endpoints, '/_test/tables/remote_actions')).body.length, 0);
  assert.equal(s.userPool.user('intruso'), undefined);
});

test('with its token the routes answer, still without CORS headers', async () => {
  for (const [method, route, body] of ROUTES) {
    const res = await call(method, route, body, adminHeaders(s.endpoints));
    assert.equal(res.status, 200, `${method} ${route}: ${await res.clone().text()}`);
    assert.deepEqual(corsHeaders(res), [], `${method} ${route}`);
  }
});

test('the token is random per start and kept only in the endpoints document, readable by its owner alone', async () => {
  const file = path.join(s.dataDir, 'standins-endpoints.json');
  const written = JSON.parse(fs.readFileSync(file, 'utf8'));
  assert.equal(written.admin.token, s.endpoints.admin.token);
  assert.match(written.admin.token, /^[A-Za-z0-9_-]{43}$/);
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(JSON.stringify(written.env).includes(written.admin.token), false);
  const other = await startForTest();
  try {
    assert.notEqual(other.endpoints.admin.token, s.endpoints.admin.token);
    assert.equal((await adminRequest({ admin: { ...other.endpoints.admin, token: s.endpoints.admin.token } }, '/endpoints')).status, 401);
  } finally {
    await other.close();
  }
});
