// Small HTTP helpers shared by the stand-ins: body reading, JSON answers, CORS and listening.
import crypto from 'node:crypto';
import http from 'node:http';

export const HOST = '127.0.0.1';

/** Compares two texts in a time that does not depend on where they differ. */
export function safeEqual(a, b) {
  const x = Buffer.from(String(a));
  const y = Buffer.from(String(b));
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

/** Reads the whole request body into a Buffer, refusing bodies above `limit` bytes. */
export function readBody(req, limit = 64 * 1024 * 1024) {
  return new Promise((resolve, reject) => {
    const parts = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > limit) {
        reject(Object.assign(new Error('request body too large'), { status: 413 }));
        req.destroy();
        return;
      }
      parts.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(parts)));
    req.on('error', reject);
  });
}

/**
 * CORS headers for browser callers. The pages run from a custom scheme, so any origin is allowed
 * and echoed back; preflights get every requested header.
 */
export function corsHeaders(req, exposed = []) {
  const origin = req.headers.origin;
  const headers = {
    'access-control-allow-origin': origin || '*',
    'access-control-allow-methods': 'GET, POST, PUT, DELETE, OPTIONS',
    'access-control-allow-headers': req.headers['access-control-request-headers'] || '*',
    'access-control-max-age': '600',
  };
  if (origin) {
    headers['access-control-allow-credentials'] = 'true';
    headers.vary = 'Origin';
  }
  if (exposed.length) headers['access-control-expose-headers'] = exposed.join(', ');
  return headers;
}

export function send(req, res, status, body, headers = {}, exposed = []) {
  const payload = body === undefined || body === null ? '' : Buffer.isBuffer(body) ? body : String(body);
  res.writeHead(status, { ...(res.withoutCors ? {} : corsHeaders(req, exposed)), 'content-length': Buffer.byteLength(payload), ...headers });
  res.end(payload);
}

export function sendJson(req, res, status, value, headers = {}, exposed = []) {
  send(req, res, status, JSON.stringify(value), { 'content-type': 'application/json', ...headers }, exposed);
}

/** Parses a JSON body; a body that is not JSON gives an error carrying status 400. */
export function parseJson(buffer) {
  const text = buffer.toString('utf8');
  if (text.trim() === '') return {};
  try {
    return JSON.parse(text);
  } catch (e) {
    throw Object.assign(new Error(`body is not valid JSON: ${e.message}`), { status: 400 });
  }
}

/**
 * Creates a server whose handler may be async; thrown errors become a JSON 500 (or their status).
 * With `cors: false` no answer carries CORS headers (browsers then refuse cross-origin calls).
 */
export function createServer(handler, { cors = true } = {}) {
  const server = http.createServer((req, res) => {
    res.withoutCors = !cors;
    Promise.resolve()
      .then(() => handler(req, res))
      .catch((err) => {
        if (res.headersSent) {
          res.destroy(err);
          return;
        }
        sendJson(req, res, err.status || 500, { message: err.message || String(err) });
      });
  });
  server.keepAliveTimeout = 5000;
  return server;
}

/** Listens on 127.0.0.1 at `port` (0 picks a free port); resolves with the bound port. */
export function listen(server, port) {
  return new Promise((resolve, reject) => {
    const onError = (err) => reject(err);
    server.once('error', onError);
    server.listen(port, HOST, () => {
      server.off('error', onError);
      resolve(server.address().port);
    });
  });
}

export function closeServer(server) {
  return new Promise((resolve) => {
    if (!server.listening) return resolve();
    server.close(() => resolve());
    server.closeAllConnections?.();
  });
}

/** Request headers in the order and spelling they arrived in, as [name, value] pairs. */
export function rawHeaderPairs(req) {
  const pairs = [];
  for (let i = 0; i < req.rawHeaders.length; i += 2) pairs.push([req.rawHeaders[i], req.rawHeaders[i + 1]]);
  return pairs;
}
