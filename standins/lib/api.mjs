// The GraphQL API: queries and mutations over HTTP (POST /graphql) and AppSync's realtime
// WebSocket protocol for the remote-action subscription. Every request is recorded as it arrived.
import { execute, parse, validate, Kind } from 'graphql';
import { WebSocketServer } from 'ws';
import { createServer, readBody, send, sendJson, rawHeaderPairs } from './http.mjs';
import { schema } from './schema.mjs';
import { Faults, makeRoot } from './resolvers.mjs';

const unauthorized = (message) => ({ errors: [{ errorType: 'UnauthorizedException', message }] });

/** AppSync's error entries: message, path, locations, errorType, data and errorInfo. */
function formatErrors(errors) {
  return errors.map((e) => ({
    path: e.path,
    data: null,
    errorType: e.extensions?.errorType || (e.originalError ? 'Lambda:Unhandled' : 'ValidationError'),
    errorInfo: null,
    locations: e.locations,
    message: e.message,
  }));
}

export class GraphqlApi {
  /**
   * @param {object} o
   * @param {import('better-sqlite3').Database} o.db
   * @param {import('./userpool.mjs').UserPool} o.userPool
   * @param {number} o.keepAliveMs interval of the realtime "ka" messages
   * @param {string} [o.realtimePath] the realtime WebSocket's path ("/graphql/realtime")
   */
  constructor(o) {
    this.realtimePath = '/graphql/realtime';
    Object.assign(this, o);
    this.faults = new Faults();
    this.root = makeRoot(this.db, this.faults);
    this.subscriptions = new Map(); // key `${connection}:${id}` -> subscription
    this.connections = new Set();
    this.nextConnection = 1;
    // The realtime link's latency: every message the endpoint sends reaches the client this many
    // milliseconds late, in order (tests of a slow realtime link).
    this.realtimeDelayMs = 0;
    this.record = this.db.prepare(
      `INSERT INTO graphql_requests (at, transport, method, path, headers, body, operation_name, status)
       VALUES (?, ?, ?, ?, ?, ?, ?, ?)`,
    );
    this.setStatus = this.db.prepare('UPDATE graphql_requests SET status = ? WHERE id = ?');
  }

  /** The sub of a valid user-pool token given bare or as "Bearer <token>", or an Error. */
  authenticate(header) {
    if (typeof header !== 'string' || header.trim() === '') throw new Error('Valid authorization header not provided.');
    const token = header.startsWith('Bearer ') ? header.slice(7) : header;
    try {
      return this.userPool.verifyToken(token).sub;
    } catch (e) {
      throw new Error(e.reason === 'expired' ? 'Token has expired.' : 'Valid authorization header not provided.');
    }
  }

  server() {
    const server = createServer((req, res) => this.handleHttp(req, res));
    const wss = new WebSocketServer({
      noServer: true,
      // "graphql-ws" when offered; otherwise the first offered one, so that the client can still
      // read the refusal that follows.
      handleProtocols: (protocols) => (protocols.has('graphql-ws') ? 'graphql-ws' : [...protocols][0] ?? false),
    });
    server.on('upgrade', (req, socket, head) => {
      if (new URL(req.url, 'http://x').pathname !== this.realtimePath) {
        const body = JSON.stringify({ errors: [{ errorType: 'HttpNotFoundException', message: 'Not Found' }] });
        socket.end(`HTTP/1.1 404 Not Found\r\ncontent-type: application/json\r\ncontent-length: ${Buffer.byteLength(body)}\r\nconnection: close\r\n\r\n${body}`);
        return;
      }
      wss.handleUpgrade(req, socket, head, (ws) => this.handleSocket(ws, req));
    });
    this.wss = wss;
    return server;
  }

