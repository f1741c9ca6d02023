// The shell's session slot. The top bar and the page frame read the signed-in
// user and log out through whatever session the sign-in service provides here
// (`provideShellSession`); until one is provided nobody is signed in.
import { get, writable, type Readable } from 'svelte/store';

export interface ShellUser {
  id: string;
  username: string;
  name?: string;
  email?: string;
}

export interface ShellSession {
  /** The signed-in user, null when nobody is; follows every change. */
  user: Readable<ShellUser | null>;
  /**
   * Ends the session open now: from the call on nobody counts as signed in
   * and nothing new of that session starts; `beforeLeaving` (the pages' own
   * steps) runs first, then pending uploads drain and the session signs out.
   * Resolves once it has ended; a session that ended meanwhile is left alone,
   * so a session begun later is never signed out by it. Rejects on failure.
   */
  logout(beforeLeaving?: () => Promise<void>): Promise<void>;
}

/** What the page frame's user card shows of the applicant. */
export interface ApplicantCard {
  nombre?: string | null;
  primerApellido?: string | null;
  segundoApellido?: string | null;
  cognitoSub: string;
  login: string;
  correo?: string | null;
}

export type ApplicantLoader = (userId: string) => Promise<ApplicantCard>;

const signedOut: ShellSession = {
  user: writable(null),
  logout: async () => {}
};

const session = writable<ShellSession>(signedOut);
let applicantLoader: ApplicantLoader | null = null;

export function provideShellSession(value: ShellSession): void {
  session.set(value);
}

export function provideApplicantLoader(loader: ApplicantLoader): void {
  applicantLoader = loader;
}

export function currentSession(): ShellSession {
  return get(session);
}

/** The current session provider, for components that follow it. */
export const shellSession: Readable<ShellSession> = session;

export function loadApplicant(userId: string): Promise<ApplicantCard> | null {
  return applicantLoader ? applicantLoader(userId) : null;
}

/** First name and surnames, the non-empty ones joined by single blanks. */
export function applicantFullName(card: Pick<ApplicantCard, 'nombre' | 'primerApellido' | 'segundoApellido'>): string {
  return [card.nombre, card.primerApellido, card.segundoApellido]
    .map((part) => (part ?? '').trim())
    .filter((part) => part !== '')
    .join(' ');
}
