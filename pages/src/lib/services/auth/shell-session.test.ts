import { get, writable } from 'svelte/store';
import { describe, expect, it } from 'vitest';
import { currentSession, provideShellSession, type ShellSession } from '$lib/shell/session';
import type { UserData } from './session-rules';
import { connectShellSession } from './shell-session';

const user = { id: 'sub-1', username: 'ana', name: 'Ana', email: 'ana@example.test' } as UserData;

function source() {
  const data = writable<UserData | null>(null);
  const steps: string[] = [];
  const source: {
    data: typeof data;
    onUserDataChange: typeof data;
    session: { live: boolean; open: boolean };
    logout(of?: { live: boolean; open: boolean }, beforeLeaving?: () => Promise<void>): Promise<void>;
    steps: string[];
  } = {
    data,
    onUserDataChange: data,
    session: { live: true, open: true },
    // Like the sign-in service: the session named at the call ends, after the steps before leaving.
    logout: async (of = source.session, beforeLeaving) => {
      steps.push(of === source.session ? 'log-out of the session open at the call' : 'log-out of another session');
      await beforeLeaving?.();
      steps.push('signed out');
    },
    steps
  };
  return source;
}

describe('connectShellSession', () => {
  it('a log-out ends the session open at the call, after the pages\' steps before leaving', async () => {
    const auth = source();
    const session = connectShellSession(auth);
    await session.logout(async () => void auth.steps.push('steps before leaving'));
    expect(auth.steps).toEqual(['log-out of the session open at the call', 'steps before leaving', 'signed out']);
  });

  it('the top bar follows the sign-in service and logs out through it', async () => {
    const auth = source();
    const session = connectShellSession(auth);
    expect(currentSession()).toBe(session);
    expect(get(session.user)).toBeNull();
    auth.data.set(user);
    expect(get(currentSession().user)).toEqual({ id: 'sub-1', username: 'ana', name: 'Ana', email: 'ana@example.test' });
    await currentSession().logout();
    expect(auth.steps).toEqual(['log-out of the session open at the call', 'signed out']);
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
