// Every way work of a session starts, against the session's three states:
// open (signed in), leaving (its end asked for: a supervisor's log-out or
// "Cerrar sesión", while the pages' steps before leaving still run) and ended.
// Nothing new starts once the end has been asked for; what the closing itself
// needs (a renewal for a write under way, that write itself) goes on until the
// sign-out begins; after the end nothing goes at all. Offline: the user pool
// is a stub that counts its requests, the API a fetch that counts what is sent.
import { afterEach, beforeEach, describe, expect, test } from 'vitest';
import { GET_INSTITUCION } from '$lib/services/graphql/documents';
import { createApolloClient } from '$lib/services/graphql/client';
import { enterSignedInArea, type EntryStep } from '$lib/services/data/signed-in-entry';
import { RemoteActionListener } from '$lib/services/data/remote-action-listener';
import { AuthService, type SessionTimers } from './auth-service';
import { MemoryStore } from './gated-storage';

const CLIENT_ID = 'zelvanetestclient';
const USERNAME = 'aspirante.prueba';
const SUB = '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c01';

function jwt(payload: Record<string, unknown>): string {
  const part = (value: unknown) => Buffer.from(JSON.stringify(value)).toString('base64url');
  return `${part({ alg: 'RS256', kid: 'test' })}.${part(payload)}.c2lnbmF0dXJl`;
}

/** The library's stored session of a signed-in applicant whose tokens last another hour. */
function signedInStorage(): MemoryStore {
  const now = Math.floor(Date.now() / 1000);
  const storage = new MemoryStore();
  const prefix = `CognitoIdentityServiceProvider.${CLIENT_ID}`;
  storage.setItem(`${prefix}.LastAuthUser`, USERNAME);
  storage.setItem(
    `${prefix}.${USERNAME}.idToken`,
    jwt({ sub: SUB, name: 'Ana Prueba', email: 'ana@example.test', 'cognito:username': USERNAME, iat: now, exp: now + 3600 })
  );
  storage.setItem(`${prefix}.${USERNAME}.accessToken`, jwt({ sub: SUB, username: USERNAME, iat: now, exp: now + 3600 }));
  storage.setItem(`${prefix}.${USERNAME}.refreshToken`, 'refresh-token');
  storage.setItem(`${prefix}.${USERNAME}.clockDrift`, '0');
  return storage;
}

class HandTimers implements SessionTimers {
  private readonly queue = new Map<number, () => void>();
  private next = 1;
  set = (run: () => void): number => {
    this.queue.set(this.next, run);
    return this.next++;
  };
  clear = (id: unknown): void => void this.queue.delete(id as number);
  fireAll(): void {
    const runs = [...this.queue.values()];
    this.queue.clear();
    for (const run of runs) run();
  }
}

type State = 'open' | 'leaving' | 'ended';

interface World {
  auth: AuthService;
  timers: HandTimers;
  /** The user-pool operations requested, in order. */
  poolRequests: string[];
  /** Ends the steps before leaving of a log-out under way. */
  finishLeaving(): Promise<void>;
}

function world(): World {
  const timers = new HandTimers();
  const auth = new AuthService({
    userPoolId: 'us-east-1_Zelvane99',
    clientId: CLIENT_ID,
    endpoint: 'http://127.0.0.1:9/',
    storage: signedInStorage(),
    telemetry: { log: () => {}, logError: () => {}, identifyUser: () => {} },
    waitForUploads: async () => {},
    systemInfo: null,
    timers,
    wakeEvents: { subscribe: () => () => {} }
  });
  const poolRequests: string[] = [];
  // The pool answers nothing: every request fails at once (no retries), and is counted.
  (auth.pool as unknown as { client: { request: unknown } }).client.request = (
    operation: string,
    _params: unknown,
    callback: (error: unknown) => void
  ) => {
    poolRequests.push(operation);
    callback(Object.assign(new Error('the pool is offline'), { code: 'NetworkError', nonRetryable: true }));
  };
  return { auth, timers, poolRequests, finishLeaving: async () => {} };
}

/** Brings `w`'s session into `state`. */
async function reach(w: World, state: State): Promise<void> {
  if (state === 'open') return;
  let release!: () => void;
  const steps = new Promise<void>((resolve) => (release = resolve));
  const ended = w.auth.logout(w.auth.session, () => steps);
  w.finishLeaving = async () => {
    release();
    await ended;
  };
  if (state === 'ended') await w.finishLeaving();
}

