import { get, writable } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { currentSession, provideShellSession, type ShellSession } from '$lib/shell/session';
import type { UserData } from './session-rules';
import { connectShellSession } from './shell-session';

const user = { id: 'sub-1', username: 'ana', name: 'Ana', email: 'ana@example.test' } as UserData;

function source() {
  const data = writable<UserData | null>(null);
  let loggedOut = 0;
  return { data, onUserDataChange: data, logout: async () => void loggedOut++, loggedOut: () => loggedOut };
}

describe('connectShellSession', () => {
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
    const other: ShellSession = { user: writable(null), logout: async () => {} };
    provideShellSession(other);
    expect(currentSession()).toBe(other);
    auth.data.set(user);
    expect(currentSession()).toBe(session);
    // Signed in already when another provider arrives: the slot comes straight back.
    provideShellSession(other);
    expect(currentSession()).toBe(session);
  });
});
