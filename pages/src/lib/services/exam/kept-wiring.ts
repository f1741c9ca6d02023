// The journal of what is kept, tied to the rest of the signed-in area: when the disk has no room
// for it, the recordings give their reserve back (answers are small and go first); while answers
// can be held in memory only, analytics hears of it (the applicant sees the disk notice).
import { TelemetryService } from '$lib/services/telemetry/telemetry-service';
import { waitingStore } from '$lib/services/upload/waiting-store';
import { keptJournal, onKeptJournalNoRoom } from './kept-store';

let wired = false;

export function wireKeptJournal(): void {
  if (wired) return;
  wired = true;
  onKeptJournalNoRoom((error) => waitingStore().makeRoom?.(error));
  let told = false;
  keptJournal.subscribe((memoryOnly) => {
    if (memoryOnly === told) return;
    told = memoryOnly;
    TelemetryService.getInstance().log(memoryOnly ? 'kept_answers_memory_only' : 'kept_answers_on_disk', {});
  });
}
