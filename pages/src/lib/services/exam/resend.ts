// What an earlier visit left unconfirmed, sent again in the signed-in
// applicant's session: their kept answers (a few at a time; an attempt whose
// exam page is open is left to that page's engine), then their kept end
// states. Only the applicant's own entries go, and nothing more goes once the
// session has ended.
import { settings } from '$lib/config/settings';
import { ApplicationService, currentUserId } from '$lib/services/data/application-service';
import { KeptFinishes } from './kept-finishes';
import { unknownWaitMs } from './navigation.svelte';
import { keptJournal } from './kept-store';
import { attemptIsOpen, pendingAnswers } from './pending-answers';

/** The pages' one store of end states not recorded yet, in the journal of what is kept. */
export const keptFinishes = new KeptFinishes({
  storage: () => keptJournal,
  data: () => ApplicationService.getInstance(),
  signedIn: currentUserId
});

export async function resendKept(owner: string): Promise<{ left: number }> {
  const data = ApplicationService.getInstance();
  const stillCurrent = () => currentUserId() === owner;
  await keptJournal.load();
  const answers = await pendingAnswers.resendStored(owner, (input) => data.saveExamAnswer(input), {
    skip: attemptIsOpen,
    stillCurrent,
    unsureAtMostMs: unknownWaitMs(settings.requestTimeoutMs)
  });
  // An attempt's end state follows its answers: once ended, it takes no more.
  if (stillCurrent()) await keptFinishes.resend(owner);
  return answers;
}
