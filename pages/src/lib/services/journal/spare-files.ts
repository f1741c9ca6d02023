// The journal's spare store: one file per key in the engine's cache storage (the Cache API), so a
// write that fails fails only that write and leaves every other entry readable. The journal turns
// to it for the rest of a run once its database failed: on a full disk the engine closes the
// database, and whatever is written to it after the failed write may be gone at the next start
// (the engine finds its log torn and discards the database). A removal is kept as an entry
// without a value, so that it wins over an older value the database may still hold.
//
// A cache whose write failed on a full disk may stay unusable for the rest of the run (the engine
// could not create its backend), so the next write goes to a new cache: the entries live in
// generations, read oldest first, a later generation's entry winning.

export interface SpareStore {
  /** Keeps the key's value (null: removed); resolves once the engine has written it. */
  put(key: string, value: string | null): Promise<void>;
  /** Every entry (null: removed). */
  entries(): Promise<Map<string, string | null>>;
  /** Forgets every entry (once the database holds them again). */
  clear(): Promise<void>;
}

/** Cache entries are named by web addresses; these name nothing on the network. */
const BASE = 'https://journal.zelvane.invalid/';

export function cacheSpareStore(caches: () => CacheStorage | undefined, name: string): SpareStore {
  const storage = () => {
    const found = caches();
    if (!found) throw new Error('cache storage is not available');
    return found;
  };
  let generation = Date.now();
  /** The generations on disk, oldest first. */
  const generations = async () =>
    (await storage().keys())
      .filter((n) => n.startsWith(`${name}-`) && /^\d+$/.test(n.slice(name.length + 1)))
      .sort((a, b) => Number(a.slice(name.length + 1)) - Number(b.slice(name.length + 1)));
  return {
    async put(key, value) {
      try {
        const cache = await storage().open(`${name}-${generation}`);
        await cache.put(BASE + encodeURIComponent(key), new Response(JSON.stringify({ value })));
      } catch (error) {
        generation = Math.max(generation + 1, Date.now());
        throw error;
      }
    },
    async entries() {
      const found = new Map<string, string | null>();
      if (!caches()) return found;
      for (const cacheName of await generations()) {
        const cache = await storage().open(cacheName);
        for (const request of await cache.keys()) {
          if (!request.url.startsWith(BASE)) continue;
          try {
            const { value } = (await (await cache.match(request))?.json()) as { value: unknown };
            if (typeof value === 'string' || value === null) found.set(decodeURIComponent(request.url.slice(BASE.length)), value);
          } catch {
            console.error('The journal: an unreadable spare entry', request.url);
          }
        }
      }
      return found;
    },
    async clear() {
      if (!caches()) return;
      for (const cacheName of await generations()) await storage().delete(cacheName);
    }
  };
}
