// Sign-in, session and identity credentials against the user-pool and
// identity-pool stand-ins, through the real user-pool library and AWS SDK.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { PutObjectCommand, S3Client } from '@aws-sdk/client-s3';
import { afterAll, afterEach, beforeAll, describe, expect, test } from 'vitest';
import { ApplicationService } from '$lib/services/data/application-service';
import { createApolloClient } from '$lib/services/graphql/client';
import { ResultCode, SuccessCode } from './codes';
import { awsGlobal, IdentityCredentialsState, LAST_USER_SUB_KEY_PREFIX } from './identity-credentials';
import {
  graphqlStatus,
  helpers,
  makeAuth,
  ManualTimers,
  passSeconds,
  restoreClock,
  type Standins as KitStandins,
  waitUntil
} from './test-kit';

const { READY, admin, postJson, startForTest } = helpers;

type Standins = KitStandins & {
  endpoints: {
    userPool: { providerName: string };
    identityPool: { id: string; endpoint: string };
    s3: { endpoint: string; bucket: string };
  };
  db: { prepare(sql: string): { get(...a: unknown[]): any; all(...a: unknown[]): any[] } };
  userPool: { challenges: Map<string, unknown>; createUser(u: object): { username: string; sub: string } };
};

let s: Standins;
/** Tokens live a little longer than the guard's refresh margin, as a short deployment setting would. */
let shortLived: Standins;
const SHORT_LIFETIME_S = 185;

let userCount = 0;
function newUser(standins: Standins, o: { temporary?: boolean; name?: string; email?: string } = {}) {
  const u = { username: `prueba.${++userCount}.${Date.now()}`, password: 'Inicial#2025', ...o };
  standins.userPool.createUser(u);
  return u;
}

afterEach(restoreClock);

/** A refresh with `refreshToken` straight at the pool: its error code, or 'ok'. */
async function refreshOutcome(standins: Standins, refreshToken: string): Promise<string> {
  const r = await postJson(
    standins.endpoints.userPool.endpoint,
    { AuthFlow: 'REFRESH_TOKEN_AUTH', ClientId: standins.endpoints.userPool.clientId, AuthParameters: { REFRESH_TOKEN: refreshToken } },
    { 'content-type': 'application/x-amz-json-1.1', 'x-amz-target': 'AWSCognitoIdentityProviderService.InitiateAuth' }
  );
  return r.status === 200 ? 'ok' : String(r.body.__type).split('#').pop()!;
}

beforeAll(async () => {
  [s, shortLived] = await Promise.all([startForTest(), startForTest({ tokenLifetime: SHORT_LIFETIME_S })]);
}, 30000);

afterAll(async () => {
  await Promise.all([s?.close(), shortLived?.close()]);
});

