// Work that must run before the applicant is signed out (the top bar's
// "Cerrar sesión" or a supervisor's remote log-out): a page that holds
// something unsaved registers a hook, and the sign-out waits for every hook.
// Work that goes on after its page was left (answers an exam page left in
// doubt, resolved in the session they were given in) holds the sign-out the
// same way while it runs, also when it begins while the sign-out waits.
// Neither ever blocks the sign-out for longer than the bound.
import { writable, type Readable } from 'svelte/store';
import { settings } from '$lib/config/settings';

export type BeforeLeavingHook = () => Promise<void>;

const hooks = new Set<BeforeLeavingHook>();
const holds = new Set<Promise<void>>();

/**
 * How long the sign-out waits at most: long enough for the answers' settle
 * (its rounds within one time limit, a window of doubt of twice the limit, a
 * read-back and a save of what differs, and the request under way at its end).
 */
export function beforeLeavingBoundMs(requestTimeoutMs: number): number {
  return 5 * requestTimeoutMs + 5_000;
}
export const BEFORE_LEAVING_BOUND_MS = beforeLeavingBoundMs(settings.requestTimeoutMs);

/** What the steps before leaving wait for, as the sign-out shows it. */
export interface LeavingWait {
  /** Answers the back end has not been seen to store. */
  answers: number;
  /** About how many seconds an older save may still land (0 when none may). */
  doubtSeconds: number;
}

const waitingFor = writable<LeavingWait | null>(null);
/** What the steps before leaving wait for now (null: nothing to say). */
export const leavingWait: Readable<LeavingWait | null> = { subscribe: waitingFor.subscribe };

/** A step before leaving says what it waits for (null once it waits for nothing). */
export function tellLeavingWait(wait: LeavingWait | null): void {
  waitingFor.set(wait && (wait.answers > 0 || wait.doubtSeconds > 0) ? wait : null);
}

/** Registers a hook; the returned function removes it. */
export function registerBeforeLeaving(hook: BeforeLeavingHook): () => void {
  hooks.add(hook);
  return () => hooks.delete(hook);
}

/** A sign-out (one under way included) waits for `work` to settle, within its bound. */
export function holdLeaving(work: Promise<void>): void {
  const held = work.catch(() => {}).finally(() => holds.delete(held));
  holds.add(held);
}

/** Runs every registered hook and waits for them all and for every hold (at most `boundMs`); never rejects. */
export async function runBeforeLeaving(boundMs: number = BEFORE_LEAVING_BOUND_MS): Promise<void> {
  const running = [...hooks].map((hook) =>
    Promise.resolve()
      .then(hook)
      .catch((error: unknown) => console.error('A step before signing out failed', error))
  );
  if (running.length === 0 && holds.size === 0) return;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const bound = new Promise<'bound'>((resolve) => (timer = setTimeout(() => resolve('bound'), boundMs)));
  const all = (async () => {
    await Promise.all(running);
    // A hold may begin while the hooks run (a page left meanwhile hands its answers over).
    while (holds.size > 0) await Promise.all([...holds]);
  })();
  await Promise.race([all, bound]);
  clearTimeout(timer);
  tellLeavingWait(null);
}
