// A disk that fills while recordings wait: a write that fails costs nothing kept before; the
// store gives its reserve back and new objects wait in memory until a probe finds room again,
// and then they are kept after all. Objects that cannot be read never hold the store's line, and
// a sign-out waits only for what is not yet on disk.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ChunkUploader } from './chunk-uploader';
import { forgetIndexesGiven } from './index-allocator';
import { StoreGate } from './store-probe';
import { FileWaitingStore } from './waiting-files';
import { WaitingTally, type WaitingObject } from './waiting-store';

/** The engine's cache storage on a disk of `capacity` bytes: a put that does not fit fails alone. */
class FakeDisk {
  readonly caches = new Map<string, Map<string, { body: Uint8Array; headers: [string, string][] }>>();
  puts = 0;
  /** Bytes that something else holds on the disk. */
  others = 0;
  /** The next put fails with this, after writing the entry when `written` (another write of it made it). */
  failNext: { error: DOMException; written: boolean } | null = null;
  constructor(public capacity: number) {}

  get used(): number {
    let sum = this.others;
    for (const c of this.caches.values()) for (const e of c.values()) sum += e.body.length;
    return sum;
  }

  storage(): CacheStorage {
    const open = async (name: string) => {
      const entries = this.caches.get(name) ?? new Map();
      this.caches.set(name, entries);
      const url = (r: RequestInfo | URL) => (typeof r === 'string' ? r : r instanceof URL ? r.href : r.url);
      return {
        put: async (request: RequestInfo | URL, response: Response) => {
          this.puts++;
          const body = new Uint8Array(await response.arrayBuffer());
          const before = entries.get(url(request))?.body.length ?? 0;
          if (this.used - before + body.length > this.capacity) throw new DOMException('Unexpected internal error.', 'UnknownError');
          const fail = url(request).includes('/object/') ? this.failNext : null;
          this.failNext = null;
          if (!fail || fail.written) entries.set(url(request), { body, headers: [...response.headers.entries()] });
          if (fail) throw fail.error;
        },
        match: async (request: RequestInfo | URL) => {
          const e = entries.get(url(request));
          return e ? new Response(new Blob([e.body as BlobPart]), { headers: e.headers }) : undefined;
        },
        delete: async (request: RequestInfo | URL) => entries.delete(url(request)),
        keys: async () => [...entries.keys()].map((u) => new Request(u))
      } as unknown as Cache;
    };
    return { open } as unknown as CacheStorage;
  }
}

const MB = 1024 ** 2;
const RESERVE = 4 * MB;
const PROBE_MS = 10000;

const object = (id: string, size: number, owner = 'sub-1'): WaitingObject => ({
  id,
  owner,
  kind: 'picture',
  type: 'image/png',
  size,
  takenAt: 1,
  index: 1,
  body: new Blob([new Uint8Array(size).fill(id.length) as BlobPart])
});

