// What the pages promise to keep for the applicant (answers the back end has
// not confirmed, end states it has not recorded) is kept here, on disk, so that
// a power cut, a crash or the system ending the program loses none of it. The
// page's local storage is no place for such a promise: the engine writes it to
// disk lazily, seconds to a minute after the page changed it.
//
// A journal is a key-value store with the synchronous interface of local
// storage, written through to IndexedDB: it is read into memory once, when the
// signed-in area opens (everyone who reads it waits for `load`), and every
// write or removal goes to disk in a transaction with strict durability (the
// disk has it before the transaction completes). Writes made in one turn of the
// event loop share a transaction, and transactions complete in the order they
// were made, so the disk always ends with the newest value of every key.
// `whenKept` settles once every write made so far is on disk: the pages wait
// for it before they tell the applicant that something is kept.
//
// A write the disk refuses stays in memory (the running program still sends
// it), `whenKept` rejects with the reason, and the journal writes the key's
// newest value again a little later, and at the next `whenKept`. A failed open
// or write may leave no usable connection (on a full disk the engine closes
// it, and reads fail too): the journal lets it go and opens the database again
// for the next attempt, so it recovers without a restart once the disk takes
// writes again. A journal whose first open failed reads the disk at its first
// good open: what was written meanwhile wins over what the disk holds.
//
// With a spare store (one file per key, spare-files.ts) the journal turns to
// it for the rest of the run at the first failure of its database, and writes
// the newest value of every key there (a removal as an entry without a value)
// once the disk takes writes again: the engine's database is not to be trusted
// after a failed write on a full disk (what is written to it afterwards may be
// gone at the next start, together with everything it held). The next start
// reads the spare entries over the database's, writes them back to the
// database and forgets them.
//
// Entries that earlier versions kept in local storage are taken over once:
// copied to the journal in one durable transaction with a mark that says so,
// then removed from local storage. A removal the engine had not yet written to
// disk when the program ended cannot bring an entry back: with the mark set,
// what is left in local storage is only removed.

import type { SpareStore } from './spare-files';

/** Local storage as the journal reads and clears it when it takes entries over. */
export type LegacyStore = Pick<Storage, 'getItem' | 'removeItem' | 'key' | 'length'>;

export interface DurableJournalOptions {
  /** The IndexedDB factory; none keeps everything in memory only (and says so). */
  factory: () => IDBFactory | undefined;
  /** The database's name. */
  name: string;
  /** Where earlier versions kept entries, and the starts of their keys. */
  legacy?: () => LegacyStore | null;
  legacyPrefixes?: readonly string[];
  /** The wait before writing again after `failures` refused writes in a row. */
  retryDelayMs?: (failures: number) => number;
  /** An open or a write failed for want of room on the disk. */
  onNoRoom?: (error: unknown) => void;
  /** Where the journal writes once its database failed. */
  spare?: SpareStore;
}

const ENTRIES = 'entries';
const META = 'meta';
const TAKEN_OVER = 'local-storage-taken-over';
const STRICT: IDBTransactionOptions = { durability: 'strict' };

const defaultRetryDelayMs = (failures: number) => Math.min(10_000, 1_000 * 2 ** Math.max(0, failures - 1));

/**
 * Whether a failure of the database says the disk (or the origin's quota) has no room. The engine
 * reports a full disk as a quota error, or as an internal error of the backing store.
 */
export function forWantOfRoom(error: unknown): boolean {
  const name = (error as { name?: unknown } | null)?.name;
  const message = String((error as { message?: unknown } | null)?.message ?? '');
  return name === 'QuotaExceededError' || name === 'UnknownError' || /quota|no space|disk (is )?full/i.test(message);
}

function request<T>(r: IDBRequest<T>): Promise<T> {
  return new Promise((resolve, reject) => {
    r.onsuccess = () => resolve(r.result);
    r.onerror = () => reject(r.error);
  });
}

function completed(tx: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    tx.oncomplete = () => resolve();
    tx.onerror = () => reject(tx.error ?? new Error('journal transaction failed'));
    tx.onabort = () => reject(tx.error ?? new Error('journal transaction aborted'));
  });
}

