// The realtime remote-action subscription over AppSync's WebSocket protocol, actions sent through
// the admin endpoint and the admin command line, and the analytics capture endpoint.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import WebSocket from 'ws';
import { admin, adminRequest, getJson, postJson, READY, signIn, startForTest } from '../testing/helpers.mjs';
import { SUB } from '../testing/documents.mjs';

const root = path.dirname(path.dirname(fileURLToPath(import.meta.url)));
const SUBSCRIPTION = 'subscription AccionesClienteSub($cognitoSub: ID!) { onAccionCliente(cognitoSub: $cognitoSub) { data __typename } }';

let s;
let token;
before(async () => {
  s = await startForTest();
  token = (await signIn(s.endpoints, READY)).AccessToken;
});
after(() => s.close());

/**
 * A realtime client: connects with the handshake header and queues every message it receives.
 * `path` and `protocols` replace the realtime path and the "graphql-ws" subprotocol.
 */
async function connect(authorization, { path: wsPath, protocols = ['graphql-ws'] } = {}) {
  const host = new URL(s.endpoints.graphql.endpoint).host;
  const header = Buffer.from(JSON.stringify({ Authorization: authorization, host })).toString('base64');
  const url = new URL(s.endpoints.graphql.realtimeEndpoint);
  if (wsPath) url.pathname = wsPath;
  const ws = new WebSocket(`${url.href}?header=${header}&payload=e30=`, protocols);
  const queue = [];
  const waiters = [];
  ws.on('message', (raw) => {
    const m = JSON.parse(raw.toString());
    const i = waiters.findIndex((w) => w.match(m));
    if (i >= 0) waiters.splice(i, 1)[0].resolve(m);
    else queue.push(m);
  });
  const closed = new Promise((resolve) => ws.once('close', (code) => resolve(code)));
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
    ws.once('unexpected-response', (req, res) => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode })));
  });
  return {
    closed,
    ws,
    send: (m) => ws.send(JSON.stringify(m)),
    next(type, timeout = 3000) {
      const match = (m) => m.type === type;
      const i = queue.findIndex(match);
      if (i >= 0) return Promise.resolve(queue.splice(i, 1)[0]);
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => reject(new Error(`no ${type} message`)), timeout);
        waiters.push({ match, resolve: (m) => { clearTimeout(timer); resolve(m); } });
      });
    },
  };
}

function start(client, id, cognitoSub, authorization) {
  client.send({
    id, type: 'start',
    payload: {
      data: JSON.stringify({ query: SUBSCRIPTION, variables: { cognitoSub } }),
      extensions: { authorization: { Authorization: authorization, host: '127.0.0.1', 'x-amz-user-agent': 'aws-amplify/test' } },
    },
  });
}

describe('realtime', () => {
  test('handshake, keep-alive, start, an admin-sent action, stop', async () => {
    const c = await connect(`Bearer ${token}`);
    c.send({ type: 'connection_init' });
    const ack = await c.next('connection_ack');
    assert.equal(ack.payload.connectionTimeoutMs, 300000);
    await c.next('ka');
    start(c, 'sub-1', SUB, token);
    assert.deepEqual(await c.next('start_ack'), { type: 'start_ack', id: 'sub-1' });

    const sent = await admin(s.endpoints, '/actions', 'POST', { user: READY.username, tipo: 'ALERT', mensaje: 'Mira a la cámara' });
    assert.equal(sent.delivered, 1);
    const data = await c.next('data');
    assert.equal(data.id, 'sub-1');
    assert.deepEqual(data.payload.data.onAccionCliente, { data: '{"tipo":"ALERT","mensaje":"Mira a la cámara"}', __typename: 'AccionCliente' });

    // A text that is not JSON goes through as it is.
    await admin(s.endpoints, '/actions', 'POST', { cognitoSub: SUB, data: 'esto no es JSON' });
    assert.equal((await c.next('data')).payload.data.onAccionCliente.data, 'esto no es JSON');

    // The start's authorization as it arrived is recorded.
    const [recorded] = await admin(s.endpoints, '/_test/graphql-requests?transport=realtime');
    assert.equal(recorded.headers.start.Authorization, token);
    assert.equal(recorded.headers.connection.Authorization, `Bearer ${token}`);

    c.send({ type: 'stop', id: 'sub-1' });
    assert.deepEqual(await c.next('complete'), { type: 'complete', id: 'sub-1' });
    assert.equal((await admin(s.endpoints, '/actions', 'POST', { cognitoSub: SUB, tipo: 'LOG_OUT' })).delivered, 0);
    c.ws.close();
  });

  test('refusals: bad handshake token, another user, injected subscription error', async () => {
    const bad = await connect('Bearer nope');
    bad.send({ type: 'connection_init' });
    const refused = await bad.next('connection_error');
    assert.equal(refused.payload.errors[0].errorType, 'UnauthorizedException');

    const c = await connect(`Bearer ${token}`);
    c.send({ type: 'connection_init' });
    await c.next('connection_ack');
    start(c, 'other', '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c02', token);
    assert.equal((await c.next('error')).payload.errors[0].errorType, 'Unauthorized');
    start(c, 'mine', SUB, token);
    await c.next('start_ack');
    const failed = await admin(s.endpoints, '/_test/subscription-error', 'POST', { user: READY.username, message: 'se cayó' });
    assert.equal(failed.failed, 1);
    const error = await c.next('error');
    assert.equal(error.id, 'mine');
    assert.equal(error.payload.errors[0].message, 'se cayó');
    c.ws.close();
  });

  test('admin command line sends an action to a user', async () => {
    const c = await connect(`Bearer ${token}`);
    c.send({ type: 'connection_init' });
    await c.next('connection_ack');
    start(c, 'cli', SUB, token);
    await c.next('start_ack');
    const { stdout } = await promisify(execFile)(process.execPath, [
      path.join(root, 'admin.mjs'), 'send-action', '--data-dir', s.dataDir, '--user', READY.username, '--tipo', 'LOG_OUT',
    ]);
    assert.equal(JSON.parse(stdout).delivered, 1);
    assert.equal((await c.next('data')).payload.data.onAccionCliente.data, '{"tipo":"LOG_OUT"}');
    c.ws.close();
  });
});

