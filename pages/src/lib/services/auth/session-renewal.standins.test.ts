// How the signed-in session is renewed, against the in-process stand-ins
// through the real user-pool library: on the tokens' own clock whatever the
// local clock says, again after the page slept, with one request per renewal,
// never after a sign-out, and to its end when the pool refuses it.
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { createApolloClient } from '$lib/services/graphql/client';
import { GET_INSTITUCION } from '$lib/services/graphql/documents';
import { LOGIN_TOASTS, ResultCode, SuccessCode } from './codes';
import {
  graphqlStatus,
  helpers,
  libraryKeys,
  makeAuth,
  ManualTimers,
  ManualWake,
  passSeconds,
  poolProxy,
  restoreClock,
  waitUntil,
  type Standins
} from './test-kit';

const { READY, postJson, startForTest } = helpers;
const LIFETIME_S = 3600;
const FIRST_DELAY_S = LIFETIME_S - 180;
/** Short tokens and refresh tokens that expire after 400 s. */
const SHORT = { tokenLifetime: 185, refreshLifetime: 400 };

let s: Standins;
let short: Standins;
let proxy: Awaited<ReturnType<typeof poolProxy>>;
let shortProxy: Awaited<ReturnType<typeof poolProxy>>;

beforeAll(async () => {
  [s, short] = (await Promise.all([startForTest(), startForTest(SHORT)])) as Standins[];
  [proxy, shortProxy] = await Promise.all([poolProxy(s.endpoints.userPool.endpoint), poolProxy(short.endpoints.userPool.endpoint)]);
}, 30000);

afterAll(async () => {
  await Promise.all([proxy?.close(), shortProxy?.close(), s?.close(), short?.close()]);
});

afterEach(() => {
  restoreClock();
  s.userPool.clockOffset = 0;
  for (const p of [proxy, shortProxy]) {
    p.release();
    p.state.holdRefreshReplies = false;
    p.state.refreshRequests = 0;
  }
});

/** A signed-in service behind the counting proxy, renewals on manual timers and wake-ups. */
async function signedIn(standins = s, through = proxy) {
  const timers = new ManualTimers();
  const wake = new ManualWake();
  const made = makeAuth(standins, { timers, wakeEvents: wake, endpoint: through.endpoint });
  expect(await made.auth.login(READY.username, READY.password)).toBe(SuccessCode.LOGIN_SUCCESS);
  return { ...made, timers, wake };
}

function expectFirstDelay(timers: ManualTimers) {
  // Whole-second token times read a moment after issue: up to a second or so short.
  expect(timers.pendingDelayS()).toBeGreaterThan(FIRST_DELAY_S - 2);
  expect(timers.pendingDelayS()).toBeLessThan(FIRST_DELAY_S + 0.5);
}

describe('renewals follow the clock that issued the tokens', () => {
  test.each([
    ['6 h behind', 6 * 3600],
    ['6 h ahead', -6 * 3600]
  ])('with the local clock %s, each lifetime has one renewal, before the tokens expire', async (_, cloudAheadS) => {
    s.userPool.clockOffset = cloudAheadS;
    const { auth, timers } = await signedIn();
    // The guards' 180 s rule reads the same clock: a fresh session needs nothing.
    expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(true);
    const stop = auth.keepSessionFresh();
    expectFirstDelay(timers);
    for (let round = 1; round <= 2; round++) {
      const before = auth.userData!;
      passSeconds(timers.pendingDelayS());
      timers.fire();
      await waitUntil('new tokens', () => auth.userData!.accessToken !== before.accessToken);
      expect(await graphqlStatus(s, auth.userData!.accessToken)).toBe(200);
      expect(proxy.state.refreshRequests).toBe(round);
      expectFirstDelay(timers);
    }
    stop();
    expect(timers.pending()).toBe(0);
  });

  test('after a sleep past the expiry, a wake-up renews at once; a wake-up with time left only sets the timer again', async () => {
    const { auth, timers, wake } = await signedIn();
    const stop = auth.keepSessionFresh();
    passSeconds(600);
    wake.wake();
    expect(proxy.state.refreshRequests).toBe(0);
    expect(timers.pendingDelayS()).toBeCloseTo(FIRST_DELAY_S - 600, 0);

    // The machine slept: the timer has not fired and the tokens have expired.
    passSeconds(LIFETIME_S);
    const before = auth.userData!.accessToken;
    wake.wake();
    await waitUntil('new tokens', () => auth.userData!.accessToken !== before);
    expect(proxy.state.refreshRequests).toBe(1);
    expectFirstDelay(timers);
    expect(await graphqlStatus(s, auth.userData!.accessToken)).toBe(200);
    stop();
  });
});

