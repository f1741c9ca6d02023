// Local builds only (PUBLIC_SHELL_TEST_HOOKS=1): lets the in-window tests read
// the stores that remote actions change.
import { ExamBlockedStore } from './exam-blocked';
import { SessionClosedDialogStore } from './session-closed-dialog';

export function exposeStoresForTests(target: Window): void {
  (target as unknown as { __zelvaneStores: unknown }).__zelvaneStores = { ExamBlockedStore, SessionClosedDialogStore };
}