describe('login', () => {
  test.each([
    ['a wrong password', READY.username, 'Falsa#2025', ResultCode.INVALID_CREDENTIALS, 'password_wrong', 'NotAuthorizedException'],
    ['an unknown user', 'nadie.existe', 'Falsa#2025', ResultCode.USER_NOT_FOUND, 'user_not_found', 'UserNotFoundException']
  ])('%s', async (_, username, password, code, event, errorCode) => {
    const { auth, telemetry } = makeAuth(s);
    expect(await auth.login(username, password)).toBe(code);
    expect(telemetry.named(event)).toEqual([{}]);
    expect(telemetry.named('operation_failed')).toEqual([
      { operation: 'auth.login', durationMs: expect.any(Number), username, errorCode }
    ]);
    expect(auth.userData).toBeNull();
  });

  test('success sets the record and reports the sign-in', async () => {
    const { auth, telemetry } = makeAuth(s);
    expect(await auth.login(READY.username, READY.password)).toBe(SuccessCode.LOGIN_SUCCESS);
    const data = auth.userData!;
    expect(data).toMatchObject({
      id: '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c01',
      username: READY.username,
      name: 'Luis Listo Pérez',
      email: 'luis.listo@example.test'
    });
    expect(data.accessTokenExpires).toBeGreaterThan(Date.now() / 1000 + 3000);
    expect(data.refreshToken).not.toBe('');
    expect(telemetry.named('operation_completed').map((p) => p.operation)).toEqual(['auth.login_attempt', 'auth.login']);
    expect(telemetry.named('user_login')).toEqual([{ insideShell: false }]);
    expect(telemetry.identified).toEqual([null, data.id]);
  });

  test('inside the shell the sign-in reports the machine facts', async () => {
    const { auth, telemetry } = makeAuth(s, { systemInfo: async () => ({ os: 'linux', logicalCpu: 8 }) });
    await auth.login(READY.username, READY.password);
    await waitUntil('user_login', () => telemetry.named('user_login').length > 0);
    expect(telemetry.named('user_login')).toEqual([{ insideShell: true, os: 'linux', logicalCpu: 8 }]);
  });

  test('an ID token without name and email gives "N/A"', async () => {
    const { auth } = makeAuth(s);
    await auth.login('aspirante.anonimo', 'Anonimo#2025');
    expect(auth.userData).toMatchObject({ name: 'N/A', email: 'N/A', username: 'aspirante.anonimo' });
    expect(auth.userData).not.toHaveProperty('image');
  });

  test('an empty password or an unreachable pool rejects, reported as an error', async () => {
    const { auth, telemetry } = makeAuth(s);
    await expect(auth.login(READY.username, '')).rejects.toThrow('PASSWORD parameter is required');
    const offline = makeAuth(s, { endpoint: 'http://127.0.0.1:1/' });
    await expect(offline.auth.login(READY.username, READY.password)).rejects.toThrow();
    for (const t of [telemetry, offline.telemetry]) {
      expect(t.errors.map((e) => [e.options.tag, e.options.source, e.options.username])).toEqual([
        ['operation_failed', 'auth.login', READY.username]
      ]);
    }
  });

  describe('challenges this client does not support', () => {
    let server: Server;
    let challenge = '';
    beforeAll(async () => {
      // A pool that answers every sign-in with the challenge under test.
      server = createServer((req, res) => {
        req.resume();
        req.on('end', () => {
          res.setHeader('content-type', 'application/x-amz-json-1.1');
          res.end(JSON.stringify({ ChallengeName: challenge, Session: 'x', ChallengeParameters: { USER_ID_FOR_SRP: 'u' } }));
        });
      });
      await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    });
    afterAll(() => new Promise<void>((r) => server.close(() => r())));

    test.each([
      ['SMS_MFA', 'Cognito MFA challenge is not supported by this client'],
      ['SOFTWARE_TOKEN_MFA', 'Cognito TOTP challenge is not supported by this client'],
      ['SELECT_MFA_TYPE', 'Cognito MFA selection challenge is not supported by this client'],
      ['MFA_SETUP', 'Cognito MFA setup challenge is not supported by this client'],
      ['CUSTOM_CHALLENGE', 'Cognito custom challenge is not supported by this client']
    ])('%s', async (name, message) => {
      challenge = name;
      const { port } = server.address() as AddressInfo;
      const { auth, telemetry } = makeAuth(s, { endpoint: `http://127.0.0.1:${port}/` });
      expect(await auth.login('u', 'Clave#2025')).toBe(ResultCode.FEAT_NOT_SUPPORTED);
      expect(telemetry.errors.map((e) => [(e.error as Error).message, e.options])).toEqual([[message, {}]]);
    });
  });
});

describe('new-password challenge', () => {
  test('every attempt consumes the challenge; a good password ends signed out', async () => {
    const u = newUser(s, { temporary: true, name: 'Nueva Persona', email: 'nueva@example.test' });
    const { auth, telemetry, storage } = makeAuth(s);
    expect(auth.hasPendingNewPasswordChallenge()).toBe(false);
    expect(await auth.newPasswordChallenge('Nueva#2025')).toBe(ResultCode.INVALID_ACTION);
    expect(telemetry.named('action_invalid')).toEqual([{}]);

    expect(await auth.login(u.username, u.password)).toBe(ResultCode.REQUIRE_NEW_PASSWORD);
    expect(auth.hasPendingNewPasswordChallenge()).toBe(true);
    expect(telemetry.named('new_pass_req_challenge_start')).toEqual([{}]);
    // The pool's policy refuses it: the challenge is gone all the same.
    expect(await auth.newPasswordChallenge('sinsimbolo1A')).toBe(ResultCode.PASSWORD_CONSTRAINTS);
    expect(telemetry.named('password_malformed')).toEqual([{}]);
    expect(await auth.newPasswordChallenge('Nueva#2025')).toBe(ResultCode.INVALID_ACTION);

    expect(await auth.login(u.username, u.password)).toBe(ResultCode.REQUIRE_NEW_PASSWORD);
    expect(await auth.newPasswordChallenge('Nueva#2025')).toBe(SuccessCode.PASSWORD_RESET);
    expect(auth.hasPendingNewPasswordChallenge()).toBe(false);
    expect(auth.userData).toBeNull();
    expect(auth.pool.getCurrentUser()).toBeNull();
    expect([...storage.items.keys()].filter((k: string) => k.includes(u.username))).toEqual([]);
    expect(telemetry.named('new_pass_req_challenge_end')).toEqual([{}]);
    expect(telemetry.named('operation_completed').at(-1)).toEqual({
      operation: 'auth.new_password_challenge',
      durationMs: expect.any(Number)
    });
    // The session the answer opened was revoked at the pool.
    const family = s.db.prepare('SELECT revoked_at FROM refresh_tokens WHERE username = ?').all(u.username);
    expect(family.length).toBe(1);
    expect(family[0].revoked_at).not.toBeNull();

    expect(await auth.login(u.username, u.password)).toBe(ResultCode.INVALID_CREDENTIALS);
    expect(await auth.login(u.username, 'Nueva#2025')).toBe(SuccessCode.LOGIN_SUCCESS);
    expect(auth.userData?.name).toBe('Nueva Persona');
  });

  test('an expired challenge answers SESSION_EXPIRED', async () => {
    const u = newUser(s, { temporary: true });
    const { auth, telemetry } = makeAuth(s);
    expect(await auth.login(u.username, u.password)).toBe(ResultCode.REQUIRE_NEW_PASSWORD);
    s.userPool.challenges.clear();
    expect(await auth.newPasswordChallenge('Nueva#2025')).toBe(ResultCode.SESSION_EXPIRED);
    expect(telemetry.named('session_expired')).toEqual([{}]);
    expect(auth.hasPendingNewPasswordChallenge()).toBe(false);
  });
});