export class DurableJournal {
  readonly #items = new Map<string, string>();
  #keyList: string[] | null = null;
  /** Writes (a value, or null for a removal) not yet handed to a transaction. */
  readonly #dirty = new Map<string, string | null>();
  /** Keys in transactions that have not completed yet, with their number. */
  readonly #unsettled = new Map<string, number>();
  readonly #commits = new Set<Promise<void>>();
  /** Keys the disk holds a value of. */
  readonly #onDisk = new Set<string>();
  /** Keys whose last write the disk refused: held in memory only until a later write succeeds. */
  readonly #refused = new Set<string>();
  /** Keys written before the disk was read: what the disk holds of them is older. */
  readonly #touched = new Set<string>();
  /** The open (or opening) database; null when none is, and the next use opens it again. */
  #db: Promise<IDBDatabase | null> | null = null;
  #connection: IDBDatabase | null = null;
  /** The engine has no IndexedDB at all: nothing is tried again. */
  #unavailable = false;
  /** The disk's entries have been read (and what earlier versions kept taken over). */
  #read = false;
  #reading: Promise<void> | null = null;
  #loading: Promise<void> | null = null;
  #loaded = false;
  #scheduled = false;
  #failures = 0;
  #retry: ReturnType<typeof setTimeout> | null = null;
  readonly #listeners = new Set<(memoryOnly: boolean) => void>();
  /** Writes go to the spare store for the rest of the run. */
  #spare = false;
  /** Keys removed in this run (the disk may hold an older value of them). */
  readonly #removed = new Set<string>();
  /** Keys written before the load finished: what the spare store holds of them is older. */
  readonly #early = new Set<string>();
  /** Keys read from local storage only (an earlier version's entries not taken over yet). */
  readonly #legacyOnly = new Set<string>();

  constructor(private readonly options: DurableJournalOptions) {}

  // ---- the interface of local storage ------------------------------------------------------------

  get length(): number {
    return this.#items.size;
  }

  key(index: number): string | null {
    this.#keyList ??= [...this.#items.keys()];
    return this.#keyList[index] ?? null;
  }

  getItem(key: string): string | null {
    return this.#items.get(key) ?? null;
  }

