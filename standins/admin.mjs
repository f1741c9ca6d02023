#!/usr/bin/env node
// Talks to running stand-ins through their admin endpoint.
//   node standins/admin.mjs send-action --user NAME|--sub SUB --tipo TIPO [--mensaje TEXT] [--raw TEXT]
//   node standins/admin.mjs subscription-error --user NAME|--sub SUB [--message TEXT]
//   node standins/admin.mjs requests [--operation NAME] | events [--event NAME] | table NAME | endpoints
// The admin address and its token come from DATA_DIR/standins-endpoints.json (--data-dir, default
// standins/.data, or the file named by ZELVANE_STANDINS_ENDPOINTS); --admin URL overrides the address.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { adminHeaders, readEndpoints } from './testing/admin-client.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function fail(message, code = 2) {
  console.error(`admin: ${message}`);
  if (code === 2) {
    console.error(fs.readFileSync(fileURLToPath(import.meta.url), 'utf8').split('\n').slice(2, 7).map((l) => l.replace(/^\/\/ ?/, '')).join('\n'));
  }
  process.exit(code);
}

let parsed;
try {
  parsed = parseArgs({
    allowPositionals: true,
    options: {
      admin: { type: 'string' },
      'data-dir': { type: 'string' },
      user: { type: 'string' },
      sub: { type: 'string' },
      tipo: { type: 'string' },
      mensaje: { type: 'string' },
      raw: { type: 'string' },
      message: { type: 'string' },
      operation: { type: 'string' },
      event: { type: 'string' },
    },
  });
} catch (e) {
  fail(e.message);
}
const { values: o, positionals } = parsed;
const [command, arg] = positionals;
if (!command) fail('no command given');

const file = !o['data-dir'] && process.env.ZELVANE_STANDINS_ENDPOINTS
  ? path.resolve(process.env.ZELVANE_STANDINS_ENDPOINTS)
  : path.join(path.resolve(o['data-dir'] || path.join(here, '.data')), 'standins-endpoints.json');
if (!fs.existsSync(file)) fail(`${file} not found: start the stand-ins first (or give --data-dir)`, 1);
const endpoints = readEndpoints(file);
const adminUrl = o.admin || endpoints.admin.endpoint;
const analyticsUrl = endpoints.analytics.host;

async function call(method, url, body) {
  let res;
  const headers = url.startsWith(adminUrl) ? adminHeaders(endpoints) : {};
  if (body) headers['content-type'] = 'application/json';
  try {
    res = await fetch(url, { method, headers, body: body ? JSON.stringify(body) : undefined });
  } catch (e) {
    fail(`cannot reach ${url}: ${e.cause?.message || e.message}`, 1);
  }
  const text = await res.text();
  if (!res.ok) fail(`${method} ${url} answered ${res.status}: ${text}`, 1);
  return JSON.parse(text);
}

const who = () => {
  if (o.sub) return { cognitoSub: o.sub };
  if (o.user) return { user: o.user };
  return fail('give --user NAME or --sub SUB');
};

let result;
switch (command) {
  case 'send-action': {
    const body = who();
    if (o.raw !== undefined) body.data = o.raw;
    else if (o.tipo) {
      body.tipo = o.tipo;
      if (o.mensaje !== undefined) body.mensaje = o.mensaje;
    } else fail('give --tipo TIPO (LOG_OUT, BLOCK_EXAM, ENTER_FULLSCREEN, EXIT_FULLSCREEN, ALERT, ...) or --raw TEXT');
    result = await call('POST', `${adminUrl}/actions`, body);
    if (result.delivered === 0) console.error('admin: nobody is subscribed for that user; the action was recorded but not delivered');
    break;
  }
  case 'subscription-error':
    result = await call('POST', `${adminUrl}/_test/subscription-error`, { ...who(), message: o.message });
    break;
  case 'requests': {
    const q = o.operation ? `?operationName=${encodeURIComponent(o.operation)}` : '';
    result = await call('GET', `${adminUrl}/_test/graphql-requests${q}`);
    break;
  }
  case 'events': {
    result = await call('GET', `${analyticsUrl}/_test/events${o.event ? `?event=${encodeURIComponent(o.event)}` : ''}`);
    break;
  }
  case 'table':
    if (!arg) fail('give a table name');
    result = await call('GET', `${adminUrl}/_test/tables/${encodeURIComponent(arg)}`);
    break;
  case 'endpoints':
    result = await call('GET', `${adminUrl}/endpoints`);
    break;
  default:
    fail(`unknown command ${command}`);
}
process.stdout.write(`${JSON.stringify(result, null, 2)}\n`);
