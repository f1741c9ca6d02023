#!/usr/bin/env node
// Starts the local stand-ins of the cloud services on 127.0.0.1 and prints where they listen.
// Usage: node standins/start.mjs [--data-dir DIR] [--reset] [--ports auto|name=port,...]
//        [--port-base N] [--token-lifetime S] [--refresh-lifetime S] [--challenge-lifetime S] [--clock-offset S]
//        [--keepalive-ms MS] [--s3-rate-kbit N] [--verbose]
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { parseArgs } from 'node:util';
import { DEFAULT_PORTS, SERVICES, startStandins } from './lib/standins.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

function usage(message) {
  if (message) console.error(`start: ${message}`);
  console.error(fs.readFileSync(fileURLToPath(import.meta.url), 'utf8').split('\n').slice(2, 5).map((l) => l.replace(/^\/\/ ?/, '')).join('\n'));
  process.exit(2);
}

function positiveNumber(name, text) {
  if (text === undefined) return undefined;
  const value = Number(text);
  if (!Number.isFinite(value) || value <= 0) usage(`--${name} needs a positive number, got "${text}"`);
  return value;
}

function anyNumber(name, text) {
  if (text === undefined) return undefined;
  const value = Number(text);
  if (!Number.isFinite(value)) usage(`--${name} needs a number of seconds, got "${text}"`);
  return value;
}

function parsePorts(text, base) {
  if (base !== undefined) {
    const b = Number(base);
    if (!Number.isInteger(b) || b < 1 || b > 65535 - SERVICES.length) usage(`--port-base needs a port number, got "${base}"`);
    return Object.fromEntries(SERVICES.map((s, i) => [s, b + i]));
  }
  if (text === undefined) return { ...DEFAULT_PORTS };
  if (text === 'auto') return Object.fromEntries(SERVICES.map((s) => [s, 0]));
  const ports = { ...DEFAULT_PORTS };
  for (const part of text.split(',')) {
    const [name, value] = part.split('=');
    const port = Number(value);
    if (!SERVICES.includes(name)) usage(`unknown service "${name}" in --ports (known: ${SERVICES.join(', ')})`);
    if (!Number.isInteger(port) || port < 0 || port > 65535) usage(`bad port "${value}" for ${name}`);
    ports[name] = port;
  }
  return ports;
}

let args;
try {
  args = parseArgs({
    options: {
      'data-dir': { type: 'string', default: path.join(here, '.data') },
      reset: { type: 'boolean', default: false },
      ports: { type: 'string' },
      'port-base': { type: 'string' },
      'token-lifetime': { type: 'string' },
      'refresh-lifetime': { type: 'string' },
      'clock-offset': { type: 'string' },
      'challenge-lifetime': { type: 'string' },
      'keepalive-ms': { type: 'string' },
      's3-rate-kbit': { type: 'string' },
      verbose: { type: 'boolean', default: false },
      help: { type: 'boolean', default: false },
    },
  }).values;
} catch (e) {
  usage(e.message);
}
if (args.help) usage();

const dataDir = path.resolve(args['data-dir']);
if (args.reset) fs.rmSync(dataDir, { recursive: true, force: true });

const standins = await startStandins({
  dataDir,
  ports: parsePorts(args.ports, args['port-base']),
  tokenLifetime: positiveNumber('token-lifetime', args['token-lifetime']),
  refreshLifetime: positiveNumber('refresh-lifetime', args['refresh-lifetime']),
  clockOffset: anyNumber('clock-offset', args['clock-offset']),
  challengeLifetime: positiveNumber('challenge-lifetime', args['challenge-lifetime']),
  keepAliveMs: positiveNumber('keepalive-ms', args['keepalive-ms']),
  s3RateKbit: positiveNumber('s3-rate-kbit', args['s3-rate-kbit']),
  quiet: !args.verbose,
}).catch((e) => {
  console.error(`start: ${e.message}`);
  process.exit(1);
});

// The endpoints as one JSON document on standard output (also in DATA_DIR/standins-endpoints.json).
process.stdout.write(`${JSON.stringify(standins.endpoints, null, 2)}\n`);
console.error(`stand-ins ready; endpoints written to ${path.join(dataDir, 'standins-endpoints.json')}`);

let stopping = false;
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    if (stopping) return;
    stopping = true;
    standins.close().then(() => process.exit(0));
  });
}