  async handleHttp(req, res) {
    if (req.method === 'OPTIONS') return send(req, res, 204, '');
    const url = new URL(req.url, 'http://x');
    if (url.pathname !== '/graphql') return sendJson(req, res, 404, { message: 'Not found' });
    if (req.method !== 'POST') return sendJson(req, res, 405, { message: 'Use POST' });
    const body = (await readBody(req, 8 * 1024 * 1024)).toString('utf8');
    let request = null;
    try {
      request = JSON.parse(body);
    } catch {
      // recorded below and refused
    }
    const operationName = request && typeof request.operationName === 'string' ? request.operationName : null;
    const arrived = {
      method: req.method, path: req.url, headers: rawHeaderPairs(req), authorization: req.headers.authorization, body, request, operationName,
    };
    const delivery = request && typeof request === 'object'
      ? this.faults.takeDelivery({ operationName, variables: request.variables }) : null;
    // The link holds the request: the API sees it only now, whether or not its client still waits.
    if (delivery?.holdMs !== undefined && !(await this.later(delivery.holdMs))) return undefined;
    const { status, value } = await this.serve(arrived);
    // The link lost the API's answer: its client hears an error although the request was applied.
    if (delivery?.replyStatus !== undefined) sendJson(req, res, delivery.replyStatus, { message: 'injected reply status' });
    else sendJson(req, res, status, value);
    // The link delivers the same request once more, later (its answer goes nowhere).
    if (delivery?.duplicateAfterMs !== undefined) {
      void this.later(delivery.duplicateAfterMs).then((due) => due && this.serve(arrived));
    }
    return undefined;
  }

  /** Resolves true after `ms`, or false when the API closes first. */
  later(ms) {
    this.timers ??= new Map();
    return new Promise((resolve) => {
      const timer = setTimeout(() => {
        this.timers.delete(timer);
        resolve(true);
      }, ms);
      this.timers.set(timer, resolve);
    });
  }

  /** Records one request as the API received it and answers {status, value}. */
  async serve({ method, path, headers, authorization, body, request, operationName }) {
    const { lastInsertRowid: recordId } = this.record.run(
      Date.now(), 'http', method, path, JSON.stringify(headers), body, operationName, null,
    );
    const answer = (status, value) => {
      this.setStatus.run(status, recordId);
      return { status, value };
    };
    let sub;
    try {
      sub = this.authenticate(authorization);
    } catch (e) {
      return answer(401, unauthorized(e.message));
    }
    if (!request || typeof request !== 'object' || typeof request.query !== 'string') {
      return answer(400, { errors: [{ errorType: 'MalformedHttpRequestException', message: 'Invalid JSON body or missing query.' }] });
    }
    const fault = this.faults.take({ operationName }, true);
    // A slow back end: the request is answered as usual, only later.
    if (fault?.delayMs !== undefined) await new Promise((resolve) => setTimeout(resolve, fault.delayMs));
    if (fault?.status !== undefined) return answer(fault.status, fault.body ?? { errors: [{ errorType: 'InjectedFault', message: fault.message || 'injected failure' }] });
    let document;
    try {
      document = parse(request.query);
    } catch (e) {
      return answer(400, { errors: formatErrors([e]) });
    }
    const validationErrors = validate(schema, document);
    if (validationErrors.length) return answer(400, { data: null, errors: formatErrors(validationErrors) });
    const op = document.definitions.find((d) => d.kind === Kind.OPERATION_DEFINITION
      && (!operationName || d.name?.value === operationName));
    if (op?.operation === 'subscription') {
      return answer(400, { errors: [{ errorType: 'BadRequestException', message: 'Subscriptions are served over the realtime endpoint.' }] });
    }
    const result = await execute({
      schema, document, rootValue: this.root, contextValue: { sub, operationName },
      variableValues: request.variables || {}, operationName: operationName || undefined,
    });
    const out = { data: result.data ?? null };
    if (result.errors?.length) out.errors = formatErrors(result.errors);
    return answer(200, out);
  }

  // ---- realtime ----

