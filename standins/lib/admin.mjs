// Local admin endpoint: remote actions to a user, and what tests need to read or steer. Only
// callers holding the token of this start (from the endpoints document) are answered, and no
// answer carries CORS headers, so web pages cannot use it.
import { READABLE_TABLES } from './db.mjs';
import { createServer, parseJson, readBody, safeEqual, sendJson } from './http.mjs';

/** True when `header` is exactly "Bearer <token>". */
export function hasAdminToken(header, token) {
  return safeEqual(typeof header === 'string' ? header : '', `Bearer ${token}`);
}

export function createAdminServer({ db, api, userPool, endpoints, token, s3Front }) {
  if (typeof token !== 'string' || token.length < 32) throw new Error('the admin endpoint needs a random token');
  const subOf = (body) => {
    if (body.cognitoSub) return String(body.cognitoSub);
    if (body.user || body.username) {
      const user = userPool.user(body.user || body.username);
      if (!user) throw Object.assign(new Error(`unknown user ${body.user || body.username}`), { status: 404 });
      return user.sub;
    }
    throw Object.assign(new Error('give user or cognitoSub'), { status: 400 });
  };

  return createServer(async (req, res) => {
    if (!hasAdminToken(req.headers.authorization, token)) {
      req.resume();
      return sendJson(req, res, 401, { message: 'The admin endpoint needs "authorization: Bearer <admin.token>" from the endpoints document.' }, {
        'www-authenticate': 'Bearer',
      });
    }
    const url = new URL(req.url, 'http://x');
    const path = url.pathname.replace(/\/+$/, '') || '/';
    const body = req.method === 'POST' ? parseJson(await readBody(req, 1024 * 1024)) : {};
    const route = `${req.method} ${path}`;

    if (route === 'GET /' || route === 'GET /endpoints') return sendJson(req, res, 200, endpoints());

    if (route === 'POST /actions') {
      // A remote action: {tipo, mensaje} becomes its JSON text; `data` sends a raw text as it is.
      const sub = subOf(body);
      let data;
      if (typeof body.data === 'string') data = body.data;
      else {
        if (!body.tipo) throw Object.assign(new Error('give tipo (or a raw data text)'), { status: 400 });
        const action = { tipo: String(body.tipo) };
        if (body.mensaje !== undefined) action.mensaje = body.mensaje;
        data = JSON.stringify(action);
      }
      const delivered = await api.publish(sub, data);
      return sendJson(req, res, 200, { cognitoSub: sub, data, delivered });
    }

    if (route === 'POST /_test/subscription-error') {
      const failed = api.failSubscriptions(subOf(body), body.message);
      return sendJson(req, res, 200, { failed });
    }
    if (route === 'GET /_test/subscriptions') return sendJson(req, res, 200, api.listSubscriptions());
    // The realtime link's latency: {"delayMs": N} holds every message to a client N ms.
    if (path === '/_test/realtime/link') {
      if (req.method === 'POST') return sendJson(req, res, 200, api.setRealtimeDelay(body.delayMs));
      return sendJson(req, res, 200, { delayMs: api.realtimeDelayMs });
    }

    if (path === '/_test/graphql-requests') {
      if (req.method === 'DELETE') {
        db.prepare('DELETE FROM graphql_requests').run();
        return sendJson(req, res, 200, { cleared: true });
      }
      const rows = db.prepare('SELECT * FROM graphql_requests WHERE id > ? ORDER BY id').all(Number(url.searchParams.get('since')) || 0);
      const operation = url.searchParams.get('operationName');
      const transport = url.searchParams.get('transport');
      return sendJson(req, res, 200, rows
        .filter((r) => (!operation || r.operation_name === operation) && (!transport || r.transport === transport))
        .map((r) => ({
          id: r.id, at: r.at, transport: r.transport, method: r.method, path: r.path, headers: JSON.parse(r.headers),
          body: r.body, operationName: r.operation_name, status: r.status,
        })));
    }

    // Object-store faults: {"service": "s3", "mode": "stall" | "refuse", "seconds": N}.
    if (path === '/_test/faults' && (body.service === 's3' || url.searchParams.get('service') === 's3')) {
      if (req.method === 'POST') return sendJson(req, res, 200, await s3Front.start(body));
      if (req.method === 'DELETE') await s3Front.clear();
      return sendJson(req, res, 200, s3Front.describe());
    }

    // The object store's uplink: {"rateKbit": N} (0: unthrottled); answers the rate, the clients'
    // open connections and the bytes they sent.
    if (path === '/_test/s3/link' && s3Front) {
      if (req.method === 'POST') return sendJson(req, res, 200, s3Front.setRate(body.rateKbit));
      return sendJson(req, res, 200, s3Front.describeLink());
    }

    if (path === '/_test/faults') {
      if (req.method === 'DELETE') {
        api.faults.clear();
        await s3Front?.clear();
        return sendJson(req, res, 200, { cleared: true });
      }
      if (req.method === 'POST') return sendJson(req, res, 200, api.faults.add(body));
      return sendJson(req, res, 200, api.faults.list);
    }

    if (route === 'POST /_test/schedules') {
      const result = db.prepare('UPDATE schedules SET ends_at = ? WHERE id = ?')
        .run(Math.floor(Date.now() / 1000) + Number(body.remainingSeconds || 0), String(body.idHorario));
      if (result.changes === 0) throw Object.assign(new Error(`unknown schedule ${body.idHorario}`), { status: 404 });
      return sendJson(req, res, 200, { idHorario: String(body.idHorario), remainingSeconds: Number(body.remainingSeconds || 0) });
    }

    if (route === 'POST /_test/users') return sendJson(req, res, 200, userPool.createUser(body));

    if (route === 'POST /_test/token-lifetime') {
      const seconds = Number(body.seconds);
      if (!Number.isFinite(seconds) || seconds <= 0) throw Object.assign(new Error('seconds must be a positive number'), { status: 400 });
      userPool.tokenLifetime = seconds;
      return sendJson(req, res, 200, { tokenLifetime: seconds });
    }

    if (route === 'POST /_test/refresh-lifetime') {
      const seconds = Number(body.seconds);
      if (!Number.isFinite(seconds) || seconds <= 0) throw Object.assign(new Error('seconds must be a positive number'), { status: 400 });
      userPool.refreshLifetime = seconds;
      return sendJson(req, res, 200, { refreshLifetime: seconds });
    }

    if (route === 'POST /_test/clock') {
      const offset = Number(body.offsetSeconds);
      if (!Number.isFinite(offset)) throw Object.assign(new Error('offsetSeconds must be a number'), { status: 400 });
      userPool.clockOffset = offset;
      return sendJson(req, res, 200, { offsetSeconds: offset });
    }

    const table = path.match(/^\/_test\/tables\/([a-z_]+)$/);
    if (req.method === 'GET' && table) {
      if (!READABLE_TABLES.includes(table[1])) throw Object.assign(new Error(`no readable table ${table[1]}`), { status: 404 });
      return sendJson(req, res, 200, db.prepare(`SELECT * FROM ${table[1]}`).all());
    }
    if (route === 'GET /_test/tables') return sendJson(req, res, 200, READABLE_TABLES);

    return sendJson(req, res, 404, { message: `no route ${route}` });
  }, { cors: false });
}