describe('isAuthenticatedAndRefreshIfNeeded', () => {
  test('nobody signed in answers false', async () => {
    const { auth } = makeAuth(s);
    expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(false);
  });

  test.each([
    [179, true],
    [180, false]
  ])('access token expiring in %d s: background refresh %s', async (left, refreshes) => {
    let now: number | null = null;
    const { auth, telemetry } = makeAuth(s, { nowSeconds: () => now ?? Math.floor(Date.now() / 1000) });
    await auth.login(READY.username, READY.password);
    const before = auth.userData!;
    now = before.accessTokenExpires - left;
    expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(true);
    const refreshed = () => telemetry.named('operation_completed').some((p) => p.operation === 'auth.refresh_access_token');
    if (refreshes) {
      await waitUntil('the background refresh', refreshed);
      expect(auth.userData!.accessToken).not.toBe(before.accessToken);
      expect(auth.userData!.refreshToken).toBe(before.refreshToken);
    } else {
      await new Promise((r) => setTimeout(r, 300));
      expect(refreshed()).toBe(false);
      expect(auth.userData).toBe(before);
    }
  });

  test('after the access token expired, the guard leaves the record holding new tokens', async () => {
    const { auth } = makeAuth(shortLived);
    await auth.login(READY.username, READY.password);
    const before = auth.userData!;
    // The clock of the page and of the stand-ins moves past the tokens' lifetime.
    passSeconds(SHORT_LIFETIME_S + 5);
    expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(true);
    expect(auth.userData!.accessToken).not.toBe(before.accessToken);
    expect(auth.userData!.accessTokenExpires).toBeGreaterThan(Date.now() / 1000);
    expect(await graphqlStatus(shortLived, auth.userData!.accessToken)).toBe(200);
  });

  test('while a sign-out waits for the uploads, the guard answers signed out', async () => {
    let drained!: () => void;
    const uploads = new Promise<void>((r) => (drained = r));
    const { auth } = makeAuth(s, { waitForUploads: () => uploads });
    await auth.login(READY.username, READY.password);
    const out = auth.logout();
    expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(false);
    // The uploads still hold the session they need.
    expect(auth.userData).not.toBeNull();
    drained();
    await out;
    expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(false);
  });
});

