// Entering the signed-in area: its guard, then, for the session that let the
// applicant in, the record of the active session with the back end, the
// remote-action subscription and the background resends of what earlier
// visits left unconfirmed.
//
// Every step starts only while that session is open: once its end has been
// asked for (a supervisor's log-out, "Cerrar sesión") or it has ended, or the
// area has been left, nothing further of the entry starts, whichever step it
// had reached. So a window sent to the sign-in page by a log-out never records
// an active session or subscribes again for the session that is ending.
import type { SessionMark } from '$lib/services/auth/session-scope';

export interface EntryPorts {
  /** The area's guard: true when the applicant may see it (it sends them away otherwise). */
  guard(): Promise<boolean>;
  /** Shows the area's pages. */
  show(): void;
  auth: {
    isAuthenticatedAndRefreshIfNeeded(): Promise<boolean>;
    /** The session open now. */
    readonly session: SessionMark;
    readonly userData: { id: string } | null;
  };
  /** True once the area has been left (the layout unmounted). */
  left(): boolean;
  setWaitingOwner(sub: string): void;
  saveActiveSession(sub: string): Promise<unknown>;
  startRemoteActions(sub: string): void;
  resendKept(sub: string): Promise<unknown>;
  resendWaitingRecordings(sub: string): Promise<unknown>;
  log: { error(message: string, error: unknown): void };
}

/** The entry's steps, in order, as `enterSignedInArea` reports how far it went. */
export type EntryStep =
  | 'shown'
  | 'waiting owner'
  | 'active session'
  | 'remote actions'
  | 'kept answers resent'
  | 'waiting recordings resent';

export async function enterSignedInArea(p: EntryPorts): Promise<EntryStep[]> {
  const done: EntryStep[] = [];
  if (!(await p.guard()) || p.left()) return done;
  p.show();
  done.push('shown');

  if (!(await p.auth.isAuthenticatedAndRefreshIfNeeded()) || p.left()) return done;
  const session = p.auth.session;
  const sub = p.auth.userData?.id ?? '';
  const open = () => !p.left() && session.open && p.auth.session === session && p.auth.userData?.id === sub;
  if (!sub || !open()) return done;

  // What this applicant's uploads keep on disk from now on is theirs.
  p.setWaitingOwner(sub);
  done.push('waiting owner');
  try {
    await p.saveActiveSession(sub);
  } catch (error) {
    p.log.error('saveActiveSession failed', error);
  }
  done.push('active session');
  if (!open()) return done;
  p.startRemoteActions(sub);
  done.push('remote actions');

  // Behind the entry, never in front of it (an open exam page sends its own).
  void p.resendKept(sub);
  done.push('kept answers resent');
  void p.resendWaitingRecordings(sub).catch((error) => p.log.error('Resending waiting recordings failed', error));
  done.push('waiting recordings resent');
  return done;
}
