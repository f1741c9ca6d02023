// What waits to be stored, kept on disk one entry per object in the engine's cache storage (the
// Cache API): every object is a file of its own, so a write that fails -- the disk is full, the
// origin's quota is used up -- fails only that write, and everything kept before stays readable.
// (IndexedDB keeps every object in one database: on a full disk the engine closes its connection
// at the first failed write, after which nothing can be read or written, and may discard the
// database with all it held.) An object's facts travel in its entry's header, so one listing of
// the entries is all a restart needs.
//
// The disk's free space cannot be read from the pages (the engine's storage estimate reports a
// share of the disk's size, whatever is free), so the store holds a reserve of its own on the
// disk: when a write fails for want of room, the reserve is given back at once, so that the disk
// keeps a margin for everything else (answers kept in local storage, the engine's own files), and
// new objects wait in memory. While the room is short a probe writes the reserve and as much
// again every `probeEveryMs`; once both fit, the reserve is kept, writing resumes and whoever
// listens is told, so that what waited in memory is kept on disk after all.
import { BehaviorSubject, type Observable } from 'rxjs';
import type { WaitingEvent, WaitingObject, WaitingStore } from './waiting-types';

/** Room the store keeps free on the disk for everything else once the disk fills. */
export const DISK_RESERVE_BYTES = 32 * 1024 ** 2;
/** How often a short disk is probed for room again. */
export const ROOM_PROBE_MS = 10000;

const OBJECTS = 'zelvane-waiting-objects';
const EVENTS = 'zelvane-waiting-events';
const RESERVE = 'zelvane-disk-reserve';
/** Cache entries are named by web addresses; these name nothing on the network. */
const BASE = 'https://waiting.zelvane.invalid/';
const FACTS_HEADER = 'x-zelvane-waiting';

const objectUrl = (id: string) => `${BASE}object/${encodeURIComponent(id)}`;
const eventUrl = (id: string) => `${BASE}event/${encodeURIComponent(id)}`;
const RESERVE_URL = `${BASE}reserve`;
const HEADROOM_URL = `${BASE}headroom`;

/** Why the store stopped writing. */
export interface RoomReport {
  /** The failed write's error (name and message). */
  error: string;
  reserveBytes: number;
}

export interface FileWaitingStoreOptions {
  reserveBytes?: number;
  /** The origin's storage quota (a share of the disk's size): a small disk gets a smaller reserve. */
  quota?: () => Promise<number | undefined>;
  probeEveryMs?: number;
  /** Sum of the bytes kept past which new objects wait in memory (the disk allowance). */
  capBytes?: number;
  onCapReached?: (usedBytes: number) => void;
  /** The disk ran short: writing stopped. */
  onShort?: (report: RoomReport) => void;
  /** Room is back: writing resumed. */
  onRoom?: () => void;
}

/** `size` bytes that cost no memory to speak of: one mebibyte, repeated. */
function filler(size: number): Blob {
  const piece = new Uint8Array(Math.min(size, 1024 ** 2));
  const parts: BlobPart[] = [];
  for (let left = size; left > 0; left -= piece.length) parts.push(left >= piece.length ? piece : piece.subarray(0, left));
  return new Blob(parts);
}

/**
 * The engine's cache storage refuses a write of an entry that another write of the same name is
 * still making ("Entry already exists"): that says nothing of the disk's room.
 */
export function entryExists(error: unknown): boolean {
  return (error as { name?: unknown } | null)?.name === 'InvalidAccessError';
}

function describe(error: unknown): string {
  if (error instanceof Error || (error && typeof error === 'object' && 'name' in error)) {
    const e = error as { name?: string; message?: string };
    return `${e.name ?? 'Error'}: ${e.message ?? ''}`;
  }
  return String(error);
}