describe('one renewal, one refresh request', () => {
  test.each([
    ['the renewal timer', async ({ auth, timers }: Awaited<ReturnType<typeof signedIn>>) => {
      auth.keepSessionFresh();
      timers.fire();
    }],
    ['two callers at once', async ({ auth }: Awaited<ReturnType<typeof signedIn>>) => {
      await Promise.all([auth.renewSession(), auth.renewSession()]);
    }],
    ['the guard', async ({ auth }: Awaited<ReturnType<typeof signedIn>>) => {
      expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(true);
    }],
    ['a GraphQL request refused with 401', async ({ auth }: Awaited<ReturnType<typeof signedIn>>) => {
      const client = createApolloClient({
        url: s.endpoints.graphql.endpoint,
        region: s.endpoints.region,
        accessToken: () => auth.userData?.accessToken ?? '',
        renewSession: () => auth.renewSession()
      });
      const { data } = await client.query({ query: GET_INSTITUCION, variables: { id: '1' }, fetchPolicy: 'no-cache' });
      expect(data).toBeTruthy();
    }]
  ])('an expired access token renewed by %s', async (_, renew) => {
    const signed = await signedIn();
    const before = signed.auth.userData!;
    passSeconds(LIFETIME_S + 5);
    expect(await graphqlStatus(s, before.accessToken)).toBe(401);
    await renew(signed);
    await waitUntil('new tokens', () => signed.auth.userData?.accessToken !== before.accessToken);
    expect(proxy.state.refreshRequests).toBe(1);
    expect(await graphqlStatus(s, signed.auth.userData!.accessToken)).toBe(200);
  });
});

describe('a renewal answered after a sign-out', () => {
  test('writes nothing: no record, no stored tokens, no session after a restart', async () => {
    const { auth, timers, storage } = await signedIn();
    auth.keepSessionFresh();
    proxy.state.holdRefreshReplies = true;
    passSeconds(timers.pendingDelayS());
    timers.fire();
    await waitUntil('the held refresh', () => proxy.heldCount() === 1);

    await auth.logout();
    expect(auth.userData).toBeNull();
    proxy.release();
    await new Promise((r) => setTimeout(r, 300));

    expect(auth.userData).toBeNull();
    expect(auth.pool.getCurrentUser()).toBeNull();
    expect(libraryKeys(storage)).toEqual([]);
    expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(false);
    expect(timers.pending()).toBe(0);
    const restarted = makeAuth(s, { storage, endpoint: proxy.endpoint });
    await new Promise((r) => setTimeout(r, 200));
    expect(restarted.auth.userData).toBeNull();
    expect(await restarted.auth.isAuthenticatedAndRefreshIfNeeded()).toBe(false);
  });
});

describe('a refresh the pool refuses ends the session', () => {
  const PENDING_KEY = 'zelvane.pendingAnswers.9002';

  async function revoke(standins: Standins, refreshToken: string) {
    const r = await postJson(
      standins.endpoints.userPool.endpoint,
      { ClientId: standins.endpoints.userPool.clientId, Token: refreshToken },
      { 'content-type': 'application/x-amz-json-1.1', 'x-amz-target': 'AWSCognitoIdentityProviderService.RevokeToken' }
    );
    expect(r.status).toBe(200);
  }

  test.each([
    ['its refresh token expired', 'timer', async () => passSeconds(SHORT.refreshLifetime + 1)],
    ['its refresh token was revoked', 'timer', async (token: string) => revoke(short, token)],
    ['its refresh token expired', 'GraphQL 401', async () => passSeconds(SHORT.refreshLifetime + 1)]
  ])('when %s (renewal from the %s)', async (_, trigger, refuse) => {
    const { auth, timers, storage, telemetry } = await signedIn(short, shortProxy);
    storage.setItem(PENDING_KEY, '{"idPregunta":"1"}');
    auth.keepSessionFresh();
    const ended: boolean[] = [];
    auth.onSessionEnded.subscribe((v) => ended.push(v));
    await refuse(auth.userData!.refreshToken);
    if (trigger === 'timer') {
      timers.fire();
    } else {
      passSeconds(SHORT.tokenLifetime);
      const client = createApolloClient({
        url: short.endpoints.graphql.endpoint,
        region: short.endpoints.region,
        accessToken: () => auth.userData?.accessToken ?? '',
        renewSession: () => auth.renewSession()
      });
      await expect(
        client.query({ query: GET_INSTITUCION, variables: { id: '1' }, fetchPolicy: 'no-cache' })
      ).rejects.toMatchObject({ statusCode: 401 });
    }
    await waitUntil('the end of the session', () => auth.sessionEnded, 15000);
    expect(ended).toEqual([false, true]);
    expect(auth.userData).toBeNull();
    expect(libraryKeys(storage)).toEqual([]);
    // Nothing is tried again, and what the pages keep for later stays.
    expect(timers.pending()).toBe(0);
    expect(shortProxy.state.refreshRequests).toBe(1);
    expect(storage.getItem(PENDING_KEY)).toBe('{"idPregunta":"1"}');
    expect(telemetry.errors.map((e) => e.options.source)).toContain('auth.refresh_access_token');
    expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(false);

    // The sign-in page says why; signing in again starts a new session.
    expect(LOGIN_TOASTS[ResultCode.REFRESH_TOKEN_EXPIRED]?.message()).toBe(
      'Tu sesión ha terminado, favor de volver a iniciar sesión'
    );
    expect(await auth.login(READY.username, READY.password)).toBe(SuccessCode.LOGIN_SUCCESS);
    expect(auth.sessionEnded).toBe(false);
    expect(await graphqlStatus(short, auth.userData!.accessToken)).toBe(200);
  }, 30000);
});