/** Each way work starts: what it started once the session was in the given state. */
const PATHS: [string, (w: World) => Promise<unknown>][] = [
  // The guest area sends a signed-in applicant home; the signed-in area lets them in.
  ['the guards count the applicant as signed in', (w) => w.auth.isAuthenticatedAndRefreshIfNeeded()],
  [
    'the signed-in area is entered',
    async (w) => {
      const started: string[] = [];
      const steps: EntryStep[] = await enterSignedInArea({
        guard: () => w.auth.isAuthenticatedAndRefreshIfNeeded(),
        show: () => {},
        auth: w.auth,
        left: () => false,
        setWaitingOwner: () => started.push('waiting owner'),
        saveActiveSession: async () => started.push('SaveActiveSession'),
        startRemoteActions: () => started.push('subscription'),
        resendKept: async () => started.push('kept answers'),
        resendWaitingRecordings: async () => started.push('waiting recordings'),
        log: { error: () => {} }
      });
      return { steps, started };
    }
  ],
  [
    'the remote-action subscription starts',
    async (w) => {
      let subscribed = 0;
      RemoteActionListener.useDeps({
        client: { subscribe: () => ({ subscribe: () => (subscribed++, { unsubscribe: () => {} }) }) } as never,
        telemetry: { log: () => {}, logError: () => {} },
        now: () => 0,
        session: () => w.auth.session,
        logout: async () => {},
        openSessionClosedDialog: () => {},
        blockExam: () => {},
        setFullscreen: async () => {},
        warn: () => {},
        onSessionEnd: (run) => w.auth.onEverySessionEnd(run)
      });
      RemoteActionListener.start(SUB);
      return subscribed;
    }
  ],
  [
    'the renewal schedule renews',
    async (w) => {
      const before = w.poolRequests.length;
      w.timers.fireAll();
      await new Promise((resolve) => setTimeout(resolve, 0));
      return w.poolRequests.length - before;
    }
  ],
  [
    'a request the API refused asks for a renewal',
    async (w) => {
      const before = w.poolRequests.length;
      await w.auth.renewSession(w.auth.session);
      return w.poolRequests.length - before;
    }
  ],
  [
    'a GraphQL operation is sent',
    async (w) => {
      let sent = 0;
      const client = createApolloClient({
        url: 'http://127.0.0.1:9/graphql',
        region: 'us-east-1',
        accessToken: () => w.auth.userData?.accessToken ?? '',
        fetch: async () => {
          sent++;
          return new Response(JSON.stringify({ data: { spInstitucion: null } }), {
            headers: { 'content-type': 'application/json' }
          });
        }
      });
      const answer = await client
        .query({ query: GET_INSTITUCION, variables: { id: '1' }, fetchPolicy: 'no-cache' })
        .then(() => 'answered', (error: Error) => error.name);
      return { sent, answer };
    }
  ]
];

const ENTERED = {
  steps: ['shown', 'waiting owner', 'active session', 'remote actions', 'kept answers resent', 'waiting recordings resent'],
  started: ['waiting owner', 'SaveActiveSession', 'subscription', 'kept answers', 'waiting recordings']
};
const NOT_ENTERED = { steps: [], started: [] };

/** What each path started, by state. */
const EXPECTED: Record<string, Record<State, unknown>> = {
  'the guards count the applicant as signed in': { open: true, leaving: false, ended: false },
  'the signed-in area is entered': { open: ENTERED, leaving: NOT_ENTERED, ended: NOT_ENTERED },
  'the remote-action subscription starts': { open: 1, leaving: 0, ended: 0 },
  'the renewal schedule renews': { open: 1, leaving: 0, ended: 0 },
  // The steps before leaving may still write; a renewal serves those writes.
  'a request the API refused asks for a renewal': { open: 1, leaving: 1, ended: 0 },
  'a GraphQL operation is sent': {
    open: { sent: 1, answer: 'answered' },
    leaving: { sent: 1, answer: 'answered' },
    ended: { sent: 0, answer: 'NotSignedInError' }
  }
};

let w: World;
beforeEach(() => {
  RemoteActionListener.stop();
  w = world();
});
afterEach(async () => {
  RemoteActionListener.stop();
  RemoteActionListener.useDeps(undefined);
  await w.finishLeaving();
});

describe('what starts in each state of a session', () => {
  const rows = PATHS.flatMap(([name, run]) =>
    (['open', 'leaving', 'ended'] as const).map((state) => [name, state, run] as const)
  );
  test.each(rows)('%s (%s)', async (name, state, run) => {
    expect(w.auth.userData?.id).toBe(SUB);
    // The renewal schedule of the signed-in area runs from before the state is reached.
    const stopRenewals = w.auth.keepSessionFresh();
    await reach(w, state);
    try {
      expect(await run(w)).toEqual(EXPECTED[name][state]);
    } finally {
      stopRenewals();
    }
  });

  test('the end asked for while the entry records the active session: nothing after that step starts', async () => {
    const started: string[] = [];
    let recorded!: () => void;
    const entry = enterSignedInArea({
      guard: () => w.auth.isAuthenticatedAndRefreshIfNeeded(),
      show: () => {},
      auth: w.auth,
      left: () => false,
      setWaitingOwner: () => started.push('waiting owner'),
      saveActiveSession: () => (started.push('SaveActiveSession'), new Promise<void>((resolve) => (recorded = resolve))),
      startRemoteActions: () => started.push('subscription'),
      resendKept: async () => started.push('kept answers'),
      resendWaitingRecordings: async () => started.push('waiting recordings'),
      log: { error: () => {} }
    });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(started).toEqual(['waiting owner', 'SaveActiveSession']);
    await reach(w, 'leaving');
    recorded();
    expect(await entry).toEqual(['shown', 'waiting owner', 'active session']);
    expect(started).toEqual(['waiting owner', 'SaveActiveSession']);
  });
});