  handleSocket(ws, req) {
    const connection = { id: this.nextConnection++, ws, sub: null, error: null, keepAlive: null, header: null, initialised: false };
    this.connections.add(connection);
    ws.on('close', () => {
      clearInterval(connection.keepAlive);
      this.connections.delete(connection);
      for (const [key, s] of this.subscriptions) if (s.connection === connection) this.subscriptions.delete(key);
    });
    ws.on('error', () => {}); // a broken client connection ends only that connection
    if (ws.protocol !== 'graphql-ws') {
      const message = ws.protocol ? 'SubProtocolNotSupportedError' : 'NoProtocolError';
      ws.send(JSON.stringify({ type: 'connection_error', payload: { errors: [{ message, errorCode: 400 }] } }));
      ws.close(1002);
      return;
    }
    const url = new URL(req.url, 'http://x');
    try {
      // The handshake header travels as the query parameter "header" (base64) or, with newer
      // clients, as a WebSocket subprotocol "header-<base64url>".
      const protocol = String(req.headers['sec-websocket-protocol'] || '').split(',').map((p) => p.trim())
        .find((p) => p.startsWith('header-'));
      const encoded = protocol ? protocol.slice('header-'.length) : url.searchParams.get('header') || '';
      connection.header = JSON.parse(Buffer.from(encoded, protocol ? 'base64url' : 'base64').toString('utf8'));
      connection.sub = this.authenticate(connection.header.Authorization ?? connection.header.authorization);
    } catch (e) {
      connection.error = e.message;
    }
    // Messages leave in order, each no earlier than its due time (the link's latency when it was
    // sent), and a close leaves behind the messages still held.
    const held = [];
    let drainTimer = null;
    const drain = () => {
      drainTimer = null;
      while (held.length && held[0].due <= Date.now()) {
        const { text, close } = held.shift();
        if (close !== undefined) ws.close(close);
        else if (ws.readyState === ws.OPEN) ws.send(text);
      }
      if (held.length) drainTimer = setTimeout(drain, held[0].due - Date.now());
    };
    const hold = (item) => {
      const last = held.length ? held[held.length - 1].due : 0;
      held.push({ ...item, due: Math.max(Date.now() + this.realtimeDelayMs, last) });
      if (drainTimer === null) drain();
    };
    ws.on('close', () => { clearTimeout(drainTimer); held.length = 0; });
    const sendMessage = (m) => hold({ text: JSON.stringify(m) });
    connection.send = sendMessage;
    connection.close = (code) => hold({ close: code });
    const malformed = (text) => sendMessage({ type: 'error', payload: { errors: [{ errorType: 'MalformedMessage', message: text }] } });
    ws.on('message', (raw, isBinary) => {
      if (isBinary) return malformed('Binary messages are not supported.');
      let message;
      try {
        message = JSON.parse(raw.toString('utf8'));
      } catch {
        return malformed('Message is not JSON.');
      }
      if (message === null || typeof message !== 'object' || Array.isArray(message)) return malformed('Message is not a JSON object.');
      if (typeof message.type !== 'string') return malformed('Message has no type.');
      try {
        this.handleMessage(connection, message);
      } catch (e) {
        const id = typeof message.id === 'string' ? message.id : undefined;
        sendMessage({ type: 'error', id, payload: { errors: [{ errorType: 'InternalFailure', message: e.message || String(e) }] } });
      }
      return undefined;
    });
  }

  handleMessage(connection, message) {
    const sendMessage = connection.send;
    const needsId = () => {
      if (typeof message.id === 'string' && message.id !== '') return true;
      sendMessage({ type: 'error', payload: { errors: [{ errorType: 'BadRequestException', message: `${message.type} needs a text id.` }] } });
      return false;
    };
    switch (message.type) {
      case 'connection_init':
        if (connection.error) {
          sendMessage({ type: 'connection_error', payload: { errors: [{ errorType: 'UnauthorizedException', message: connection.error, errorCode: 401 }] } });
          connection.close(1000);
          return;
        }
        sendMessage({ type: 'connection_ack', payload: { connectionTimeoutMs: 300000 } });
        if (!connection.initialised) connection.keepAlive = setInterval(() => sendMessage({ type: 'ka' }), this.keepAliveMs);
        connection.initialised = true;
        return;
      case 'start':
        if (!needsId()) return;
        if (!connection.initialised) {
          sendMessage({ type: 'error', id: message.id, payload: { errors: [{ errorType: 'UnauthorizedException', message: 'Connection not initialised: send connection_init first.' }] } });
          return;
        }
        this.startSubscription(connection, message);
        return;
      case 'stop': {
        if (!needsId()) return;
        const key = `${connection.id}:${message.id}`;
        this.subscriptions.delete(key);
        sendMessage({ type: 'complete', id: message.id });
        return;
      }
      default:
        sendMessage({
          type: 'error', id: typeof message.id === 'string' ? message.id : undefined,
          payload: { errors: [{ errorType: 'UnsupportedOperation', message: `${message.type} not supported through the realtime channel` }] },
        });
    }
  }

