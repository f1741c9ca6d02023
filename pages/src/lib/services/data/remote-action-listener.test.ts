// Remote supervision over the real realtime link against the API stand-in:
// actions sent through its admin endpoint reach the listener; a message that is
// not JSON is reported and ignored; after a subscription error nothing more
// arrives until stop and start.
import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import { createApolloClient } from '$lib/services/graphql/client';
import {
  adminCall,
  installWebSocket,
  READY_USER,
  startSignedIn,
  type Standins
} from '$lib/services/graphql/test-standins';
import { registerBeforeLeaving } from '$lib/shell/before-leaving';
import { RemoteActionListener, type RemoteActionDeps } from './remote-action-listener';

// Every test makes round trips to the stand-ins running in this process: seconds on a loaded machine.
vi.setConfig({ testTimeout: 30000 });

let s: Standins;
let token: string;
let sub: string;
let seen: string[];
let reported: unknown[];
let deps: RemoteActionDeps;
/** The session the listener is started in. */
let session: { live: boolean; open: boolean };
/** What runs when a session ends. */
let sessionEnds: Set<() => void>;
const endSession = () => {
  session.live = false;
  session.open = false;
  for (const run of [...sessionEnds]) run();
};

const admin = (path: string, method = 'GET', body?: unknown) => adminCall(s, path, method, body);

