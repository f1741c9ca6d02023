// What waits to be stored in the object store -- camera chunks, screen pictures, detection
// snapshots, and the detection events waiting for their chunks -- kept on disk in the pages' own
// storage (one cache entry per object, in the program's profile directory: waiting-files.ts) from
// the moment it is taken until the store has it. Memory then holds only what is being sent: the
// disk copy is read back for each attempt. After a restart, what the signed-in applicant left
// waiting is sent again under the same keys (resend-waiting.ts); entries of other applicants are
// left alone.
//
// The disk holds at most `WAITING_CAP_BYTES`. Past that, or while the disk is short of room, new
// objects are kept in memory only (sent while the program runs, as before) and the fact is
// reported: nothing is dropped. A write that fails never costs what was kept before.
//
// The tally counts what waits in this run of the pages (kept on disk or not), the bytes left and
// when the store last took something, for the finish dialog.
import { BehaviorSubject, of, type Observable } from 'rxjs';
import { FileWaitingStore, WithEarlierStore, type RoomReport } from './waiting-files';
import type { WaitingEvent, WaitingKind, WaitingObject, WaitingStore } from './waiting-types';

/** Two gigabytes: about eleven hours of 640x480 camera chunks with their screen pictures. */
export const WAITING_CAP_BYTES = 2 * 1024 ** 3;

export type { ChunkKeyPlan, WaitingEvent, WaitingKind, WaitingObject, WaitingStore } from './waiting-types';

// ---- the applicant ----------------------------------------------------------------------------

let owner = '';

/** The signed-in applicant: what is taken from now on is theirs. */
export function setWaitingOwner(sub: string): void {
  owner = sub;
}

export function waitingOwner(): string {
  return owner;
}

// ---- IndexedDB --------------------------------------------------------------------------------

const DB_NAME = 'zelvane-waiting-uploads';
const OBJECTS = 'objects';
const EVENTS = 'events';

/** Written through to the disk before the write counts as done: a power cut keeps it. */
const DURABLE: IDBTransactionOptions = { durability: 'strict' };

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

function done(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error);
    tx.onabort = () => reject(tx.error ?? new Error('transaction aborted'));
  });
}

/**
 * The IndexedDB store of earlier versions of the pages, read for what they left waiting; every
 * failure of the disk answers as "not kept" and is written to the console.
 */
export class IndexedDbWaitingStore implements WaitingStore {
  private db: Promise<IDBDatabase> | undefined;
  /** Bytes on disk, summed at the first use and kept up to date. */
  private used: Promise<number> | undefined;
  private sizes = new Map<string, number>();
  private warnedFull = false;
  private writes: Promise<void> = Promise.resolve();

  constructor(
    private readonly factory: IDBFactory | undefined = globalThis.indexedDB,
    private readonly capBytes = WAITING_CAP_BYTES,
    private readonly onFull: (usedBytes: number) => void = () => {}
  ) {}