describe('keepSessionFresh', () => {
  test.each([
    ['the default lifetime', () => s, 3600, 3600 - 180],
    ['a short lifetime', () => shortLived, SHORT_LIFETIME_S, SHORT_LIFETIME_S / 2]
  ])('with %s the tokens are renewed before they expire, for as long as it runs', async (_, standins, lifetime, firstDelay) => {
    const timers = new ManualTimers();
    const { auth } = makeAuth(standins(), { timers });
    await auth.login(READY.username, READY.password);
    const stop = auth.keepSessionFresh();
    // Three lifetimes: every renewal comes before the tokens in use expire.
    let previous = auth.userData!;
    // The tokens' times are whole seconds, read a moment after they were
    // issued: the first delay comes out up to a second or so short.
    expect(timers.pendingDelayS()).toBeGreaterThan(firstDelay - 2);
    expect(timers.pendingDelayS()).toBeLessThan(firstDelay + 0.5);
    for (let round = 0; round < 3; round++) {
      passSeconds(timers.pendingDelayS());
      expect(Date.now() / 1000).toBeLessThan(previous.accessTokenExpires);
      await timers.fire();
      await waitUntil('new tokens', () => auth.userData!.accessToken !== previous.accessToken);
      previous = auth.userData!;
      expect(await graphqlStatus(standins(), previous.accessToken)).toBe(200);
    }
    expect(previous.accessTokenExpires - Date.now() / 1000).toBeGreaterThan(lifetime - 5);
    stop();
    expect(timers.pending()).toBe(0);
  });

  test('a refused renewal is tried again; a sign-out ends the renewals', async () => {
    // The pool, behind a switch that makes it fail.
    let failing = false;
    const server = createServer((req, res) => {
      const chunks: Buffer[] = [];
      req.on('data', (c: Buffer) => chunks.push(c));
      req.on('end', async () => {
        if (failing) {
          res.statusCode = 500;
          res.setHeader('content-type', 'application/x-amz-json-1.1');
          res.end(JSON.stringify({ __type: 'InternalErrorException', message: 'pool unavailable' }));
          return;
        }
        const headers = Object.fromEntries(Object.entries(req.headers).filter(([k]) => k.startsWith('x-amz') || k === 'content-type')) as Record<string, string>;
        const answer = await fetch(s.endpoints.userPool.endpoint, { method: 'POST', headers, body: Buffer.concat(chunks) });
        res.statusCode = answer.status;
        res.setHeader('content-type', answer.headers.get('content-type') ?? 'application/json');
        res.end(Buffer.from(await answer.arrayBuffer()));
      });
    });
    await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
    const { port } = server.address() as AddressInfo;
    const timers = new ManualTimers();
    const { auth, telemetry } = makeAuth(s, { timers, endpoint: `http://127.0.0.1:${port}/` });
    await auth.login(READY.username, READY.password);
    const stop = auth.keepSessionFresh();
    failing = true;
    passSeconds(timers.pendingDelayS());
    await timers.fire();
    // The library retries a failed renewal for about 7 s before it gives up.
    await waitUntil(
      'the refused renewal',
      () => telemetry.errors.some((e) => e.options.source === 'auth.refresh_access_token'),
      20000
    );
    expect(timers.pending()).toBe(1);
    failing = false;
    const before = auth.userData!.accessToken;
    passSeconds(timers.pendingDelayS());
    await timers.fire();
    await waitUntil('new tokens', () => auth.userData!.accessToken !== before);
    await auth.logout();
    expect(timers.pending()).toBe(0);
    stop();
    await new Promise<void>((r) => server.close(() => r()));
  }, 30000);

  test('a restart restores the stored session', async () => {
    const first = makeAuth(s);
    await first.auth.login(READY.username, READY.password);
    const restarted = makeAuth(s, { storage: first.storage });
    await waitUntil('the restored record', () => restarted.auth.userData !== null);
    expect(restarted.auth.userData).toEqual(first.auth.userData);
    expect(restarted.telemetry.identified).toEqual([null, first.auth.userData!.id]);
    expect(await restarted.auth.isAuthenticatedAndRefreshIfNeeded()).toBe(true);
  });
});

describe('logout', () => {
  test('waits for the uploads, then revokes the refresh token and empties the record', async () => {
    let drained!: () => void;
    const uploads = new Promise<void>((r) => (drained = r));
    const { auth, telemetry } = makeAuth(s, { waitForUploads: () => uploads });
    await auth.login(READY.username, READY.password);
    const { refreshToken } = auth.userData!;
    let done = false;
    const out = auth.logout().then(() => (done = true));
    await new Promise((r) => setTimeout(r, 200));
    expect(done).toBe(false);
    expect(telemetry.named('user_logout')).toEqual([]);
    expect(auth.userData).not.toBeNull();
    drained();
    await out;
    expect(telemetry.named('user_logout')).toEqual([{}]);
    expect(auth.userData).toBeNull();
    expect(telemetry.identified.at(-1)).toBeNull();
    expect(auth.pool.getCurrentUser()).toBeNull();
    expect(await refreshOutcome(s, refreshToken)).toBe('NotAuthorizedException');
    expect(await auth.isAuthenticatedAndRefreshIfNeeded()).toBe(false);
  });

  test('with nobody signed in it just ends', async () => {
    const { auth, telemetry } = makeAuth(s);
    await auth.logout();
    expect(telemetry.named('user_logout')).toEqual([]);
    expect(auth.userData).toBeNull();
  });
});

