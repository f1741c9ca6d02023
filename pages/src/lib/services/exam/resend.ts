// What an earlier visit left unconfirmed, sent again in the signed-in
// applicant's session: their kept answers (a few at a time; an attempt whose
// exam page is open is left to that page's engine), then their kept end
// states. What an exam page leaves unresolved as it is left is resolved in
// the background right away (`leftAnswers`). Only the applicant's own
// entries go, and nothing more goes once the session has ended.
import { settings } from '$lib/config/settings';
import { AuthService } from '$lib/services/auth/auth-service';
import { ApplicationService, currentUserId } from '$lib/services/data/application-service';
import { holdLeaving } from '$lib/shell/before-leaving';
import { KeptFinishes } from './kept-finishes';
import { LeftAnswers } from './left-answers';
import { unknownWaitMs } from './answer-delivery.svelte';
import { keptJournal } from './kept-store';
import { attemptIsOpen, pendingAnswers } from './pending-answers';

/** The pages' one store of end states not recorded yet, in the journal of what is kept. */
export const keptFinishes = new KeptFinishes({
  storage: () => keptJournal,
  data: () => ApplicationService.getInstance(),
  signedIn: currentUserId
});

/** What exam pages leave unresolved, resolved in the background while their applicant stays signed in. */
export const leftAnswers = new LeftAnswers({
  pending: pendingAnswers,
  readBack: (id) => ApplicationService.getInstance().getRespuestasCompletadas(id),
  save: (input) => ApplicationService.getInstance().saveExamAnswer(input),
  // A run goes on in the session it began in while that session's sign-out waits for it (bounded), and
  // sends nothing once the sign-out has begun: the next sign-in sends what is kept.
  stillCurrent: (owner) => currentUserId() === owner,
  session: () => AuthService.getInstance().session,
  hold: holdLeaving,
  attemptIsOpen,
  unknownWaitMs: unknownWaitMs(settings.requestTimeoutMs)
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
