// The top bar's signed-in user and log-out come from the sign-in service.
import { derived, get } from 'svelte/store';
import { provideShellSession, shellSession, type ShellSession, type ShellUser } from '$lib/shell/session';
import type { UserData } from './session-rules';
import type { SessionMark } from './session-scope';

interface SessionSource {
  onUserDataChange: { subscribe(run: (value: UserData | null) => void): () => void };
  readonly session: SessionMark;
  logout(session?: SessionMark, beforeLeaving?: () => Promise<void>): Promise<void>;
}

function shellUser(data: UserData | null): ShellUser | null {
  return data ? { id: data.id, username: data.username, name: data.name, email: data.email } : null;
}

/**
 * Provides the sign-in service as the shell's session. Another provider may
 * take the slot after this runs; a real signed-in user takes the slot back.
 */
export function connectShellSession(auth: SessionSource): ShellSession {
  const session: ShellSession = {
    user: derived(auth.onUserDataChange, shellUser),
    logout: (beforeLeaving) => auth.logout(auth.session, beforeLeaving)
  };
  provideShellSession(session);
  const claim = () => {
    if (get(shellSession) !== session && get(auth.onUserDataChange) !== null) provideShellSession(session);
  };
  auth.onUserDataChange.subscribe(claim);
  shellSession.subscribe(claim);
  return session;
}