export class FileWaitingStore implements WaitingStore {
  private reserveBytes: number;
  private reserveSized = false;
  private readonly probeEveryMs: number;
  private readonly capBytes: number;
  private readonly room = new BehaviorSubject<boolean>(true);
  private reserveHeld = false;
  private probeTimer: ReturnType<typeof setTimeout> | undefined;
  private sizes: Map<string, number> | undefined;
  private warnedCap = false;
  private writes: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly caches: CacheStorage | undefined,
    private readonly options: FileWaitingStoreOptions = {}
  ) {
    this.reserveBytes = options.reserveBytes ?? DISK_RESERVE_BYTES;
    this.probeEveryMs = options.probeEveryMs ?? ROOM_PROBE_MS;
    this.capBytes = options.capBytes ?? Infinity;
  }

  /** True while new objects can be kept on disk; false while the disk is short of room. */
  get roomChanges(): Observable<boolean> {
    return this.room.asObservable();
  }

  get hasRoom(): boolean {
    return this.room.value;
  }

  private open(name: string): Promise<Cache> {
    if (!this.caches) return Promise.reject(new Error('cache_storage_unavailable'));
    return this.caches.open(name);
  }

  /** Writes run one after the other: the reserve, the sizes and the room add up. */
  private inTurn<T>(work: () => Promise<T>): Promise<T> {
    const run = this.writes.then(work, work);
    this.writes = run.catch(() => undefined);
    return run;
  }

  private async usedBytes(): Promise<Map<string, number>> {
    if (!this.sizes) {
      const sizes = new Map<string, number>();
      for (const o of await this.listAll()) sizes.set(o.id, o.size);
      this.sizes = sizes;
    }
    return this.sizes;
  }

  keep(object: WaitingObject): Promise<boolean> {
    return this.inTurn(() => this.write(object));
  }

  private async write(object: WaitingObject): Promise<boolean> {
    if (!this.room.value) return false;
    let cache: Cache;
    let sizes: Map<string, number>;
    try {
      if (!this.reserveHeld) await this.holdReserve();
      sizes = await this.usedBytes();
      cache = await this.open(OBJECTS);
    } catch (error) {
      this.short(error);
      return false;
    }
    const used = [...sizes.values()].reduce((sum, n) => sum + n, 0) - (sizes.get(object.id) ?? 0);
    if (used + object.size > this.capBytes) {
      if (!this.warnedCap) {
        this.warnedCap = true;
        console.warn('Waiting uploads: the disk allowance is used up; new recordings wait in memory only', used);
        this.options.onCapReached?.(used);
      }
      return false;
    }
    const { body, ...facts } = object;
    try {
      await cache.put(
        objectUrl(object.id),
        new Response(body, { headers: { [FACTS_HEADER]: encodeURIComponent(JSON.stringify(facts)) } })
      );
    } catch (error) {
      if (entryExists(error)) {
        // Another write of this object: kept when that one made it, else it waits in memory.
        const kept = await cache.match(objectUrl(object.id)).then(Boolean, () => false);
        console.warn('Waiting uploads: the object was being written already', object.id, kept, error);
        if (kept) sizes.set(object.id, object.size);
        return kept;
      }
      console.error('Waiting uploads: could not keep an object on disk', object.id, error);
      this.short(error);
      return false;
    }
    sizes.set(object.id, object.size);
    return true;
  }

  /**
   * Something else the pages keep (answers) could not be written for want of room: the reserve
   * goes back to the disk for it, and new recordings wait in memory until the probe finds room.
   */
  makeRoom(why: unknown): void {
    this.short(why);
  }

  private async holdReserve(): Promise<void> {
    if (!this.reserveSized) {
      this.reserveSized = true;
      // The probe writes the reserve twice over: on a small disk that must fit the quota with room to spare.
      const quota = await this.options.quota?.().catch(() => undefined);
      if (quota) this.reserveBytes = Math.min(this.reserveBytes, Math.floor(quota / 8));
    }
    const cache = await this.open(RESERVE);
    if (!(await cache.match(RESERVE_URL))) await cache.put(RESERVE_URL, new Response(filler(this.reserveBytes)));
    this.reserveHeld = true;
  }

  /** A write failed: the reserve goes back to the disk and new objects wait in memory. */
  private short(error: unknown): void {
    if (!this.room.value) return;
    this.room.next(false);
    this.reserveHeld = false;
    void this.open(RESERVE)
      .then((cache) => cache.delete(RESERVE_URL))
      .catch(() => undefined);
    const report = { error: describe(error), reserveBytes: this.reserveBytes };
    console.warn('Waiting uploads: the disk is short of room; new recordings wait in memory', report);
    this.options.onShort?.(report);
    this.scheduleProbe();
  }

  private scheduleProbe(): void {
    if (this.probeTimer !== undefined) return;
    this.probeTimer = setTimeout(() => {
      this.probeTimer = undefined;
      void this.inTurn(() => this.probe());
    }, this.probeEveryMs);
  }

  /** Room is back once the reserve and as much again fit; the reserve then stays. */
  private async probe(): Promise<void> {
    if (this.room.value) return;
    let back = false;
    try {
      const cache = await this.open(RESERVE);
      await cache.put(RESERVE_URL, new Response(filler(this.reserveBytes)));
      await cache.put(HEADROOM_URL, new Response(filler(this.reserveBytes)));
      back = true;
    } catch {
      // Still short.
    }
    const cache = await this.open(RESERVE).catch(() => undefined);
    await cache?.delete(HEADROOM_URL).catch(() => undefined);
    if (!back) {
      await cache?.delete(RESERVE_URL).catch(() => undefined);
      this.scheduleProbe();
      return;
    }
    this.reserveHeld = true;
    this.room.next(true);
    console.info('Waiting uploads: the disk has room again; recordings are kept on disk');
    this.options.onRoom?.();
  }

  async load(id: string): Promise<Blob | undefined> {
    try {
      const response = await (await this.open(OBJECTS)).match(objectUrl(id));
      return response ? await response.blob() : undefined;
    } catch (error) {
      console.error('Waiting uploads: could not read an object', id, error);
      return undefined;
    }
  }

  remove(id: string): Promise<void> {
    return this.inTurn(async () => {
      try {
        await (await this.open(OBJECTS)).delete(objectUrl(id));
        this.sizes?.delete(id);
      } catch (error) {
        console.error('Waiting uploads: could not forget a stored object', id, error);
      }
    });
  }

  private async listAll(): Promise<Omit<WaitingObject, 'body'>[]> {
    const cache = await this.open(OBJECTS);
    const all: Omit<WaitingObject, 'body'>[] = [];
    for (const request of await cache.keys()) {
      const response = await cache.match(request);
      const facts = response?.headers.get(FACTS_HEADER);
      if (!facts) continue;
      try {
        all.push(JSON.parse(decodeURIComponent(facts)) as Omit<WaitingObject, 'body'>);
      } catch {
        console.error('Waiting uploads: an entry without readable facts', request.url);
      }
    }
    return all;
  }

  async list(who: string): Promise<Omit<WaitingObject, 'body'>[]> {
    try {
      const all = (await this.listAll()).filter((o) => o.owner === who);
      return all.sort((a, b) => a.takenAt - b.takenAt || (a.index ?? 0) - (b.index ?? 0));
    } catch (error) {
      console.error('Waiting uploads: could not list what waits', error);
      return [];
    }
  }

  async keepEvent(event: WaitingEvent): Promise<boolean> {
    try {
      await (await this.open(EVENTS)).put(eventUrl(event.id), new Response(JSON.stringify(event)));
      return true;
    } catch (error) {
      console.error('Waiting uploads: could not keep a detection event', event.id, error);
      return false;
    }
  }

  async removeEvent(id: string): Promise<void> {
    try {
      await (await this.open(EVENTS)).delete(eventUrl(id));
    } catch (error) {
      console.error('Waiting uploads: could not forget a saved detection event', id, error);
    }
  }

  async listEvents(who: string): Promise<WaitingEvent[]> {
    try {
      const cache = await this.open(EVENTS);
      const all: WaitingEvent[] = [];
      for (const request of await cache.keys()) {
        try {
          const event = (await (await cache.match(request))?.json()) as WaitingEvent | undefined;
          if (event?.owner === who) all.push(event);
        } catch {
          console.error('Waiting uploads: an unreadable detection event', request.url);
        }
      }
      return all.sort((a, b) => a.takenAt - b.takenAt);
    } catch (error) {
      console.error('Waiting uploads: could not list the waiting detection events', error);
      return [];
    }
  }

  /** Stops the probe (tests). */
  close(): void {
    if (this.probeTimer !== undefined) clearTimeout(this.probeTimer);
    this.probeTimer = undefined;
  }
}