  private open(): Promise<IDBDatabase> {
    this.db ??= new Promise<IDBDatabase>((resolve, reject) => {
      if (!this.factory) return reject(new Error('indexeddb_unavailable'));
      const r = this.factory.open(DB_NAME, 1);
      r.onupgradeneeded = () => {
        const db = r.result;
        db.createObjectStore(OBJECTS, { keyPath: 'id' }).createIndex('owner', 'owner');
        db.createObjectStore(EVENTS, { keyPath: 'id' }).createIndex('owner', 'owner');
      };
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
    return this.db;
  }

  private usedBytes(): Promise<number> {
    this.used ??= this.open().then(async (db) => {
      const all = await request(db.transaction(OBJECTS).objectStore(OBJECTS).getAll());
      let sum = 0;
      for (const o of all as WaitingObject[]) {
        this.sizes.set(o.id, o.size);
        sum += o.size;
      }
      return sum;
    });
    return this.used;
  }

  /** Keeps and removals run one after the other, so that the bytes on disk add up. */
  private inTurn<T>(work: () => Promise<T>): Promise<T> {
    const run = this.writes.then(work);
    this.writes = run.then(() => undefined);
    return run;
  }

  keep(object: WaitingObject): Promise<boolean> {
    return this.inTurn(() => this.write(object));
  }

  private async write(object: WaitingObject): Promise<boolean> {
    try {
      const used = await this.usedBytes();
      if (used + object.size > this.capBytes) {
        if (!this.warnedFull) {
          this.warnedFull = true;
          console.warn('Waiting uploads: the disk allowance is used up; new recordings wait in memory only', used);
          this.onFull(used);
        }
        return false;
      }
      const db = await this.open();
      const tx = db.transaction(OBJECTS, 'readwrite', DURABLE);
      tx.objectStore(OBJECTS).put(object);
      await done(tx);
      const before = this.sizes.get(object.id) ?? 0;
      this.sizes.set(object.id, object.size);
      this.used = Promise.resolve(used - before + object.size);
      return true;
    } catch (error) {
      console.error('Waiting uploads: could not keep an object on disk', object.id, error);
      return false;
    }
  }

  async load(id: string): Promise<Blob | undefined> {
    try {
      const db = await this.open();
      const o = (await request(db.transaction(OBJECTS).objectStore(OBJECTS).get(id))) as WaitingObject | undefined;
      return o?.body;
    } catch (error) {
      console.error('Waiting uploads: could not read an object', id, error);
      return undefined;
    }
  }

  remove(id: string): Promise<void> {
    return this.inTurn(() => this.erase(id));
  }

  private async erase(id: string): Promise<void> {
    try {
      const db = await this.open();
      const tx = db.transaction(OBJECTS, 'readwrite', DURABLE);
      tx.objectStore(OBJECTS).delete(id);
      await done(tx);
      const size = this.sizes.get(id);
      if (size !== undefined) {
        this.sizes.delete(id);
        const used = await this.usedBytes();
        this.used = Promise.resolve(used - size);
      }
    } catch (error) {
      console.error('Waiting uploads: could not forget a stored object', id, error);
    }
  }

  async list(who: string): Promise<Omit<WaitingObject, 'body'>[]> {
    try {
      const db = await this.open();
      const all: Omit<WaitingObject, 'body'>[] = [];
      // A cursor, so that no body is read into memory.
      const cursor = db.transaction(OBJECTS).objectStore(OBJECTS).index('owner').openCursor(IDBKeyRange.only(who));
      await new Promise<void>((resolve, reject) => {
        cursor.onsuccess = () => {
          const c = cursor.result;
          if (!c) return resolve();
          const { body: _body, ...rest } = c.value as WaitingObject;
          all.push(rest);
          c.continue();
        };
        cursor.onerror = () => reject(cursor.error);
      });
      return all.sort((a, b) => a.takenAt - b.takenAt || (a.index ?? 0) - (b.index ?? 0));
    } catch (error) {
      console.error('Waiting uploads: could not list what waits', error);
      return [];
    }
  }

  async keepEvent(event: WaitingEvent): Promise<boolean> {
    try {
      const db = await this.open();
      const tx = db.transaction(EVENTS, 'readwrite', DURABLE);
      tx.objectStore(EVENTS).put(event);
      await done(tx);
      return true;
    } catch (error) {
      console.error('Waiting uploads: could not keep a detection event', event.id, error);
      return false;
    }
  }

  async removeEvent(id: string): Promise<void> {
    try {
      const db = await this.open();
      const tx = db.transaction(EVENTS, 'readwrite', DURABLE);
      tx.objectStore(EVENTS).delete(id);
      await done(tx);
    } catch (error) {
      console.error('Waiting uploads: could not forget a saved detection event', id, error);
    }
  }

  async listEvents(who: string): Promise<WaitingEvent[]> {
    try {
      const db = await this.open();
      const all = (await request(db.transaction(EVENTS).objectStore(EVENTS).index('owner').getAll(IDBKeyRange.only(who)))) as WaitingEvent[];
      return all.sort((a, b) => a.takenAt - b.takenAt);
    } catch (error) {
      console.error('Waiting uploads: could not list the waiting detection events', error);
      return [];
    }
  }
}

/** Keeps nothing: where the pages have no IndexedDB (and in unit tests), everything waits in memory. */
export const noWaitingStore: WaitingStore = {
  keep: async () => false,
  load: async () => undefined,
  remove: async () => {},
  list: async () => [],
  keepEvent: async () => false,
  removeEvent: async () => {},
  listEvents: async () => []
};

let shared: WaitingStore | undefined;

function report(event: string, properties: Record<string, unknown>): void {
  void import('$lib/services/telemetry/telemetry-service')
    .then(({ TelemetryService }) => TelemetryService.getInstance().log(event, properties))
    .catch(() => {});
}

function reportFull(usedBytes: number): void {
  report('waiting_uploads_disk_full', { usedBytes, capBytes: WAITING_CAP_BYTES });
}

/** What an earlier version left in IndexedDB, when it left anything (opening it creates nothing). */
function earlierStore(factory: IDBFactory | undefined): () => Promise<WaitingStore | undefined> {
  let found: Promise<WaitingStore | undefined> | undefined;
  return () =>
    (found ??= (async () => {
      if (!factory?.databases) return undefined;
      const names = (await factory.databases()).map((d) => d.name);
      return names.includes(DB_NAME) ? new IndexedDbWaitingStore(factory, 0) : undefined;
    })().catch(() => undefined));
}

/** The pages' one waiting store. */
export function waitingStore(): WaitingStore {
  if (shared) return shared;
  if (globalThis.caches) {
    const files = new FileWaitingStore(globalThis.caches, {
      capBytes: WAITING_CAP_BYTES,
      quota: async () => (await navigator.storage?.estimate())?.quota,
      onCapReached: reportFull,
      onShort: (r: RoomReport) => report('waiting_uploads_disk_low', { ...r }),
      onRoom: () => report('waiting_uploads_disk_room', {})
    });
    shared = new WithEarlierStore(files, earlierStore(globalThis.indexedDB));
  } else {
    shared = globalThis.indexedDB ? new IndexedDbWaitingStore(globalThis.indexedDB, WAITING_CAP_BYTES, reportFull) : noWaitingStore;
  }
  return shared;
}

/** False while the disk is short of room and new recordings wait in memory (the notice shows). */
export function waitingRoom(): Observable<boolean> {
  return waitingStore().roomChanges ?? of(true);
}

/** Replaces the pages' waiting store (tests). */
export function provideWaitingStore(store: WaitingStore): void {
  shared = store;
}

// ---- the tally --------------------------------------------------------------------------------

export interface WaitingSummary {
  chunks: number;
  pictures: number;
  snapshots: number;
  events: number;
  /** Bytes of the objects still to be stored. */
  bytes: number;
  /** Bytes a second the store has taken over the last minute. */
  bytesPerSecond: number;
  /** When the store last took something (ms, the tally's clock); null before the first. */
  lastStoredAt: number | null;
  /** Objects that wait in memory only (not, or not yet, kept on disk): what closing the program would lose. */
  held: number;
}

const RATE_WINDOW_MS = 60000;

/** What waits in this run of the pages, by kind, with the bytes left and the link's recent rate. */
export class WaitingTally {
  private readonly objects = new Map<string, { kind: WaitingKind; size: number }>();
  private readonly events = new Set<string>();
  /** Objects taken and not kept on disk. */
  private readonly held = new Set<string>();
  private recent: { at: number; size: number }[] = [];
  private lastStoredAt: number | null = null;
  private readonly subject: BehaviorSubject<WaitingSummary>;

  constructor(private readonly now: () => number = () => Date.now()) {
    this.subject = new BehaviorSubject(this.summary());
  }

  get summaries(): Observable<WaitingSummary> {
    return this.subject.asObservable();
  }

  /** The object was taken in this run and still waits. */
  has(id: string): boolean {
    return this.objects.has(id);
  }

  hasEvent(id: string): boolean {
    return this.events.has(id);
  }

  taken(id: string, kind: WaitingKind, size: number): void {
    this.objects.set(id, { kind, size });
    this.held.add(id);
    this.publish();
  }

  /** The object is kept on disk: closing the program no longer loses it. */
  keptOnDisk(id: string): void {
    if (this.held.delete(id)) this.publish();
  }

  /** The store has the object. */
  stored(id: string): void {
    const o = this.objects.get(id);
    if (!o) return;
    this.objects.delete(id);
    this.held.delete(id);
    const at = this.now();
    this.lastStoredAt = at;
    this.recent.push({ at, size: o.size });
    this.publish();
  }

  /** The object no longer waits in this run (given up, or left for the next start). */
  dropped(id: string): void {
    this.held.delete(id);
    if (this.objects.delete(id)) this.publish();
  }

  eventWaiting(id: string): void {
    this.events.add(id);
    this.publish();
  }

  eventDone(id: string): void {
    if (this.events.delete(id)) this.publish();
  }

  summary(): WaitingSummary {
    const at = this.now();
    this.recent = (this.recent ?? []).filter((r) => at - r.at <= RATE_WINDOW_MS);
    const count = { chunk: 0, picture: 0, snapshot: 0 };
    let bytes = 0;
    for (const o of this.objects?.values() ?? []) {
      count[o.kind]++;
      bytes += o.size;
    }
    const recentBytes = this.recent.reduce((sum, r) => sum + r.size, 0);
    return {
      chunks: count.chunk,
      pictures: count.picture,
      snapshots: count.snapshot,
      events: this.events?.size ?? 0,
      bytes,
      bytesPerSecond: recentBytes / (RATE_WINDOW_MS / 1000),
      lastStoredAt: this.lastStoredAt ?? null,
      held: this.held?.size ?? 0
    };
  }

  private publish(): void {
    this.subject.next(this.summary());
  }
}

/** The pages' one tally. */
export const waitingTally = new WaitingTally();
