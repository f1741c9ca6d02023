import { get, writable } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { currentSession, provideShellSession, type ShellSession } from '$lib/shell/session';
import type { UserData } from './session-rules';
import { connectShellSession } from './shell-session';

const user = { id: 'sub-1', username: 'ana', name: 'Ana', email: 'ana@example.test' } as UserData;

function source() {
  const data = writable<UserData | null>(null);
  let loggedOut = 0;
  const source: {
    data: typeof data;
    onUserDataChange: typeof data;
    session: { live: boolean };
    logout(of?: { live: boolean }): Promise<void>;
    loggedOut(): number;
  } = {
    data,
    onUserDataChange: data,
    session: { live: true } as { live: boolean },
    // Like the sign-in service: a sign-out of a session that has ended does nothing.
    logout: async (of: { live: boolean } = source.session) => {
      if (of === source.session && of.live) loggedOut++;
    },
    loggedOut: () => loggedOut
  };
  return source;
}

describe('connectShellSession', () => {
  it('a sign-out taken for later ends only the session open when it was taken', async () => {
    const auth = source();
    const session = connectShellSession(auth);
    const later = session.logoutOfCurrent();
    // A supervisor ended that session meanwhile and the next applicant signed in.
    auth.session.live = false;
    auth.session = { live: true };
    await later();
    expect(auth.loggedOut()).toBe(0);
    await session.logoutOfCurrent()();
    expect(auth.loggedOut()).toBe(1);
  });

  it('the top bar follows the sign-in service and logs out through it', async () => {
    const auth = source();
    const session = connectShellSession(auth);
    expect(currentSession()).toBe(session);
    expect(get(session.user)).toBeNull();
    auth.data.set(user);
    expect(get(currentSession().user)).toEqual({ id: 'sub-1', username: 'ana', name: 'Ana', email: 'ana@example.test' });
    await currentSession().logout();
    expect(auth.loggedOut()).toBe(1);
    auth.data.set(null);
  });

  it('another provider keeps the slot only while nobody is signed in for real', () => {
    const auth = source();
    const session = connectShellSession(auth);
    const other: ShellSession = { user: writable(null), logout: async () => {}, logoutOfCurrent: () => async () => {} };
    provideShellSession(other);
    expect(currentSession()).toBe(other);
    auth.data.set(user);
    expect(currentSession()).toBe(session);
    // Signed in already when another provider arrives: the slot comes straight back.
    provideShellSession(other);
    expect(currentSession()).toBe(session);
  });
});