describe('a slow realtime link', () => {
  test('every message to the client is held for the latency, in order, and the subscription counts only once started', async () => {
    const DELAY = 400;
    assert.deepEqual(await admin(s.endpoints, '/_test/realtime/link', 'POST', { delayMs: DELAY }), { delayMs: DELAY });
    try {
      const c = await connect(`Bearer ${token}`);
      const order = [];
      c.ws.on('message', (raw) => order.push(JSON.parse(raw.toString()).type));
      const sentAt = Date.now();
      c.send({ type: 'connection_init' });
      start(c, 'slow', SUB, token);
      await c.next('connection_ack', 5000);
      assert.ok(Date.now() - sentAt >= DELAY, 'the acknowledgement came before the latency had passed');
      // The server has the subscription once the start arrived, before its acknowledgement reaches the client.
      assert.equal((await admin(s.endpoints, '/_test/subscriptions')).filter((x) => x.id === 'slow').length, 1);
      await c.next('start_ack', 5000);
      assert.deepEqual(order, ['connection_ack', 'start_ack']);
      c.ws.close();
    } finally {
      await admin(s.endpoints, '/_test/realtime/link', 'POST', { delayMs: 0 });
    }
    assert.deepEqual(await admin(s.endpoints, '/_test/realtime/link'), { delayMs: 0 });
    assert.equal((await adminRequest(s.endpoints, '/_test/realtime/link', { method: 'POST', body: { delayMs: -1 } })).status, 400);
  });
});

