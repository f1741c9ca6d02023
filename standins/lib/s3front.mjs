// The object store's public port: a TCP front that passes every connection through to the
// store, and that tests can make misbehave for a while the way a broken network does:
//   "stall"  accepts connections and never answers (requests hang until the client gives up);
//   "refuse" stops listening, so connections are refused.
// When a fault starts, the connections open at that moment are cut, so that kept-alive
// connections of a client do not slip past it.
// The front can also be a slow uplink: with a rate set, what clients send (request heads and
// bodies) goes through to the store at that rate, shared by every connection in arrival order,
// and a client's socket is not read while its bytes wait, so the client feels the slow line. It
// counts the clients' open connections and the bytes they sent.
import net from 'node:net';
import { HOST } from './http.mjs';

export const S3_FAULT_MODES = ['stall', 'refuse'];

export class S3Front {
  /** @param {{ backendPort: number, rateKbit?: number }} o */
  constructor({ backendPort, rateKbit = 0 }) {
    this.backendPort = backendPort;
    this.port = 0;
    this.sockets = new Set();
    /** The clients' connections (not those to the store). */
    this.clients = new Set();
    /** Bytes the clients sent through the front. */
    this.bytesReceived = 0;
    this.rateKbit = 0;
    this.setRate(rateKbit);
    /** When the shared uplink is next free (ms). */
    this.lineFreeAt = 0;
    this.fault = null; // { mode, until (ms), timer }
    this.server = this.makeServer();
  }

  makeServer() {
    return net.createServer((socket) => {
      this.sockets.add(socket);
      this.clients.add(socket);
      socket.on('close', () => {
        this.sockets.delete(socket);
        this.clients.delete(socket);
      });
      socket.on('error', () => socket.destroy());
      // Stalled: the connection stays open and nothing is answered; what arrives is read and
      // dropped, so that a client closing its end is noticed.
      if (this.fault?.mode === 'stall') {
        socket.resume();
        return;
      }
      const upstream = net.connect(this.backendPort, HOST);
      this.sockets.add(upstream);
      upstream.on('close', () => {
        this.sockets.delete(upstream);
        socket.destroy();
      });
      upstream.on('error', () => upstream.destroy());
      socket.on('close', () => upstream.destroy());
      upstream.pipe(socket);
      socket.on('data', (data) => this.forward(socket, upstream, data));
    });
  }

  /** Sets the uplink's rate in kbit/s; 0 lets everything through at once. */
  setRate(rateKbit) {
    const rate = Number(rateKbit);
    if (!Number.isFinite(rate) || rate < 0) throw Object.assign(new Error('rateKbit must be a number >= 0'), { status: 400 });
    this.rateKbit = rate;
    return this.describeLink();
  }

  /** Passes what a client sent on to the store, at the uplink's rate when one is set. */
  forward(socket, upstream, data) {
    this.bytesReceived += data.length;
    if (this.rateKbit === 0) {
      if (!upstream.write(data)) {
        socket.pause();
        upstream.once('drain', () => socket.resume());
      }
      return;
    }
    socket.pause();
    const SLICE = 1024;
    const bytesPerMs = (this.rateKbit * 1000) / 8 / 1000;
    let sent = 0;
    const next = () => {
      if (socket.destroyed || upstream.destroyed) return;
      if (sent >= data.length) return void socket.resume();
      const slice = data.subarray(sent, sent + SLICE);
      sent += slice.length;
      const now = Date.now();
      this.lineFreeAt = Math.max(now, this.lineFreeAt) + slice.length / bytesPerMs;
      setTimeout(() => {
        if (!upstream.destroyed) upstream.write(slice);
        next();
      }, Math.max(0, this.lineFreeAt - now));
    };
    next();
  }

  describeLink() {
    return { rateKbit: this.rateKbit, connections: this.clients.size, bytesReceived: this.bytesReceived };
  }

  /** Listens on `port` (0 picks one); resolves with the bound port. */
  listen(port) {
    return new Promise((resolve, reject) => {
      const onError = (err) => reject(err);
      this.server.once('error', onError);
      this.server.listen(port, HOST, () => {
        this.server.off('error', onError);
        this.port = this.server.address().port;
        resolve(this.port);
      });
    });
  }

  cutConnections() {
    for (const s of this.sockets) s.destroy();
    this.sockets.clear();
  }

  stopListening() {
    return new Promise((resolve) => {
      if (!this.server.listening) return resolve();
      this.server.close(() => resolve());
      this.cutConnections();
    });
  }

  /** Starts a fault for `seconds`; it replaces one that is running. */
  async start({ mode, seconds }) {
    if (!S3_FAULT_MODES.includes(mode)) {
      throw Object.assign(new Error(`s3 fault mode must be one of ${S3_FAULT_MODES.join(', ')}`), { status: 400 });
    }
    const ms = Number(seconds) * 1000;
    if (!Number.isFinite(ms) || ms <= 0) throw Object.assign(new Error('give seconds > 0'), { status: 400 });
    await this.clear();
    const fault = { mode, until: Date.now() + ms };
    fault.timer = setTimeout(() => void this.end(fault), ms);
    this.fault = fault;
    if (mode === 'refuse') await this.stopListening();
    else this.cutConnections();
    return this.describe();
  }

  async end(fault) {
    if (this.fault !== fault) return;
    clearTimeout(fault.timer);
    this.fault = null;
    // Hung connections of a stall stay hung, as they would on a real network.
    if (!this.server.listening) {
      this.server = this.makeServer();
      await this.listen(this.port);
    }
  }

  /** Ends any fault at once. */
  async clear() {
    if (this.fault) await this.end(this.fault);
  }

  describe() {
    return this.fault
      ? { service: 's3', mode: this.fault.mode, secondsLeft: Math.max(0, Math.ceil((this.fault.until - Date.now()) / 1000)) }
      : { service: 's3', mode: null };
  }

  async close() {
    if (this.fault) clearTimeout(this.fault.timer);
    this.fault = null;
    await this.stopListening();
    this.cutConnections();
  }
}