describe('the waiting files on a disk that fills', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setUp(capacity: number) {
    const disk = new FakeDisk(capacity);
    const events: string[] = [];
    const store = new FileWaitingStore(disk.storage(), {
      reserveBytes: RESERVE,
      probeEveryMs: PROBE_MS,
      capBytes: 20 * MB,
      onShort: (r) => events.push(`short ${r.error}`),
      onRoom: () => events.push('room'),
      onCapReached: (used) => events.push(`cap ${used}`)
    });
    return { disk, store, events };
  }

  it.each([
    // [what fills the disk, capacity, bytes others take, the object that no longer fits]
    ['another program', 10 * MB, 3 * MB, 2 * MB],
    ['the recordings themselves', 8 * MB, 0, 3 * MB]
  ])('a write that fails (%s) costs nothing kept before, gives the reserve back and stops writing', async (_, capacity, others, size) => {
    const { disk, store, events } = setUp(capacity);
    await expect(store.keep(object('a', MB))).resolves.toBe(true);
    await expect(store.keep(object('bb', MB))).resolves.toBe(true);
    disk.others = others;
    await expect(store.keep(object('ccc', size))).resolves.toBe(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(store.hasRoom).toBe(false);
    expect(events).toEqual(['short UnknownError: Unexpected internal error.']);
    // Everything kept before is still there, whole.
    expect((await store.list('sub-1')).map((o) => o.id).sort()).toEqual(['a', 'bb']);
    expect((await store.load('a'))?.size).toBe(MB);
    expect((await store.load('bb'))?.size).toBe(MB);
    // The reserve is given back: the disk keeps a margin for everything else.
    expect(disk.capacity - disk.used).toBeGreaterThanOrEqual(RESERVE);
    // New objects wait in memory without a write.
    const puts = disk.puts;
    await expect(store.keep(object('d', 10))).resolves.toBe(false);
    expect(disk.puts).toBe(puts);
  });

  it('probes for room while short and writes again once the reserve and as much again fit', async () => {
    const { disk, store, events } = setUp(12 * MB);
    await store.keep(object('a', MB));
    disk.others = 11 * MB - RESERVE;
    await store.keep(object('bb', 2 * MB));
    expect(store.hasRoom).toBe(false);
    // Room for the reserve alone is not room enough.
    disk.others = 12 * MB - MB - RESERVE - 2 * MB;
    await vi.advanceTimersByTimeAsync(PROBE_MS);
    expect(store.hasRoom).toBe(false);
    expect(disk.capacity - disk.used).toBe(disk.capacity - disk.others - MB);
    disk.others = 0;
    await vi.advanceTimersByTimeAsync(PROBE_MS);
    expect(store.hasRoom).toBe(true);
    expect(events).toEqual(['short UnknownError: Unexpected internal error.', 'room']);
    await expect(store.keep(object('bb', 2 * MB))).resolves.toBe(true);
    expect(disk.used).toBe(RESERVE + 3 * MB);
    store.close();
  });

  it.each([
    // [a failed write of an object, whether the entry is there after all, kept, whether the disk counts as short]
    ['another write of the entry made it ("Entry already exists")', new DOMException('Entry already exists.', 'InvalidAccessError'), true, true, false],
    ['another write of the entry did not make it ("Entry already exists")', new DOMException('Entry already exists.', 'InvalidAccessError'), false, false, false],
    ['the disk is full', new DOMException('Unexpected internal error.', 'UnknownError'), false, false, true],
    ['the quota is used up', new DOMException('Quota exceeded.', 'QuotaExceededError'), false, false, true]
  ])('a failed write: %s', async (_, error, written, kept, short) => {
    const { disk, store } = setUp(100 * MB);
    await store.keep(object('a', MB));
    disk.failNext = { error, written };
    await expect(store.keep(object('bb', MB))).resolves.toBe(kept);
    expect(store.hasRoom).toBe(!short);
    store.close();
  });

  it('gives the reserve back when something else the pages keep finds no room, and writes again once there is', async () => {
    const { disk, store, events } = setUp(12 * MB);
    await store.keep(object('a', MB));
    expect(disk.used).toBe(RESERVE + MB);
    store.makeRoom(new DOMException('Quota exceeded.', 'QuotaExceededError'));
    await vi.advanceTimersByTimeAsync(0);
    expect([store.hasRoom, disk.used]).toEqual([false, MB]);
    await expect(store.keep(object('bb', MB))).resolves.toBe(false);
    await vi.advanceTimersByTimeAsync(PROBE_MS);
    expect(events).toEqual(['short QuotaExceededError: Quota exceeded.', 'room']);
    await expect(store.keep(object('bb', MB))).resolves.toBe(true);
    store.close();
  });

  it('past the allowance new objects wait in memory and the room stays', async () => {
    const { store, events } = setUp(100 * MB);
    await expect(store.keep(object('a', 15 * MB))).resolves.toBe(true);
    await expect(store.keep(object('bb', 6 * MB))).resolves.toBe(false);
    expect(store.hasRoom).toBe(true);
    expect(events).toEqual([`cap ${15 * MB}`]);
  });
});