  startSubscription(connection, message) {
    const { id } = message;
    const fail = (errorType, text) => connection.send({ type: 'error', id, payload: { errors: [{ errorType, message: text }] } });
    const authorization = message.payload?.extensions?.authorization || {};
    const dataText = typeof message.payload?.data === 'string' ? message.payload.data : '';
    let request = null;
    try {
      request = JSON.parse(dataText);
    } catch {
      // refused below
    }
    this.record.run(
      Date.now(), 'realtime', 'start', '/graphql/realtime',
      JSON.stringify({ connection: connection.header, start: authorization }), JSON.stringify(message),
      request?.operationName ?? null, null,
    );
    if (connection.error || !connection.sub) return fail('UnauthorizedException', connection.error || 'Connection not initialised.');
    let sub;
    try {
      sub = this.authenticate(authorization.Authorization ?? authorization.authorization);
    } catch (e) {
      return fail('UnauthorizedException', e.message);
    }
    if (!request || typeof request.query !== 'string') return fail('BadRequestException', 'Missing query.');
    let document;
    try {
      document = parse(request.query);
    } catch (e) {
      return fail('ValidationError', e.message);
    }
    const errors = validate(schema, document);
    if (errors.length) return fail('ValidationError', errors[0].message);
    const op = document.definitions.find((d) => d.kind === Kind.OPERATION_DEFINITION);
    const field = op?.operation === 'subscription' ? op.selectionSet.selections[0] : null;
    if (!field || field.name.value !== 'onAccionCliente') return fail('BadRequestException', 'Only onAccionCliente can be subscribed to.');
    const variables = request.variables || {};
    const arg = field.arguments.find((a) => a.name.value === 'cognitoSub');
    const target = arg?.value.kind === Kind.VARIABLE ? variables[arg.value.name.value] : arg?.value.value;
    if (String(target) !== sub) return fail('Unauthorized', 'Not Authorized to access onAccionCliente on type Subscription');
    this.subscriptions.set(`${connection.id}:${id}`, { id, connection, cognitoSub: String(target), document, variables });
    connection.send({ type: 'start_ack', id });
    return undefined;
  }

  /** Sends one remote action (the text `data`) to every subscription of `cognitoSub`; answers the count. */
  async publish(cognitoSub, data) {
    let delivered = 0;
    for (const s of this.subscriptions.values()) {
      if (s.cognitoSub !== String(cognitoSub)) continue;
      const result = await execute({
        schema, document: s.document, variableValues: s.variables,
        rootValue: { onAccionCliente: { cognitoSub: s.cognitoSub, data } },
      });
      const payload = { data: result.data ?? null };
      if (result.errors?.length) payload.errors = formatErrors(result.errors);
      s.connection.send({ type: 'data', id: s.id, payload });
      delivered += 1;
    }
    this.db.prepare('INSERT INTO remote_actions (cognito_sub, data, delivered, at) VALUES (?, ?, ?, ?)')
      .run(String(cognitoSub), data, delivered, Math.floor(Date.now() / 1000));
    return delivered;
  }

  /** Ends every subscription of `cognitoSub` with an error message (tests of the error path). */
  failSubscriptions(cognitoSub, message = 'Subscription failed') {
    let count = 0;
    for (const [key, s] of this.subscriptions) {
      if (s.cognitoSub !== String(cognitoSub)) continue;
      s.connection.send({ type: 'error', id: s.id, payload: { errors: [{ errorType: 'InjectedFault', message }] } });
      this.subscriptions.delete(key);
      count += 1;
    }
    return count;
  }

  listSubscriptions() {
    return [...this.subscriptions.values()].map((s) => ({ connection: s.connection.id, id: s.id, cognitoSub: s.cognitoSub }));
  }

  /** Sets the realtime link's latency (milliseconds every message to a client is held; 0: none). */
  setRealtimeDelay(ms) {
    const delay = Number(ms);
    if (!Number.isFinite(delay) || delay < 0) throw Object.assign(new Error('delayMs must be a number of milliseconds, 0 or more'), { status: 400 });
    this.realtimeDelayMs = delay;
    return { delayMs: delay };
  }

  close() {
    for (const [timer, resolve] of this.timers ?? []) {
      clearTimeout(timer);
      resolve(false);
    }
    this.timers?.clear();
    for (const c of this.connections) {
      clearInterval(c.keepAlive);
      c.ws.terminate();
    }
    this.wss?.close();
  }
}