describe('identity credentials and the identity id', () => {
  const savedCount = async (sub: string) =>
    (
      (await admin(s.endpoints, '/_test/tables/saved_identity_ids')) as {
        cognito_sub: string;
      }[]
    ).filter((r) => r.cognito_sub === sub).length;

  function device() {
    const { auth, storage } = makeAuth(s);
    const credsFor = () =>
      new IdentityCredentialsState({
        region: s.endpoints.region,
        identityPoolId: s.endpoints.identityPool.id,
        userPoolProviderName: s.endpoints.userPool.providerName,
        endpoint: s.endpoints.identityPool.endpoint,
        storage,
        currentUser: () => auth.userData
      });
    const app = new ApplicationService({
      client: createApolloClient({
        url: s.endpoints.graphql.endpoint,
        region: s.endpoints.region,
        accessToken: () => auth.userData?.accessToken ?? ''
      }),
      userId: () => auth.userData?.id ?? '',
      storage: () => storage as unknown as Storage
    });
    return { auth, storage, credsFor, app };
  }

  const identityOf = (sub: string) => s.db.prepare('SELECT identity_id FROM identities WHERE sub = ?').get(sub)?.identity_id;

  test('saved once per device and user; another user in the same run gets their own', async () => {
    const { auth, storage, credsFor, app } = device();
    const creds = credsFor();
    expect(creds.refresh()).toBe('');
    expect(creds.cachedCreds).toBeNull();

    await auth.login(READY.username, READY.password);
    const a = auth.userData!.id;
    const idA = await creds.refreshAndGetIdentityId();
    expect(idA).toBe(identityOf(a));
    expect(storage.getItem(LAST_USER_SUB_KEY_PREFIX + s.endpoints.identityPool.id)).toBe(a);
    expect(awsGlobal.region).toBe(s.endpoints.region);
    expect(awsGlobal.credentials).toBe(creds.cachedCreds);
    expect(await app.saveIdentityIdOncePerDevice(idA)).toBe(true);
    expect(storage.getItem(`identityIdSaved:${a}`)).toBe(idA);
    expect(await savedCount(a)).toBe(1);

    // The global credentials sign storage requests.
    const s3 = new S3Client({
      region: awsGlobal.region,
      endpoint: s.endpoints.s3.endpoint,
      forcePathStyle: true,
      credentials: awsGlobal.credentialsProvider()
    });
    await s3.send(new PutObjectCommand({ Bucket: s.endpoints.s3.bucket, Key: `t/${idA}/x.txt`, Body: new Uint8Array([1]) }));

    // Signed in again: new tokens, same identity id, nothing sent.
    await auth.logout();
    await auth.login(READY.username, READY.password);
    const again = creds.refresh();
    expect(again).toBe(idA);
    expect(await creds.refreshAndGetIdentityId()).toBe(idA);
    expect(await app.saveIdentityIdOncePerDevice(idA)).toBe(true);
    expect(await savedCount(a)).toBe(1);

    // Another user in the same run: the previous identity id is dropped first.
    await auth.logout();
    await auth.login('aspirante.anonimo', 'Anonimo#2025');
    const b = auth.userData!.id;
    expect(creds.refresh()).toBe('');
    const idB = await creds.refreshAndGetIdentityId();
    expect(idB).toBe(identityOf(b));
    expect(idB).not.toBe(idA);
    expect(await app.saveIdentityIdOncePerDevice(idB)).toBe(true);
    expect(await savedCount(b)).toBe(1);
    // Logging out leaves what was reported.
    expect(storage.getItem(`identityIdSaved:${a}`)).toBe(idA);

    // After a restart, user A again: the stale identity id of B fails once and is dropped.
    await auth.logout();
    await auth.login(READY.username, READY.password);
    const restarted = credsFor();
    expect(restarted.refresh()).toBe(idB);
    await expect(restarted.refreshAndGetIdentityId()).rejects.toMatchObject({ name: 'NotAuthorizedException' });
    expect(await restarted.refreshAndGetIdentityId()).toBe(idA);
  });

  test('a SaveIdentityId answer of false stores nothing; nothing to send answers false', async () => {
    const { auth, storage, app } = device();
    expect(await app.saveIdentityIdOncePerDevice('us-east-1:x')).toBe(false);
    await auth.login(READY.username, READY.password);
    expect(await app.saveIdentityIdOncePerDevice('')).toBe(false);
    await admin(s.endpoints, '/_test/faults', 'POST', { field: 'spSaveIdentityId', value: false });
    expect(await app.saveIdentityIdOncePerDevice('us-east-1:nuevo')).toBe(false);
    expect(storage.getItem(`identityIdSaved:${auth.userData!.id}`)).toBeNull();
  });
});
