// What a signed-in session starts ends with it, against the in-process
// stand-ins through the real user-pool library: an answer for a session that
// has ended writes nothing into the session open by then (the same applicant
// signed in again, or another one), and the session's clock is the monotonic
// clock from the moment the tokens arrived.
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { createApolloClient } from '$lib/services/graphql/client';
import { GET_INSTITUCION } from '$lib/services/graphql/documents';
import { AppConfigStore, ExamBlockedStore, ExamConfigStore } from '$lib/stores';
import type { ConfiguracionAplicacion, ConfiguracionExamen } from '$lib/services/data/types';
import { SuccessCode } from './codes';
import { connectSessionStores, SESSION_STORES } from './session-stores';
import {
  graphqlStatus,
  helpers,
  makeAuth,
  ManualTimers,
  ManualWake,
  passSeconds,
  poolProxy,
  restoreClock,
  waitUntil,
  type Standins
} from './test-kit';

const { READY, startForTest } = helpers;
const OTHER = { username: 'aspirante.cierre', password: 'Cierre#2025' };
const LIFETIME_S = 3600;
const FIRST_DELAY_S = LIFETIME_S - 180;
/** Who signs in next: the same applicant again, or another one. */
const NEXT = [
  ['the same applicant', READY],
  ['another applicant', OTHER]
] as const;
const LAST_USER = (s: Standins) => `CognitoIdentityServiceProvider.${s.endpoints.userPool.clientId}.LastAuthUser`;

let s: Standins;
let proxy: Awaited<ReturnType<typeof poolProxy>>;

beforeAll(async () => {
  s = (await startForTest()) as Standins;
  proxy = await poolProxy(s.endpoints.userPool.endpoint);
}, 30000);

afterAll(async () => {
  await Promise.all([proxy?.close(), s?.close()]);
});

afterEach(() => {
  restoreClock();
  s.userPool.clockOffset = 0;
  proxy.release();
  proxy.state.holdRefreshReplies = false;
  proxy.state.holdRefreshRequests = false;
  proxy.state.refreshRequests = 0;
});

/** A service behind the counting proxy, with renewals on manual timers and a monotonic clock moved by hand. */
function service() {
  const timers = new ManualTimers();
  const wake = new ManualWake();
  const clock = { monoMs: 0 };
  const made = makeAuth(s, { timers, wakeEvents: wake, endpoint: proxy.endpoint, monotonicMs: () => clock.monoMs });
  return { ...made, timers, wake, clock };
}

const settle = () => new Promise((r) => setTimeout(r, 300));

