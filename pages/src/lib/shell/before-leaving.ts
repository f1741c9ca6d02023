// Work that must run before the applicant is signed out (the top bar's
// "Cerrar sesión" or a supervisor's remote log-out): a page that holds
// something unsaved registers a hook, and the sign-out waits for every hook.
// A hook that fails or hangs never blocks the sign-out for longer than its bound.

export type BeforeLeavingHook = () => Promise<void>;

const hooks = new Set<BeforeLeavingHook>();

/** How long the sign-out waits for the hooks at most. */
export const BEFORE_LEAVING_BOUND_MS = 30_000;

/** Registers a hook; the returned function removes it. */
export function registerBeforeLeaving(hook: BeforeLeavingHook): () => void {
  hooks.add(hook);
  return () => hooks.delete(hook);
}

/** Runs every registered hook and waits for them all (at most `boundMs`); never rejects. */
export async function runBeforeLeaving(boundMs: number = BEFORE_LEAVING_BOUND_MS): Promise<void> {
  const running = [...hooks].map((hook) =>
    Promise.resolve()
      .then(hook)
      .catch((error: unknown) => console.error('A step before signing out failed', error))
  );
  if (running.length === 0) return;
  let timer: ReturnType<typeof setTimeout> | undefined;
  await Promise.race([
    Promise.all(running),
    new Promise<void>((resolve) => (timer = setTimeout(resolve, boundMs)))
  ]);
  clearTimeout(timer);
}
