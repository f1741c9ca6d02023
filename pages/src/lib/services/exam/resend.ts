// Sends the answers kept in the pages' storage (not confirmed on an earlier
// visit) through the data services; an attempt whose exam page is open is
// left to that page's engine.
import { ApplicationService } from '$lib/services/data/application-service';
import { attemptIsOpen, pendingAnswers } from './pending-answers';

export async function resendKeptAnswers(): Promise<{ left: number }> {
  const data = ApplicationService.getInstance();
  return pendingAnswers.resendStored((input) => data.saveExamAnswer(input), { skip: attemptIsOpen });
}