describe("an answer for an ended session lands in nobody's session", () => {
  test.each([
    ['the same applicant', 'its tokens', READY, 'replies'],
    ['the same applicant', 'a refusal (the sign-out revoked its token)', READY, 'requests'],
    ['another applicant', 'its tokens', OTHER, 'replies'],
    ['another applicant', 'a refusal (the sign-out revoked its token)', OTHER, 'requests']
  ] as const)('%s signs in while a renewal of the last session is on its way; it brings %s', async (_, __, next, hold) => {
    const { auth, timers, storage } = service();
    expect(await auth.login(READY.username, READY.password)).toBe(SuccessCode.LOGIN_SUCCESS);
    auth.keepSessionFresh();
    if (hold === 'replies') proxy.state.holdRefreshReplies = true;
    else proxy.state.holdRefreshRequests = true;
    timers.fire();
    await waitUntil('the held refresh', () => proxy.heldCount() === 1);

    await auth.logout();
    expect(await auth.login(next.username, next.password)).toBe(SuccessCode.LOGIN_SUCCESS);
    const signedIn = auth.userData!;
    proxy.release();
    await settle();

    // The new session is untouched: its record, its stored tokens, its guard and a restart.
    expect(auth.userData).toEqual(signedIn);
    expect(storage.getItem(LAST_USER(s))).toBe(next.username);
    expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(true);
    expect(auth.userData).toEqual(signedIn);
    expect(await graphqlStatus(s, auth.userData!.accessToken)).toBe(200);
    const restarted = makeAuth(s, { storage, endpoint: proxy.endpoint });
    expect(await restarted.auth.isAuthenticatedAndRefreshIfNeeded()).toBe(true);
    expect(restarted.auth.userData).toMatchObject({ id: signedIn.id, refreshToken: signedIn.refreshToken });
  });

  test.each(NEXT)('a sign-out asked for by an ended session does not end the next one (%s)', async (_, next) => {
    const { auth } = service();
    await auth.login(READY.username, READY.password);
    const first = auth.session;
    // A supervisor's log-out waits for the exam page while the applicant leaves and signs in again.
    await auth.logout();
    await auth.login(next.username, next.password);
    const signedIn = auth.userData!;
    await auth.logout(first);
    expect(auth.userData).toEqual(signedIn);
    expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(true);
  });

  test.each(NEXT)('a GraphQL request of an ended session refused with 401 is neither renewed nor sent again (%s)', async (_, next) => {
    const { auth } = service();
    await auth.login(READY.username, READY.password);
    passSeconds(LIFETIME_S + 5);
    // The API's answer is held until the next session has begun.
    let releaseAnswer!: () => void;
    const answerHeld = new Promise<void>((r) => (releaseAnswer = r));
    const tokensSent: string[] = [];
    const client = createApolloClient({
      url: s.endpoints.graphql.endpoint,
      region: s.endpoints.region,
      accessToken: () => auth.userData?.accessToken ?? '',
      session: () => auth.session,
      renewSession: (session) => auth.renewSession(session),
      fetch: async (input, init) => {
        tokensSent.push(new Headers(init?.headers).get('authorization') ?? '');
        const answer = await fetch(input, init);
        await answerHeld;
        return answer;
      }
    });
    const request = client.query({ query: GET_INSTITUCION, variables: { id: '1' }, fetchPolicy: 'no-cache' });
    await waitUntil('the request', () => tokensSent.length === 1);
    await auth.logout();
    await auth.login(next.username, next.password);
    // (The library's sign-out renews expired tokens on its own way out; nothing of it is stored.)
    const refreshesBefore = proxy.state.refreshRequests;
    releaseAnswer();
    await expect(request).rejects.toMatchObject({ statusCode: 401 });
    expect(tokensSent).toHaveLength(1);
    expect(proxy.state.refreshRequests).toBe(refreshesBefore);
  });
});

describe('per-session stores start empty for the next session', () => {
  const blocked = () => ExamBlockedStore.blockExam();
  const chosen = () => {
    ExamConfigStore.config = { idExamen: '301', nombre: 'Álgebra' } as unknown as ConfiguracionExamen;
    AppConfigStore.config = { camara: { grabar: true } } as unknown as ConfiguracionAplicacion;
  };
  const empty = () => [ExamBlockedStore.isBlocked, ExamConfigStore.config, AppConfigStore.config];

  test('every store of the table is emptied', () => {
    const ends = new Set<() => void>();
    connectSessionStores({ onEverySessionEnd: (run) => (ends.add(run), () => ends.delete(run)) });
    blocked();
    chosen();
    for (const run of ends) run();
    expect(empty()).toEqual([false, null, null]);
    expect(SESSION_STORES.map(([what]) => what)).toEqual([
      'the remote block of the exam',
      'the chosen exam',
      "the chosen exam's entry configuration"
    ]);
  });

  test.each([
    ['sign-out, the same applicant', READY, 'sign-out'],
    ['sign-out, another applicant', OTHER, 'sign-out'],
    ['a refused renewal, the same applicant', READY, 'refused'],
    ['a refused renewal, another applicant', OTHER, 'refused']
  ] as const)('after %s', async (_, next, end) => {
    const { auth, timers } = service();
    const stop = connectSessionStores(auth);
    try {
      await auth.login(READY.username, READY.password);
      // A supervisor's block reached the applicant off the exam page; an exam was chosen.
      blocked();
      chosen();
      if (end === 'sign-out') {
        await auth.logout();
      } else {
        auth.keepSessionFresh();
        const revoked = await helpers.postJson(
          s.endpoints.userPool.endpoint,
          { ClientId: s.endpoints.userPool.clientId, Token: auth.userData!.refreshToken },
          { 'content-type': 'application/x-amz-json-1.1', 'x-amz-target': 'AWSCognitoIdentityProviderService.RevokeToken' }
        );
        expect(revoked.status).toBe(200);
        timers.fire();
        await waitUntil('the end of the session', () => auth.sessionEnded);
      }
      expect(empty()).toEqual([false, null, null]);
      await auth.login(next.username, next.password);
      expect(empty()).toEqual([false, null, null]);
    } finally {
      stop();
      ExamBlockedStore.reset();
    }
  });
});