describe('an uploader on a disk that fills', () => {
  const T0 = Date.UTC(2025, 5, 1, 12, 0, 0);
  beforeEach(() => {
    vi.useFakeTimers({ now: T0 });
    forgetIndexesGiven();
  });
  afterEach(() => vi.useRealTimers());

  function setUp(capacity: number, gate = new StoreGate([1000])) {
    const disk = new FakeDisk(capacity);
    const waiting = new FileWaitingStore(disk.storage(), { reserveBytes: RESERVE, probeEveryMs: PROBE_MS });
    let refusing = true;
    const storeCalls: string[] = [];
    const stored = new Set<string>();
    const tally = new WaitingTally(() => Date.now());
    const uploader = new ChunkUploader('sess-1', '10', '1', 'desktop', {
      identityId: async () => 'us-east-1:id-1',
      renewCredentials: async () => {},
      putObject: async (key) => {
        storeCalls.push(key);
        if (refusing) throw new TypeError('Failed to fetch');
        stored.add(key);
      },
      bucket: 'b',
      gate,
      waiting,
      tally,
      owner: () => 'sub-1',
      telemetry: { log: () => {}, logError: () => {} },
      retryDelaysMs: [1000]
    });
    return { disk, waiting, uploader, storeCalls, stored, tally, back: () => (refusing = false) };
  }
  const picture = (n: number) => new Blob([new Uint8Array(n) as BlobPart], { type: 'image/png' });

  it('what waits in memory while the disk is short is kept once room is back, and every picture is stored', async () => {
    const { disk, waiting, uploader, stored, tally, back } = setUp(16 * MB);
    for (let i = 0; i < 3; i++) void uploader.uploadFrame(picture(MB));
    await vi.advanceTimersByTimeAsync(100);
    expect(uploader.heldBytes).toBeLessThanOrEqual(MB);
    // Kept on disk: closing the program would lose none of them.
    expect(tally.summary().held).toBe(0);
    disk.others = disk.capacity - disk.used;
    for (let i = 0; i < 3; i++) void uploader.uploadFrame(picture(MB));
    await vi.advanceTimersByTimeAsync(100);
    expect(waiting.hasRoom).toBe(false);
    // The ones kept before are still on disk; the new ones are held in memory.
    expect((await waiting.list('sub-1')).length).toBe(3);
    expect(uploader.heldBytes).toBeGreaterThanOrEqual(3 * MB);
    expect(tally.summary().held).toBe(3);
    disk.others = 0;
    await vi.advanceTimersByTimeAsync(PROBE_MS + 100);
    expect(waiting.hasRoom).toBe(true);
    expect((await waiting.list('sub-1')).length).toBe(6);
    expect(uploader.heldBytes).toBeLessThanOrEqual(2 * MB);
    expect(tally.summary().held).toBe(0);
    back();
    await vi.advanceTimersByTimeAsync(5000);
    expect(stored.size).toBe(6);
    expect(await waiting.list('sub-1')).toEqual([]);
    uploader.dispose();
    waiting.close();
  });

  it('objects that cannot be read are given up at once and never take a probe of the store', async () => {
    const { disk, uploader, storeCalls, back } = setUp(64 * MB);
    for (let i = 0; i < 4; i++) void uploader.uploadFrame(picture(1000));
    await vi.advanceTimersByTimeAsync(100);
    // The first failure closed the gate; then the disk copies are lost. Only the one waiting for
    // its turn at the store still holds its bytes; the others (the first, waiting for its retry,
    // and the two queued behind) were only on disk.
    disk.caches.get('zelvane-waiting-objects')!.clear();
    const callsBefore = storeCalls.length;
    back();
    await vi.advanceTimersByTimeAsync(1500);
    const index = (key: string) => Number(key.split('/').pop()!.split('.')[0]);
    const first = index(storeCalls[0]);
    // The store is asked only for what can be read; the rest is given up without a request.
    expect(storeCalls.slice(callsBefore).map(index)).toEqual([first + 1]);
    expect(uploader.rejectedLabels.sort()).toEqual([first, first + 2, first + 3].map((i) => `${i}.png`));
    expect(uploader.pendingCount).toBe(0);
    uploader.dispose();
  });

  it('a sign-out waits for what is not yet on disk only, a few seconds at most; then nothing more is sent, and what is kept stays', async () => {
    const { disk, waiting, uploader, storeCalls, back } = setUp(64 * MB);
    void uploader.uploadFrame(picture(1000));
    await vi.advanceTimersByTimeAsync(100);
    let done = false;
    void uploader.waitUntilKept(5000).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(0);
    // Kept on disk while the store refuses: nothing to wait for.
    expect(done).toBe(true);
    // A disk that refuses every write: the picture waits in memory, and the sign-out gives up on it after its bound.
    disk.capacity = 0;
    void uploader.uploadFrame(picture(1000));
    await vi.advanceTimersByTimeAsync(100);
    done = false;
    void uploader.waitUntilKept(5000).then(() => (done = true));
    await vi.advanceTimersByTimeAsync(4000);
    expect(done).toBe(false);
    await vi.advanceTimersByTimeAsync(1100);
    expect(done).toBe(true);
    // The session ends: the store comes back, but the uploader sends nothing more; the kept
    // picture waits on disk for the applicant's next sign-in.
    uploader.endWithSession();
    const calls = storeCalls.length;
    back();
    await vi.advanceTimersByTimeAsync(120000);
    expect(storeCalls.length).toBe(calls);
    expect((await waiting.list('sub-1')).length).toBe(1);
    waiting.close();
  });
});
