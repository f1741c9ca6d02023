// What the pages hold for one signed-in session only. Each is emptied when
// the session ends (sign-out or a renewal the pool refused), so the next
// applicant in the same window starts from nothing.
import { AppConfigStore, ExamBlockedStore, ExamConfigStore } from '$lib/stores';

/** Every per-session store, by what it holds, with the step that empties it. */
export const SESSION_STORES: readonly (readonly [string, () => void])[] = [
  ['the remote block of the exam', () => ExamBlockedStore.reset()],
  ['the chosen exam', () => (ExamConfigStore.config = null)],
  ["the chosen exam's entry configuration", () => (AppConfigStore.config = null)]
];

interface SessionEnds {
  onEverySessionEnd(run: () => void): () => void;
}

/** Empties every per-session store whenever a session of `auth` ends. */
export function connectSessionStores(auth: SessionEnds): () => void {
  return auth.onEverySessionEnd(() => {
    for (const [, reset] of SESSION_STORES) reset();
  });
}
