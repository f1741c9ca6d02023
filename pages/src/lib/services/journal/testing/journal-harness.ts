// Browser-test page script: the journal of what is kept, on the engine's own
// IndexedDB and local storage. Built and loaded by durable-journal.chromium.test.ts only.
import { DurableJournal, type DurableJournalOptions } from '$lib/services/journal/durable-journal';
import { cacheSpareStore } from '$lib/services/journal/spare-files';

const w = window as unknown as Record<string, unknown>;

/**
 * A journal named "test-journal" (with its spare store in cache storage, unless `spare` is null)
 * that takes over local storage's keys starting with "kept.".
 */
w.openJournal = (options: Partial<Omit<DurableJournalOptions, 'spare'>> & { spare?: null } = {}) => {
  const name = options.name ?? 'test-journal';
  const { spare, ...rest } = options;
  return new DurableJournal({
    name,
    factory: () => indexedDB,
    legacy: () => localStorage,
    legacyPrefixes: ['kept.'],
    retryDelayMs: () => 50,
    spare: spare === null ? undefined : cacheSpareStore(() => caches, `${name}-spare`),
    ...rest
  });
};

/** Every entry the journal holds, sorted, as its interface of local storage lists them. */
w.entriesOf = (j: DurableJournal) => {
  const out: [string, string | null][] = [];
  for (let i = 0; i < j.length; i++) {
    const key = j.key(i)!;
    out.push([key, j.getItem(key)]);
  }
  return out.sort(([a], [b]) => a.localeCompare(b));
};

/** Makes every IndexedDB transaction that writes fail while `on`, as a disk that refuses writes. */
const original = IDBDatabase.prototype.transaction;
w.refuseWrites = (on: boolean) => {
  IDBDatabase.prototype.transaction = on
    ? function (this: IDBDatabase, ...args: Parameters<typeof original>) {
        if (args[1] === 'readwrite') throw new DOMException('the disk refuses writes', 'QuotaExceededError');
        return original.apply(this, args);
      }
    : original;
};

w.journalReady = true;
