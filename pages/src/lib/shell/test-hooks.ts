// Local builds only (PUBLIC_SHELL_TEST_HOOKS=1): lets the browser tests sign a
// user into the shell's session slot and decide when a log-out ends, so the
// top bar's dialogs can be driven before a real sign-in exists.
import { writable } from 'svelte/store';
import { provideShellSession, type ShellUser } from './session';

export interface ShellTestHooks {
  signIn(user: ShellUser): void;
  /** Ends the pending log-out: true signs out, false fails it. */
  finishLogout(ok: boolean): void;
  logoutPending(): boolean;
}

export function installShellTestHooks(target: Window): void {
  const user = writable<ShellUser | null>(null);
  let pending: { resolve: () => void; reject: (e: Error) => void } | null = null;
  provideShellSession({
    user,
    logout: () =>
      new Promise<void>((resolve, reject) => {
        pending = {
          resolve: () => {
            user.set(null);
            resolve();
          },
          reject
        };
      })
  });
  const hooks: ShellTestHooks = {
    signIn: (u) => user.set(u),
    finishLogout: (ok) => {
      const p = pending;
      pending = null;
      if (ok) p?.resolve();
      else p?.reject(new Error('logout failed'));
    },
    logoutPending: () => pending !== null
  };
  (target as unknown as { __zelvaneShellTest: ShellTestHooks }).__zelvaneShellTest = hooks;
}
