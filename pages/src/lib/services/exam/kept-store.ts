// The pages' one journal of what they keep for the applicant: answers the back
// end has not confirmed and end states it has not recorded, on disk before the
// pages say they are kept. It takes over, once, what earlier versions kept in
// local storage under the same keys. When the disk has no room for it, the
// recordings give their reserve back (answers are small and go first); while
// it can hold answers in memory only, analytics hears of it (and the applicant
// sees the disk notice).
import { DurableJournal } from '$lib/services/journal/durable-journal';
import { cacheSpareStore } from '$lib/services/journal/spare-files';
import { waitingStore } from '$lib/services/upload/waiting-store';
import { KEPT_ANSWER_PREFIX, KEPT_FINISH_PREFIX, LEGACY_ANSWER_PREFIX } from './kept-keys';

export const KEPT_JOURNAL_NAME = 'zelvane-kept';

function localStore(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

function report(event: string, properties: Record<string, unknown>): void {
  void import('$lib/services/telemetry/telemetry-service')
    .then(({ TelemetryService }) => TelemetryService.getInstance().log(event, properties))
    .catch(() => {});
}

const describe = (error: unknown) => {
  const e = error as { name?: unknown; message?: unknown } | null;
  return `${String(e?.name ?? 'Error')}: ${String(e?.message ?? error)}`;
};

export const keptJournal = new DurableJournal({
  name: KEPT_JOURNAL_NAME,
  factory: () => globalThis.indexedDB,
  legacy: localStore,
  legacyPrefixes: [KEPT_ANSWER_PREFIX, LEGACY_ANSWER_PREFIX, KEPT_FINISH_PREFIX],
  spare: cacheSpareStore(() => globalThis.caches, `${KEPT_JOURNAL_NAME}-spare`),
  onNoRoom: (error) => waitingStore().makeRoom?.(error)
});

let told = false;
keptJournal.subscribe((memoryOnly) => {
  if (memoryOnly === told) return;
  told = memoryOnly;
  report(memoryOnly ? 'kept_answers_memory_only' : 'kept_answers_on_disk', {});
});
