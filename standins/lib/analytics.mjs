// Analytics capture stand-in, compatible with what the PostHog browser client sends: events to
// /e/, /i/v0/e/, /capture/, /batch/ (and /engage/, /s/), flags to /flags/ and /decide/, remote
// configuration from /array/<token>/config. Bodies may be JSON, gzip ("gzip-js") or base64
// (a "data=" form or a bare base64 text). Every event is stored; tests read them at /_test/events.
import zlib from 'node:zlib';
import { createServer, parseJson, readBody, send, sendJson } from './http.mjs';

const EVENT_PATHS = new Set(['/e', '/i/v0/e', '/capture', '/batch', '/engage', '/s', '/track']);

/**
 * The small script file that the pages' network test fetches (the package-CDN path of a public
 * deployment). POST /_test/reachability {"reachable": false} makes every request for it end without
 * an answer (the connection is dropped), as when the network is down; {"reachable": true} undoes it.
 */
export const REACHABILITY_PATH = '/npm/ping@0.4.4/index.min.js';
const REACHABILITY_SCRIPT = '/* reachability test file */\n';

/** Decodes one request body into the JSON value it carries. */
export function decodeAnalyticsBody(buffer, contentType = '') {
  let bytes = buffer;
  if (bytes.length >= 2 && bytes[0] === 0x1f && bytes[1] === 0x8b) {
    bytes = zlib.gunzipSync(bytes);
  }
  let text = bytes.toString('utf8').trim();
  if (contentType.includes('application/x-www-form-urlencoded') || text.startsWith('data=')) {
    const data = new URLSearchParams(text).get('data');
    if (data === null) throw new Error('form body has no data field');
    text = data.trim();
  }
  if (text !== '' && !text.startsWith('{') && !text.startsWith('[')) {
    // base64 (posthog-js writes it URL-encoded inside forms; sendBeacon sends it bare).
    text = Buffer.from(text, 'base64').toString('utf8');
  }
  return text === '' ? null : JSON.parse(text);
}

/** The events of a decoded body: a single event, a list, or {batch: [...]} / {data: [...]}. */
function eventsOf(value) {
  if (value == null) return [];
  if (Array.isArray(value)) return value;
  if (Array.isArray(value.batch)) return value.batch.map((e) => ({ api_key: value.api_key, ...e }));
  if (Array.isArray(value.data)) return value.data;
  return [value];
}

export class AnalyticsCapture {
  constructor({ db, token }) {
    this.db = db;
    this.token = token;
    this.reachable = true;
    this.insert = db.prepare(
      'INSERT INTO analytics_events (at, path, compression, content_type, event) VALUES (?, ?, ?, ?, ?)',
    );
  }

  events({ event, since } = {}) {
    const rows = this.db.prepare('SELECT * FROM analytics_events WHERE id > ? ORDER BY id').all(Number(since) || 0);
    return rows
      .map((r) => ({ id: r.id, at: r.at, path: r.path, compression: r.compression, contentType: r.content_type, ...JSON.parse(r.event) }))
      .filter((e) => !event || e.event === event);
  }

  clear() {
    this.db.prepare('DELETE FROM analytics_events').run();
  }

  server() {
    return createServer(async (req, res) => {
      if (req.method === 'OPTIONS') return send(req, res, 204, '');
      const url = new URL(req.url, 'http://x');
      const path = url.pathname.replace(/\/+$/, '') || '/';
      if (path === '/_test/events') {
        if (req.method === 'DELETE') {
          this.clear();
          return sendJson(req, res, 200, { cleared: true });
        }
        return sendJson(req, res, 200, this.events({ event: url.searchParams.get('event'), since: url.searchParams.get('since') }));
      }
      if (path === '/_test/reachability') {
        if (req.method === 'POST') this.reachable = parseJson(await readBody(req)).reachable !== false;
        return sendJson(req, res, 200, { reachable: this.reachable });
      }
      if (path === REACHABILITY_PATH) {
        if (!this.reachable) return req.socket.destroy();
        return send(req, res, 200, REACHABILITY_SCRIPT, { 'content-type': 'application/javascript', 'cache-control': 'no-store' });
      }
      if (path === '/flags' || path === '/decide') {
        await readBody(req);
        return sendJson(req, res, 200, {
          featureFlags: {}, featureFlagPayloads: {}, flags: {}, errorsWhileComputingFlags: false,
          sessionRecording: false, supportedCompression: ['gzip', 'gzip-js'], config: { enable_collect_everything: false },
          requestId: 'local',
        });
      }
      const configMatch = path.match(/^\/array\/([^/]+)\/config(\.js)?$/);
      if (configMatch) {
        const config = { token: configMatch[1], supportedCompression: ['gzip', 'gzip-js'], hasFeatureFlags: false, sessionRecording: false, heatmaps: false, surveys: false, siteApps: [] };
        if (configMatch[2]) {
          return send(req, res, 200, `(function(){window._POSTHOG_REMOTE_CONFIG=window._POSTHOG_REMOTE_CONFIG||{};window._POSTHOG_REMOTE_CONFIG[${JSON.stringify(configMatch[1])}]={config:${JSON.stringify(config)},siteApps:[]};})();`, { 'content-type': 'application/javascript' });
        }
        return sendJson(req, res, 200, config);
      }
      if (path.startsWith('/static/')) return send(req, res, 200, '', { 'content-type': 'application/javascript' });
      if (EVENT_PATHS.has(path) && (req.method === 'POST' || req.method === 'GET')) {
        const compression = url.searchParams.get('compression') || '';
        let value;
        try {
          if (req.method === 'GET') {
            const data = url.searchParams.get('data');
            value = data ? decodeAnalyticsBody(Buffer.from(`data=${encodeURIComponent(data)}`), 'application/x-www-form-urlencoded') : null;
          } else {
            value = decodeAnalyticsBody(await readBody(req), String(req.headers['content-type'] || ''));
          }
        } catch (e) {
          return sendJson(req, res, 400, { type: 'validation_error', code: 'invalid_payload', detail: `Malformed request data: ${e.message}` });
        }
        const at = Date.now();
        for (const event of eventsOf(value)) {
          this.insert.run(at, path, compression || null, String(req.headers['content-type'] || ''), JSON.stringify(event));
        }
        return sendJson(req, res, 200, { status: 1 });
      }
      return sendJson(req, res, 404, { message: 'Not found' });
    });
  }
}