async function until(what: string, check: () => boolean | Promise<boolean>, timeoutMs = 5000): Promise<void> {
  const end = Date.now() + timeoutMs;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

const subscriptions = async () => ((await admin('/_test/subscriptions')) as unknown[]).length;
const send = (body: Record<string, unknown>) => admin('/actions', 'POST', { user: READY_USER.username, ...body });

beforeAll(async () => {
  await installWebSocket();
  ({ standins: s, token, sub } = await startSignedIn());
}, 30000);

afterAll(async () => {
  RemoteActionListener.stop();
  RemoteActionListener.useDeps(undefined);
  await s?.close();
});

beforeEach(() => {
  RemoteActionListener.stop();
  seen = [];
  reported = [];
  session = { live: true, open: true };
  sessionEnds = new Set();
  deps = {
    client: createApolloClient({ url: s.endpoints.graphql.endpoint, region: s.endpoints.region, accessToken: () => token }),
    telemetry: {
      log: (event, props) => seen.push(`log ${event} ${JSON.stringify(props)}`),
      logError: (error, options) => {
        reported.push(error);
        seen.push(`error ${options?.tag} ${options?.source}`);
      }
    },
    now: () => 0,
    session: () => session,
    // Like the sign-in service: the steps before leaving run first, then the sign-out.
    logout: async (of, beforeLeaving) => {
      seen.push(of === session ? 'logout asked' : 'logout of another session');
      await beforeLeaving();
      seen.push('logout');
    },
    openSessionClosedDialog: () => seen.push('dialog'),
    blockExam: () => seen.push('block'),
    setFullscreen: async (value) => void seen.push(`fullscreen ${value}`),
    warn: (text) => seen.push(`warn ${text}`),
    onSessionEnd: (run) => (sessionEnds.add(run), () => sessionEnds.delete(run))
  };
  RemoteActionListener.useDeps(deps);
});

describe('RemoteActionListener', () => {
  test('every action type is carried out; a message that is not JSON is reported and ignored', async () => {
    RemoteActionListener.start(sub);
    RemoteActionListener.start(sub); // a second start does nothing
    await until('the subscription', async () => (await subscriptions()) === 1);
    await send({ data: 'esto no es JSON' });
    await send({ tipo: 'BLOCK_EXAM' });
    await send({ tipo: 'ENTER_FULLSCREEN' });
    await send({ tipo: 'EXIT_FULLSCREEN' });
    await send({ tipo: 'ALERT', mensaje: 'Mira a la cámara' });
    await send({ tipo: 'ALERT' });
    await send({ tipo: 'OTRA', mensaje: '' });
    await until('seven messages', () => seen.length >= 12);
    await send({ tipo: 'LOG_OUT' });
    await until('the log-out', () => seen.includes('logout'));
    const actions = seen.filter((line) => !line.startsWith('log '));
    expect(actions).toEqual([
      'error monitor_subscription_error monitor.subscription.parse',
      'block',
      'fullscreen true',
      'fullscreen false',
      'warn Mira a la cámara',
      'warn Advertencia!!!',
      'warn Advertencia!!!',
      'dialog',
      'logout asked',
      'logout'
    ]);
    expect(seen).toContain(
      `log monitor_action_received ${JSON.stringify({ cognitoSub: sub, action: 'ALERT', hasMessage: true, durationSinceSubscriptionMs: 0 })}`
    );
    // LOG_OUT ended the subscription.
    expect(RemoteActionListener.isActive).toBe(false);
    await until('the subscription to end', async () => (await subscriptions()) === 0);
  });

  test('a remote log-out is asked for at once and signs out once the open exam has settled its answers', async () => {
    let settle!: () => void;
    const unregister = registerBeforeLeaving(async () => {
      seen.push('settle answers');
      await new Promise<void>((r) => (settle = r));
      seen.push('answers settled');
    });
    try {
      RemoteActionListener.start(sub);
      await until('the subscription', async () => (await subscriptions()) === 1);
      await send({ tipo: 'LOG_OUT' });
      await until('the settle', () => seen.includes('settle answers'));
      await new Promise((r) => setTimeout(r, 50));
      expect(seen).not.toContain('logout');
      settle();
      await until('the log-out', () => seen.includes('logout'));
      expect(seen.filter((l) => !l.startsWith('log '))).toEqual([
        'dialog',
        'logout asked',
        'settle answers',
        'answers settled',
        'logout'
      ]);
    } finally {
      unregister();
    }
  });

  test.each([
    ['BLOCK_EXAM', {}],
    ['LOG_OUT', {}],
    ['ENTER_FULLSCREEN', {}],
    ['ALERT', { mensaje: 'Mira a la cámara' }]
  ])('a %s that arrives after its session ended changes nothing', async (tipo, extra) => {
    RemoteActionListener.start(sub);
    await until('the subscription', async () => (await subscriptions()) === 1);
    session.live = false;
    session.open = false;
    await send({ tipo, ...extra });
    // A marker action of a live session shows the late one has been delivered and dropped.
    const next = { live: true, open: true };
    RemoteActionListener.stop();
    await until('the subscription to end', async () => (await subscriptions()) === 0);
    session = next;
    RemoteActionListener.start(sub);
    await until('the next subscription', async () => (await subscriptions()) === 1);
    await send({ tipo: 'ALERT', mensaje: 'marca' });
    await until('the marker', () => seen.includes('warn marca'));
    expect(seen.filter((l) => !l.startsWith('log '))).toEqual(['warn marca']);
  });

  test.each([
    ['whose end has been asked for', { live: true, open: false }],
    ['that has already ended', { live: false, open: false }]
  ])('no subscription starts for a session %s', async (_, state) => {
    session = state;
    RemoteActionListener.start(sub);
    expect(RemoteActionListener.isActive).toBe(false);
  });

  test('the area left and entered again in the same session: the subscription goes on, an action sent meanwhile is carried out', async () => {
    RemoteActionListener.start(sub);
    await until('the subscription', async () => (await subscriptions()) === 1);
    const [before] = (await admin('/_test/subscriptions')) as { id: string }[];
    RemoteActionListener.leave();
    await send({ tipo: 'ALERT', mensaje: 'entre dos entradas' });
    await until('the alert', () => seen.includes('warn entre dos entradas'));
    RemoteActionListener.start(sub);
    expect(await admin('/_test/subscriptions')).toEqual([expect.objectContaining({ id: before.id })]);
    await send({ tipo: 'BLOCK_EXAM' });
    await until('the block', () => seen.includes('block'));
  });

  test.each([
    ['its end has been asked for', () => (session.open = false), 'at once'],
    [
      'the subscription has failed',
      async () => {
        await admin('/_test/subscription-error', 'POST', { user: READY_USER.username });
        await until('the error report', () => seen.some((l) => l.includes('monitor.subscription')));
      },
      'at once'
    ],
    ['it ends while the area is left', () => {}, 'at the end']
  ])('the area left while its session lasts no more (%s): the subscription ends', async (_, before, when) => {
    RemoteActionListener.start(sub);
    await until('the subscription', async () => (await subscriptions()) === 1);
    await before();
    RemoteActionListener.leave();
    if (when === 'at the end') {
      expect(RemoteActionListener.isActive).toBe(true);
      endSession();
    }
    expect(RemoteActionListener.isActive).toBe(false);
    await until('no subscription', async () => (await subscriptions()) === 0);
    expect(sessionEnds.size).toBe(0);
  });

  test('a dead subscription is replaced when the area is entered again', async () => {
    RemoteActionListener.start(sub);
    await until('the subscription', async () => (await subscriptions()) === 1);
    RemoteActionListener.leave();
    await admin('/_test/subscription-error', 'POST', { user: READY_USER.username, message: 'injected' });
    await until('the error report', () => seen.some((l) => l.includes('monitor.subscription')));
    RemoteActionListener.start(sub);
    await until('a new subscription', async () => (await subscriptions()) === 1);
    await send({ tipo: 'BLOCK_EXAM' });
    await until('the block', () => seen.includes('block'));
  });

  test('after a subscription error nothing resubscribes until stop and start', async () => {
    RemoteActionListener.start(sub);
    await until('the subscription', async () => (await subscriptions()) === 1);
    await admin('/_test/subscription-error', 'POST', { user: READY_USER.username, message: 'injected' });
    await until('the error report', () => seen.some((l) => l.includes('monitor.subscription')));
    expect(seen).toEqual(['error monitor_subscription_error monitor.subscription']);
    // The report carries the realtime service's own reason, not the GraphQL client's wrapper.
    expect(reported).toEqual([expect.objectContaining({ message: expect.stringContaining('injected') })]);
    RemoteActionListener.start(sub);
    expect(RemoteActionListener.isActive).toBe(true);
    await new Promise((r) => setTimeout(r, 200));
    expect(await subscriptions()).toBe(0);

    RemoteActionListener.stop();
    RemoteActionListener.start(sub);
    await until('a new subscription', async () => (await subscriptions()) === 1);
    await send({ tipo: 'BLOCK_EXAM' });
    await until('the block', () => seen.includes('block'));
  });
});