describe("the session's clock is the monotonic clock from the tokens' arrival", () => {
  /** Signed in, renewals kept, `seconds` passed on both clocks. */
  async function running(seconds: number) {
    const made = service();
    expect(await made.auth.login(READY.username, READY.password)).toBe(SuccessCode.LOGIN_SUCCESS);
    made.auth.keepSessionFresh();
    made.clock.monoMs += seconds * 1000;
    passSeconds(seconds);
    return made;
  }

  test.each([
    ['set back 6 h', -6 * 3600],
    ['set back 1 day', -24 * 3600]
  ])('the wall clock %s mid-session changes nothing', async (_, jumpS) => {
    const { auth, timers, wake } = await running(600);
    passSeconds(jumpS);
    // The cloud keeps the true time.
    s.userPool.clockOffset = -jumpS;
    wake.wake();
    expect(timers.pendingDelayS()).toBeCloseTo(FIRST_DELAY_S - 600, 0);
    expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(true);
    expect(proxy.state.refreshRequests).toBe(0);

    // At its time on the monotonic clock the renewal comes, and the next one is as far away again.
    const before = auth.userData!.accessToken;
    timers.fire();
    await waitUntil('new tokens', () => auth.userData!.accessToken !== before);
    expect(proxy.state.refreshRequests).toBe(1);
    expect(timers.pendingDelayS()).toBeGreaterThan(FIRST_DELAY_S - 2);
    expect(timers.pendingDelayS()).toBeLessThan(FIRST_DELAY_S + 0.5);
  });

  test('the wall clock set ahead 6 h costs one renewal at most, then the schedule is as before', async () => {
    const { auth, timers, wake } = await running(600);
    passSeconds(6 * 3600);
    s.userPool.clockOffset = -6 * 3600;
    const before = auth.userData!.accessToken;
    // Ahead or asleep cannot be told apart: the session renews rather than risk expired tokens.
    wake.wake();
    await waitUntil('new tokens', () => auth.userData!.accessToken !== before);
    wake.wake();
    expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(true);
    await settle();
    expect(proxy.state.refreshRequests).toBe(1);
    expect(timers.pendingDelayS()).toBeGreaterThan(FIRST_DELAY_S - 2);
  });

  test.each([
    ['stands still', 0],
    ['runs on', 1]
  ])('after a sleep past the expiry, while the monotonic clock %s, the guard renews before it answers', async (_, monoShare) => {
    const { auth, clock } = await running(600);
    const sleepS = 2 * LIFETIME_S;
    passSeconds(sleepS);
    clock.monoMs += monoShare * sleepS * 1000;
    const before = auth.userData!;
    expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(true);
    expect(auth.userData!.accessToken).not.toBe(before.accessToken);
    expect(proxy.state.refreshRequests).toBe(1);
    expect(await graphqlStatus(s, auth.userData!.accessToken)).toBe(200);
  });

  test.each([
    ['stands still', 0],
    ['runs on', 1]
  ])('after a sleep past the expiry, while the monotonic clock %s, a wake-up renews at once', async (_, monoShare) => {
    const { auth, clock, wake, timers } = await running(600);
    const sleepS = 2 * LIFETIME_S;
    passSeconds(sleepS);
    clock.monoMs += monoShare * sleepS * 1000;
    const before = auth.userData!.accessToken;
    wake.wake();
    await waitUntil('new tokens', () => auth.userData!.accessToken !== before);
    expect(proxy.state.refreshRequests).toBe(1);
    expect(timers.pendingDelayS()).toBeGreaterThan(FIRST_DELAY_S - 2);
  });
});