/**
 * The files first, then what an earlier version of the pages left in IndexedDB: read, sent and
 * forgotten like the rest, never written again.
 */
export class WithEarlierStore implements WaitingStore {
  constructor(
    readonly files: FileWaitingStore,
    private readonly earlier: () => Promise<WaitingStore | undefined>
  ) {}

  get roomChanges(): Observable<boolean> {
    return this.files.roomChanges;
  }

  keep(object: WaitingObject): Promise<boolean> {
    return this.files.keep(object);
  }

  makeRoom(why: unknown): void {
    this.files.makeRoom(why);
  }

  async load(id: string): Promise<Blob | undefined> {
    return (await this.files.load(id)) ?? (await (await this.earlier())?.load(id));
  }

  async remove(id: string): Promise<void> {
    await this.files.remove(id);
    await (await this.earlier())?.remove(id);
  }

  async list(owner: string): Promise<Omit<WaitingObject, 'body'>[]> {
    const mine = await this.files.list(owner);
    const ids = new Set(mine.map((o) => o.id));
    const before = ((await (await this.earlier())?.list(owner)) ?? []).filter((o) => !ids.has(o.id));
    return [...before, ...mine];
  }

  keepEvent(event: WaitingEvent): Promise<boolean> {
    return this.files.keepEvent(event);
  }

  async removeEvent(id: string): Promise<void> {
    await this.files.removeEvent(id);
    await (await this.earlier())?.removeEvent(id);
  }

  async listEvents(owner: string): Promise<WaitingEvent[]> {
    const mine = await this.files.listEvents(owner);
    const ids = new Set(mine.map((e) => e.id));
    const before = ((await (await this.earlier())?.listEvents(owner)) ?? []).filter((e) => !ids.has(e.id));
    return [...before, ...mine];
  }
}