  setItem(key: string, value: string): void {
    const text = String(value);
    if (!this.#items.has(key)) this.#keyList = null;
    this.#items.set(key, text);
    this.#removed.delete(key);
    this.#legacyOnly.delete(key);
    this.#changed(key, text);
  }

  removeItem(key: string): void {
    if (this.#items.delete(key)) this.#keyList = null;
    this.#removed.add(key);
    this.#legacyOnly.delete(key);
    this.#changed(key, null);
  }

  // ---- durability --------------------------------------------------------------------------------

  /** Reads the journal (once) and takes over what earlier versions left in local storage. Never rejects. */
  load(): Promise<void> {
    this.#loading ??= this.#load();
    return this.#loading;
  }

  get loaded(): boolean {
    return this.#loaded;
  }

  /**
   * Settles once every write made so far is on disk; rejects with the reason
   * when some could not be written (they are written again later).
   */
  whenKept(): Promise<void> {
    this.#flush();
    return Promise.all([...this.#commits]).then(() => undefined);
  }

  /** Whether the disk holds a value of the key (not necessarily its newest). */
  onDisk(key: string): boolean {
    return this.#onDisk.has(key);
  }

  /** True while some write is held in memory only because the disk refused it. */
  get memoryOnly(): boolean {
    return this.#refused.size > 0;
  }

  /** Tells `listener` now and at every change whether writes are held in memory only. */
  subscribe(listener: (memoryOnly: boolean) => void): () => void {
    this.#listeners.add(listener);
    listener(this.memoryOnly);
    return () => this.#listeners.delete(listener);
  }

  #changed(key: string, value: string | null): void {
    if (!this.#read) this.#touched.add(key);
    if (!this.#loaded) this.#early.add(key);
    this.#dirty.set(key, value);
    if (this.#scheduled) return;
    this.#scheduled = true;
    queueMicrotask(() => this.#flush());
  }

  /** The database, opened when none is open; null when it cannot be opened now. */
  #open(): Promise<IDBDatabase | null> {
    if (this.#db) return this.#db;
    const opening = this.#connect();
    this.#db = opening;
    // A failed open is not kept: the next use tries again.
    void opening.then((db) => {
      if (!db && this.#db === opening) this.#db = null;
    });
    return opening;
  }

  #connect(): Promise<IDBDatabase | null> {
    return new Promise<IDBDatabase | null>((resolve) => {
      const unavailable = (why: unknown) => {
        console.error('The journal of what is kept cannot be opened; it is kept in memory only for now', why);
        if (forWantOfRoom(why)) this.options.onNoRoom?.(why);
        resolve(null);
      };
      let factory: IDBFactory | undefined;
      try {
        factory = this.options.factory();
        if (!factory) {
          this.#unavailable = true;
          return unavailable(new Error('IndexedDB is not available'));
        }
        const r = factory.open(this.options.name, 1);
        r.onupgradeneeded = () => {
          r.result.createObjectStore(ENTRIES);
          r.result.createObjectStore(META);
        };
        r.onsuccess = () => {
          const db = r.result;
          // Another version of the pages wants the database: this one lets go.
          db.onversionchange = () => this.#letGo(db);
          // The engine closed the connection (a failed write on a full disk, say).
          db.onclose = () => this.#letGo(db);
          this.#connection = db;
          resolve(db);
        };
        r.onerror = () => unavailable(r.error);
        r.onblocked = () => unavailable(new Error('the journal is held open elsewhere'));
      } catch (error) {
        unavailable(error);
      }
    });
  }

  /** Closes the connection; the next use opens the database again. */
  #letGo(db: IDBDatabase): void {
    if (this.#connection === db) {
      this.#connection = null;
      this.#db = null;
    }
    try {
      db.close();
    } catch {
      // closed already
    }
  }

  async #load(): Promise<void> {
    try {
      const db = await this.#open();
      if (db) await this.#readOnce(db);
    } catch (error) {
      console.error('The journal of what is kept could not be read', error);
    }
    try {
      await this.#readSpare();
    } catch (error) {
      console.error('The spare entries of the journal of what is kept could not be read', error);
    }
    if (!this.#read) {
      // Nothing can be read from disk yet: what earlier versions kept is still sent in this run,
      // and stays where it is until the disk has been read.
      for (const [key, value] of this.#legacyEntries()) {
        if (this.#touched.has(key) || this.#items.has(key)) continue;
        this.#items.set(key, value);
        this.#legacyOnly.add(key);
      }
      if (this.options.spare) this.#turnToSpare();
      else this.#writeAgainLater();
    }
    this.#keyList = null;
    this.#loaded = true;
    this.#early.clear();
  }

  /**
   * Reads what the spare store holds over what the database holds; once the database is read,
   * writes it back there and forgets it (or goes on with the spare store when that fails).
   */
  async #readSpare(): Promise<void> {
    const spare = this.options.spare;
    if (!spare) return;
    const entries = await spare.entries();
    if (entries.size === 0) return;
    for (const [key, value] of entries) {
      if (this.#early.has(key)) continue;
      if (value === null) {
        this.#items.delete(key);
        this.#onDisk.delete(key);
      } else {
        this.#items.set(key, value);
        this.#onDisk.add(key);
      }
    }
    const db = this.#read ? await this.#open() : null;
    if (!db) return;
    try {
      const tx = db.transaction(ENTRIES, 'readwrite', STRICT);
      const store = tx.objectStore(ENTRIES);
      for (const [key, value] of entries) {
        if (this.#early.has(key)) continue;
        if (value === null) store.delete(key);
        else store.put(value, key);
      }
      await completed(tx);
    } catch (error) {
      console.error('The journal could not write its spare entries back to its database; it goes on with them', error);
      this.#letGo(db);
      this.#turnToSpare();
      return;
    }
    await spare.clear().catch((error: unknown) => console.error('The journal could not forget its spare entries', error));
  }

  /**
   * The database failed: from now on writes go to the spare store, the newest value of every key
   * (and every removal of this run) first.
   */
  #turnToSpare(): void {
    if (this.#spare || !this.options.spare) return;
    this.#spare = true;
    for (const [key, value] of this.#items) if (!this.#dirty.has(key) && !this.#legacyOnly.has(key)) this.#dirty.set(key, value);
    for (const key of this.#removed) if (!this.#dirty.has(key) && !this.#items.has(key)) this.#dirty.set(key, null);
    if (this.#scheduled) return;
    this.#scheduled = true;
    queueMicrotask(() => this.#flush());
  }

  /** Reads the disk once (the first time a connection is open); rejects when it cannot be read. */
  #readOnce(db: IDBDatabase): Promise<void> {
    if (this.#read) return Promise.resolve();
    this.#reading ??= this.#readDisk(db).finally(() => (this.#reading = null));
    return this.#reading;
  }

  async #readDisk(db: IDBDatabase): Promise<void> {
    let keys: IDBValidKey[];
    let values: unknown[];
    let mark: unknown;
    try {
      const tx = db.transaction([ENTRIES, META], 'readonly');
      const entries = tx.objectStore(ENTRIES);
      [keys, values, mark] = await Promise.all([
        request(entries.getAllKeys()),
        request(entries.getAll()),
        request(tx.objectStore(META).get(TAKEN_OVER))
      ]);
    } catch (error) {
      this.#letGo(db);
      throw error;
    }
    const onDisk = new Set<string>();
    keys.forEach((key, i) => {
      const value = values[i];
      if (typeof key !== 'string' || typeof value !== 'string') return;
      onDisk.add(key);
      // A write made meanwhile decides what the disk ends with.
      if (!this.#unsettled.has(key) && !this.#dirty.has(key) && !this.#refused.has(key)) this.#onDisk.add(key);
      if (!this.#touched.has(key)) this.#items.set(key, value);
    });
    if (mark === true) this.#dropLegacy(this.#legacyEntries().map(([key]) => key));
    else await this.#takeOver(db, onDisk);
    this.#read = true;
    this.#touched.clear();
    this.#keyList = null;
  }

  /** Copies local storage's entries the disk lacks to the journal with the mark, durably; then removes them there. */
  async #takeOver(db: IDBDatabase, onDisk: Set<string>): Promise<void> {
    const legacy = this.#legacyEntries().filter(([key]) => !this.#touched.has(key) && !onDisk.has(key));
    try {
      const tx = db.transaction([ENTRIES, META], 'readwrite', STRICT);
      for (const [key, value] of legacy) tx.objectStore(ENTRIES).put(value, key);
      tx.objectStore(META).put(true, TAKEN_OVER);
      await completed(tx);
    } catch (error) {
      // Left where they are, and taken over at the next start; this run sends them all the same.
      console.error('Entries kept by an earlier version could not be taken over yet', error);
      for (const [key, value] of legacy) this.#items.set(key, value);
      return;
    }
    for (const [key, value] of legacy) {
      this.#items.set(key, value);
      this.#onDisk.add(key);
    }
    this.#dropLegacy(this.#legacyEntries().map(([key]) => key));
  }

  #legacyEntries(): [string, string][] {
    const prefixes = this.options.legacyPrefixes ?? [];
    const found: [string, string][] = [];
    if (prefixes.length === 0) return found;
    try {
      const store = this.options.legacy?.();
      if (!store) return found;
      for (let i = 0; i < store.length; i++) {
        const key = store.key(i);
        if (key === null || !prefixes.some((p) => key.startsWith(p))) continue;
        const value = store.getItem(key);
        if (value !== null) found.push([key, value]);
      }
    } catch (error) {
      console.error('Local storage could not be read for entries kept by an earlier version', error);
    }
    return found;
  }

  #dropLegacy(keys: string[]): void {
    try {
      const store = this.options.legacy?.();
      for (const key of keys) store?.removeItem(key);
    } catch (error) {
      console.error('Entries taken over could not be removed from local storage', error);
    }
  }

  /** Hands every write not yet on its way to one transaction. */
  #flush(): void {
    this.#scheduled = false;
    if (this.#dirty.size === 0) return;
    if (this.#retry !== null) clearTimeout(this.#retry);
    this.#retry = null;
    const batch = new Map(this.#dirty);
    this.#dirty.clear();
    for (const key of batch.keys()) this.#unsettled.set(key, (this.#unsettled.get(key) ?? 0) + 1);
    const commit = this.#commit(batch).finally(() => {
      this.#commits.delete(commit);
      for (const key of batch.keys()) {
        const left = (this.#unsettled.get(key) ?? 1) - 1;
        if (left > 0) this.#unsettled.set(key, left);
        else this.#unsettled.delete(key);
      }
    });
    this.#commits.add(commit);
    // Whoever waits learns of a failure through `whenKept`; nobody else has to.
    commit.catch(() => {});
  }

  async #commit(batch: Map<string, string | null>): Promise<void> {
    let db: IDBDatabase | null = null;
    const spare = this.#spare ? this.options.spare : undefined;
    try {
      if (spare) {
        await Promise.all([...batch].map(([key, value]) => spare.put(key, value)));
        this.#kept(batch);
        return;
      }
      db = await this.#open();
      if (!db) throw new Error('the journal of what is kept cannot be opened now: kept in memory only');
      // A journal whose first open failed reads the disk before it writes to it.
      await this.#readOnce(db);
      const tx = db.transaction(ENTRIES, 'readwrite', STRICT);
      const store = tx.objectStore(ENTRIES);
      for (const [key, value] of batch) {
        if (value === null) store.delete(key);
        else store.put(value, key);
      }
      await completed(tx);
      this.#kept(batch);
    } catch (error) {
      console.error('Failed to write what is kept to disk; it is written again later', error);
      // The newest value of each key goes again (a later write may have replaced it already).
      for (const key of batch.keys()) {
        if (!this.#dirty.has(key)) this.#dirty.set(key, this.#items.get(key) ?? null);
        this.#refused.add(key);
      }
      this.#failures += 1;
      // The connection may be gone (the engine closes it after a failed write): the next try opens it again.
      if (db) this.#letGo(db);
      if ((db || spare) && forWantOfRoom(error)) this.options.onNoRoom?.(error);
      this.#tell();
      if (!spare && this.options.spare) this.#turnToSpare();
      else this.#writeAgainLater();
      throw error;
    }
  }

  #kept(batch: Map<string, string | null>): void {
    this.#failures = 0;
    for (const [key, value] of batch) {
      if (value === null) this.#onDisk.delete(key);
      else this.#onDisk.add(key);
      // The newest value of a refused key is on disk once no newer one waits.
      if (!this.#dirty.has(key)) this.#refused.delete(key);
    }
    this.#tell();
  }

  #tell(): void {
    const memoryOnly = this.memoryOnly;
    for (const listener of this.#listeners) listener(memoryOnly);
  }

  /** Tries again a little later: the refused writes, or the first read of the disk. */
  #writeAgainLater(): void {
    if (this.#retry !== null || this.#unavailable) return;
    const delay = (this.options.retryDelayMs ?? defaultRetryDelayMs)(Math.max(1, this.#failures));
    this.#retry = setTimeout(() => {
      this.#retry = null;
      if (this.#dirty.size > 0) this.#flush();
      else if (!this.#read && !this.#spare) void this.#recoverRead();
    }, delay);
  }

  /** Nothing waits to be written, but the disk was never read: it is read as soon as it opens. */
  async #recoverRead(): Promise<void> {
    try {
      const db = await this.#open();
      if (!db) throw new Error('the journal of what is kept cannot be opened now');
      await this.#readOnce(db);
      this.#failures = 0;
    } catch {
      this.#failures += 1;
      if (this.#dirty.size === 0) this.#writeAgainLater();
      else this.#flush();
    }
  }
}
