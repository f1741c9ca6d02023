// The pages' one journal of what they keep for the applicant: answers the back
// end has not confirmed and end states it has not recorded, on disk before the
// pages say they are kept. It takes over, once, what earlier versions kept in
// local storage under the same keys. Whoever holds room on the disk gives it
// back when the journal finds none (kept-wiring).
import { DurableJournal } from '$lib/services/journal/durable-journal';
import { cacheSpareStore } from '$lib/services/journal/spare-files';
import { KEPT_ANSWER_PREFIX, KEPT_FINISH_PREFIX, LEGACY_ANSWER_PREFIX } from './kept-keys';

export const KEPT_JOURNAL_NAME = 'zelvane-kept';

function localStore(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

let noRoom: ((error: unknown) => void) | null = null;

/** Who gives room back on the disk when the journal finds none. */
export function onKeptJournalNoRoom(handler: (error: unknown) => void): void {
  noRoom = handler;
}

export const keptJournal = new DurableJournal({
  name: KEPT_JOURNAL_NAME,
  factory: () => globalThis.indexedDB,
  legacy: localStore,
  legacyPrefixes: [KEPT_ANSWER_PREFIX, LEGACY_ANSWER_PREFIX, KEPT_FINISH_PREFIX],
  spare: cacheSpareStore(() => globalThis.caches, `${KEPT_JOURNAL_NAME}-spare`),
  onNoRoom: (error) => noRoom?.(error)
});
