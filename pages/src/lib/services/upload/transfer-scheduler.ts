// One line to the object store is shared by everything the exam sends: camera chunks, screen
// pictures and detection snapshots. Transfers that run side by side on a slow line split it, and
// each then takes so long that all of them stall together; a backlog after an outage would never
// drain. So every transfer waits here for its turn, a few at most run at once, and the next to
// run is chosen by what it carries: camera chunks first, in index order (a backlog drains oldest
// first), then snapshots, then screen pictures, each in its own order.

export type TransferKind = 'camera' | 'snapshot' | 'picture';

const RANK: Record<TransferKind, number> = { camera: 0, snapshot: 1, picture: 2 };

export interface TransferTicket {
  kind: TransferKind;
  /** Within its kind, lower runs first (a chunk's index). */
  order: number;
}

interface Waiter {
  ticket: TransferTicket;
  seq: number;
  start(): void;
}

/** Transfers in flight at once on the line: one, so that each gets the whole of a slow line. */
export const TRANSFERS_PER_LINK = 1;

export class TransferScheduler {
  private running = 0;
  private waiting: Waiter[] = [];
  private seq = 0;

  constructor(readonly slots = TRANSFERS_PER_LINK) {}

  /** Transfers running now. */
  get active(): number {
    return this.running;
  }

  /** Transfers waiting for their turn. */
  get queued(): number {
    return this.waiting.length;
  }

  /**
   * Runs `work` once its turn comes and a slot is free; the slot is freed when `work` settles.
   * An abort of `signal` while waiting takes the transfer out of the line and rejects with the
   * signal's reason.
   */
  run<T>(ticket: TransferTicket, work: () => Promise<T>, signal?: AbortSignal): Promise<T> {
    return new Promise<T>((resolve, reject) => {
      if (signal?.aborted) return reject(signal.reason);
      const onAbort = () => {
        this.waiting = this.waiting.filter((w) => w !== waiter);
        reject(signal?.reason);
      };
      const waiter: Waiter = {
        ticket,
        seq: this.seq++,
        start: () => {
          signal?.removeEventListener('abort', onAbort);
          this.running++;
          Promise.resolve()
            .then(work)
            .then(resolve, reject)
            .finally(() => {
              this.running--;
              this.next();
            });
        }
      };
      signal?.addEventListener('abort', onAbort, { once: true });
      this.waiting.push(waiter);
      this.next();
    });
  }

  private next(): void {
    while (this.running < this.slots && this.waiting.length > 0) {
      let at = 0;
      for (let i = 1; i < this.waiting.length; i++) if (before(this.waiting[i], this.waiting[at])) at = i;
      const [waiter] = this.waiting.splice(at, 1);
      waiter.start();
    }
  }
}

function before(a: Waiter, b: Waiter): boolean {
  const byKind = RANK[a.ticket.kind] - RANK[b.ticket.kind];
  if (byKind !== 0) return byKind < 0;
  if (a.ticket.order !== b.ticket.order) return a.ticket.order < b.ticket.order;
  return a.seq < b.seq;
}

/** The one line of this program to the object store. */
export const linkTransfers = new TransferScheduler();
