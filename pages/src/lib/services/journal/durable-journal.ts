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
// newest value again a little later, and at the next `whenKept`.
//
// Entries that earlier versions kept in local storage are taken over once:
// copied to the journal in one durable transaction with a mark that says so,
// then removed from local storage. A removal the engine had not yet written to
// disk when the program ended cannot bring an entry back: with the mark set,
// what is left in local storage is only removed.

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
}

const ENTRIES = 'entries';
const META = 'meta';
const TAKEN_OVER = 'local-storage-taken-over';
const STRICT: IDBTransactionOptions = { durability: 'strict' };

const defaultRetryDelayMs = (failures: number) => Math.min(30_000, 1_000 * 2 ** Math.max(0, failures - 1));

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
  /** Keys written before the load finished: what the disk holds of them is older. */
  readonly #touched = new Set<string>();
  #db: Promise<IDBDatabase | null> | null = null;
  /** The database is open: writes can reach the disk. */
  #durable = false;
  #loading: Promise<void> | null = null;
  #loaded = false;
  #scheduled = false;
  #failures = 0;
  #retry: ReturnType<typeof setTimeout> | null = null;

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
    this.#changed(key, text);
  }

  removeItem(key: string): void {
    if (this.#items.delete(key)) this.#keyList = null;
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

  #changed(key: string, value: string | null): void {
    if (!this.#loaded) this.#touched.add(key);
    this.#dirty.set(key, value);
    if (this.#scheduled) return;
    this.#scheduled = true;
    queueMicrotask(() => this.#flush());
  }

  #open(): Promise<IDBDatabase | null> {
    this.#db ??= new Promise<IDBDatabase | null>((resolve) => {
      const unavailable = (why: unknown) => {
        console.error('The journal of what is kept cannot be opened; it is kept in memory only', why);
        resolve(null);
      };
      let factory: IDBFactory | undefined;
      try {
        factory = this.options.factory();
        if (!factory) return unavailable(new Error('IndexedDB is not available'));
        const r = factory.open(this.options.name, 1);
        r.onupgradeneeded = () => {
          r.result.createObjectStore(ENTRIES);
          r.result.createObjectStore(META);
        };
        r.onsuccess = () => {
          const db = r.result;
          // Another version of the pages wants the database: this one lets go.
          db.onversionchange = () => db.close();
          this.#durable = true;
          resolve(db);
        };
        r.onerror = () => unavailable(r.error);
        r.onblocked = () => unavailable(new Error('the journal is held open elsewhere'));
      } catch (error) {
        unavailable(error);
      }
    });
    return this.#db;
  }

  async #load(): Promise<void> {
    const db = await this.#open();
    try {
      if (!db) {
        // Nothing can be written to disk: what earlier versions kept is still sent in this run, and stays where it is.
        for (const [key, value] of this.#legacyEntries()) if (!this.#touched.has(key)) this.#items.set(key, value);
        return;
      }
      const tx = db.transaction([ENTRIES, META], 'readonly');
      const entries = tx.objectStore(ENTRIES);
      const [keys, values, mark] = await Promise.all([
        request(entries.getAllKeys()),
        request(entries.getAll()),
        request(tx.objectStore(META).get(TAKEN_OVER))
      ]);
      keys.forEach((key, i) => {
        if (typeof key !== 'string' || typeof values[i] !== 'string') return;
        // A write made meanwhile decides what the disk ends with.
        if (!this.#unsettled.has(key) && !this.#dirty.has(key)) this.#onDisk.add(key);
        if (!this.#touched.has(key)) this.#items.set(key, values[i]);
      });
      if (mark === true) this.#dropLegacy(this.#legacyEntries().map(([key]) => key));
      else await this.#takeOver(db);
    } catch (error) {
      console.error('The journal of what is kept could not be read', error);
    } finally {
      this.#keyList = null;
      this.#loaded = true;
      this.#touched.clear();
    }
  }

  /** Copies local storage's entries to the journal with the mark, durably; then removes them there. */
  async #takeOver(db: IDBDatabase): Promise<void> {
    const legacy = this.#legacyEntries().filter(([key]) => !this.#touched.has(key) && !this.#items.has(key));
    const tx = db.transaction([ENTRIES, META], 'readwrite', STRICT);
    for (const [key, value] of legacy) tx.objectStore(ENTRIES).put(value, key);
    tx.objectStore(META).put(true, TAKEN_OVER);
    try {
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
    try {
      const db = await this.#open();
      if (!db) throw new Error('the journal of what is kept is not available: kept in memory only');
      const tx = db.transaction(ENTRIES, 'readwrite', STRICT);
      const store = tx.objectStore(ENTRIES);
      for (const [key, value] of batch) {
        if (value === null) store.delete(key);
        else store.put(value, key);
      }
      await completed(tx);
      this.#failures = 0;
      for (const [key, value] of batch) {
        if (value === null) this.#onDisk.delete(key);
        else this.#onDisk.add(key);
      }
    } catch (error) {
      console.error('Failed to write what is kept to disk; it is written again later', error);
      // The newest value of each key goes again (a later write may have replaced it already).
      for (const key of batch.keys()) if (!this.#dirty.has(key)) this.#dirty.set(key, this.#items.get(key) ?? null);
      this.#failures += 1;
      if (this.#durable) this.#writeAgainLater();
      throw error;
    }
  }

  #writeAgainLater(): void {
    if (this.#retry !== null) return;
    const delay = (this.options.retryDelayMs ?? defaultRetryDelayMs)(this.#failures);
    this.#retry = setTimeout(() => {
      this.#retry = null;
      this.#flush();
    }, delay);
  }
}
