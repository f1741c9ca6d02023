// What the exam page tells the applicant about what is kept on this computer. A text that says
// something is kept (answers, the end state, recordings) is chosen only once the journal (or the
// recordings' store) has confirmed it on disk; otherwise the text says it is not yet safe and the
// program should stay open until it is sent.
import * as m from '$lib/paraglide/messages';

/** Where the attempt's end state is: recorded by the back end, kept on disk, or in memory only. */
export type FinishKept = 'recorded' | 'kept' | 'memory';

/** The notice of the time-out and blocked dialogs while answers still wait to be saved. */
export function answersPendingLeaveText(answersOnDisk: boolean): string {
  return answersOnDisk ? m.answers_pending_leave() : m.answers_pending_unsafe();
}

/** The upload dialog once nothing has been stored for a while; `heldInMemory` recordings are not on disk. */
export function uploadsStalledText(heldInMemory: number): string {
  return heldInMemory === 0 ? m.uploads_stalled() : m.uploads_stalled_unsafe();
}

/** Leaving the upload dialog to send later is offered only while every recording is on disk. */
export const offersLeavingUploads = (stalled: boolean, heldInMemory: number) => stalled && heldInMemory === 0;

/** What the end state's line says, when it still waits to be recorded. */
export function finishWaitingText(finish: FinishKept): string | null {
  if (finish === 'kept') return m.finish_not_recorded();
  if (finish === 'memory') return m.finish_not_kept();
  return null;
}

/** The completion dialog's text. */
export function completedText(rejected: number, finish: FinishKept): string {
  if (rejected > 0) return m.application_completed_with_rejected({ count: String(rejected) });
  return finishWaitingText(finish) ?? m.application_completed_description();
}

/** The notice across the signed-in area while something waits in memory only for want of disk. */
export function diskNoticeText(recordingsShort: boolean, answersInMemory: boolean): string | null {
  if (answersInMemory) return m.answers_disk_low();
  return recordingsShort ? m.uploads_disk_low() : null;
}