describe('realtime handshake and malformed messages', () => {
  test('the handshake is refused as the real service refuses it', async () => {
    for (const wsPath of ['/graphql', '/', '/graphql/realtime/otra', '/otra/realtime']) {
      await assert.rejects(connect(`Bearer ${token}`, { path: wsPath }), (e) => e.status === 404, wsPath);
    }
    const cases = [
      { name: 'no subprotocol', protocols: [], message: 'NoProtocolError' },
      { name: 'another subprotocol', protocols: ['graphql-transport-ws'], message: 'SubProtocolNotSupportedError' },
    ];
    for (const c of cases) {
      const client = await connect(`Bearer ${token}`, { protocols: c.protocols });
      const refused = await client.next('connection_error');
      assert.deepEqual(refused.payload.errors, [{ message: c.message, errorCode: 400 }], c.name);
      await client.closed;
    }
  });

  test('start before connection_init is refused; after it the same start is accepted', async () => {
    const c = await connect(`Bearer ${token}`);
    start(c, 'early', SUB, token);
    const refused = await c.next('error');
    assert.equal(refused.id, 'early');
    assert.equal(refused.payload.errors[0].errorType, 'UnauthorizedException');
    assert.deepEqual(await admin(s.endpoints, '/_test/subscriptions'), []);
    c.send({ type: 'connection_init' });
    await c.next('connection_ack');
    start(c, 'early', SUB, token);
    await c.next('start_ack');
    c.ws.close();
  });

  test('every malformed message gets an error and the services stay up', async () => {
    const c = await connect(`Bearer ${token}`);
    c.send({ type: 'connection_init' });
    await c.next('connection_ack');
    const messages = [
      'null', '42', '"texto"', '[]', '{}', 'true', '{"type":5}', '{"type":null}', 'no es JSON', '{"type":"start"}',
      '{"type":"start","id":"x","payload":null}', '{"type":"start","id":{"a":1},"payload":{"data":"{}"}}',
      '{"type":"start","id":"y","payload":{"data":"null","extensions":null}}', '{"type":"stop"}', '{"type":"desconocido","id":"z"}',
      '{"type":"connection_init","payload":null}', Buffer.from([0xff, 0x00, 0x13]),
    ];
    for (const m of messages) {
      c.ws.send(m);
      const answer = await c.next(String(m).includes('connection_init') ? 'connection_ack' : 'error');
      if (answer.type === 'error') assert.ok(answer.payload.errors[0].message, String(m));
    }
    start(c, 'ok', SUB, token);
    await c.next('start_ack');
    c.ws.close();

    const fresh = await connect(`Bearer ${token}`);
    fresh.send({ type: 'connection_init' });
    await fresh.next('connection_ack');
    fresh.ws.close();
    assert.equal((await admin(s.endpoints, '/endpoints')).ports.graphql, s.endpoints.ports.graphql);
    assert.equal((await fetch(`${s.endpoints.analytics.host}/flags/?v=2`, { method: 'POST', body: '{}' })).status, 200);
  });
});

describe('analytics capture', () => {
  test('JSON, gzip and base64 bodies as the browser client sends them', async () => {
    const host = s.endpoints.analytics.host;
    const ev = (name) => ({ event: name, properties: { distinct_id: 'u1', token: s.endpoints.analytics.token } });
    await fetch(`${host}/e/?ip=0&_=1&ver=1.455.2`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(ev('json_event')) });
    await fetch(`${host}/e/?ip=0&_=2&ver=1.455.2&compression=gzip-js`, {
      method: 'POST', headers: { 'content-type': 'text/plain' }, body: zlib.gzipSync(JSON.stringify([ev('gzip_a'), ev('gzip_b')])),
    });
    const b64 = Buffer.from(JSON.stringify(ev('base64_event'))).toString('base64');
    await fetch(`${host}/e/?compression=base64`, { method: 'POST', headers: { 'content-type': 'application/x-www-form-urlencoded' }, body: `data=${encodeURIComponent(b64)}` });
    await fetch(`${host}/batch/`, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ api_key: 'k', batch: [ev('batch_event')] }) });
    const events = await getJson(`${host}/_test/events`);
    assert.deepEqual(events.map((e) => e.event), ['json_event', 'gzip_a', 'gzip_b', 'base64_event', 'batch_event']);
    assert.equal(events[1].compression, 'gzip-js');
    assert.equal((await getJson(`${host}/_test/events?event=gzip_b`)).length, 1);
    const flags = await postJson(`${host}/flags/?v=2`, { token: 't', distinct_id: 'u1' });
    assert.deepEqual(flags.body.featureFlags, {});
    const bad = await fetch(`${host}/e/`, { method: 'POST', body: 'not json at all {' });
    assert.equal(bad.status, 400);
  });
});

test('start.mjs starts everything, writes the endpoints file and stops on SIGTERM', async () => {
  const dataDir = fs.mkdtempSync(path.join(s.dataDir, 'cli-'));
  const child = spawn(process.execPath, [path.join(root, 'start.mjs'), '--data-dir', dataDir, '--ports', 'auto'], { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  await new Promise((resolve, reject) => {
    child.stderr.on('data', (d) => { if (String(d).includes('ready')) resolve(); });
    child.once('exit', (code) => reject(new Error(`exited ${code}`)));
  });
  const printed = JSON.parse(out);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(dataDir, 'standins-endpoints.json'), 'utf8')), printed);
  assert.equal(printed.env.PUBLIC_APPLICANT_OBJECTS_BUCKET, 'zelvane-applicant-objects-dev');
  assert.equal((await admin(printed, '/endpoints')).ports.graphql, printed.ports.graphql);
  child.kill('SIGTERM');
  assert.equal(await new Promise((resolve) => child.once('exit', resolve)), 0);

  const refused = await promisify(execFile)(process.execPath, [path.join(root, 'start.mjs'), '--token-lifetime', 'x']).catch((e) => e);
  assert.equal(refused.code, 2);
  assert.match(refused.stderr, /--token-lifetime needs a positive number/);
});
