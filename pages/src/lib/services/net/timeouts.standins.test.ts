// No request without a time limit: every kind of request of the sign-in, the
// renewals and the GraphQL client, sent to a service that accepts it and never
// answers, fails with a time-out error instead of waiting for ever.
import { createServer, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';
import { IdentityCredentialsState } from '$lib/services/auth/identity-credentials';
import { helpers, makeAuth, type Standins } from '$lib/services/auth/test-kit';
import { createApolloClient } from '$lib/services/graphql/client';
import { GET_INSTITUCION, SAVE_ACTIVE_SESSION } from '$lib/services/graphql/documents';
import { RequestTimeoutError } from './timed-fetch';

const TIMEOUT_MS = 300;

let s: Standins;
let stalled: Server;
let stalledUrl: string;
/** While set, the switchable pool forwards nothing and answers nothing. */
let poolStalls = false;
let switchable: Server;
let switchableUrl: string;
const open: ServerResponse[] = [];

async function listen(server: Server): Promise<string> {
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  return `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
}

beforeAll(async () => {
  s = (await helpers.startForTest()) as Standins;
  // Takes every request and never answers it.
  stalled = createServer((req, res) => {
    req.resume();
    open.push(res);
  });
  stalledUrl = await listen(stalled);
  // The user pool, until it is told to stall.
  switchable = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', async () => {
      if (poolStalls) return void open.push(res);
      const headers = Object.fromEntries(
        Object.entries(req.headers).filter(([k]) => k.startsWith('x-amz') || k === 'content-type')
      ) as Record<string, string>;
      const answer = await fetch(s.endpoints.userPool.endpoint, { method: 'POST', headers, body: Buffer.concat(chunks) });
      res.statusCode = answer.status;
      res.setHeader('content-type', answer.headers.get('content-type') ?? 'application/json');
      res.end(Buffer.from(await answer.arrayBuffer()));
    });
  });
  switchableUrl = await listen(switchable);
}, 30000);

afterAll(async () => {
  for (const res of open) res.destroy();
  await Promise.all([
    new Promise((r) => stalled?.close(r)),
    new Promise((r) => switchable?.close(r)),
    s?.close()
  ]);
});

const graphql = () =>
  createApolloClient({ url: `${stalledUrl}/graphql`, region: s.endpoints.region, accessToken: () => 'x', timeoutMs: TIMEOUT_MS });

describe('a service that never answers', () => {
  test.each([
    ['a GraphQL query', 'GraphQL', () => graphql().query({ query: GET_INSTITUCION, variables: { id: '1' }, fetchPolicy: 'no-cache' })],
    ['a GraphQL mutation', 'GraphQL', () => graphql().mutate({ mutation: SAVE_ACTIVE_SESSION, variables: { cognitoSub: 'x' } })],
    [
      'a sign-in at the user pool',
      'user pool',
      () => makeAuth(s, { endpoint: `${stalledUrl}/`, requestTimeoutMs: TIMEOUT_MS }).auth.login(helpers.READY.username, helpers.READY.password)
    ],
    [
      'an identity-pool credentials request',
      'identity pool',
      () =>
        new IdentityCredentialsState({
          region: s.endpoints.region,
          identityPoolId: 'us-east-1:00000000-0000-0000-0000-000000000000',
          userPoolProviderName: 'pool',
          endpoint: stalledUrl,
          storage: new helpers.MemoryStorage(),
          currentUser: () => ({ id: 'sub', idToken: 'token' }),
          requestTimeoutMs: TIMEOUT_MS
        }).refreshAndGetIdentityId()
    ]
  ])('%s rejects with a time-out error', async (_, service, send) => {
    const error = await send().then(
      () => null,
      (e: unknown) => e
    );
    expect(error).toBeInstanceOf(RequestTimeoutError);
    expect((error as RequestTimeoutError).service).toBe(service);
    expect((error as Error).message).toMatch(/timed out/);
  }, 15000);

  test('a renewal at a user pool that stopped answering ends as failed, reported as a time-out', async () => {
    poolStalls = false;
    const { auth, telemetry } = makeAuth(s, { endpoint: `${switchableUrl}/`, requestTimeoutMs: TIMEOUT_MS });
    // The sign-in only sets the scene: on a loaded machine one of its requests may outlast the short
    // limit, so it is tried again (a few times at most); the renewal below is what the test is about.
    for (let attempt = 1; ; attempt++) {
      try {
        await auth.login(helpers.READY.username, helpers.READY.password);
        break;
      } catch (error) {
        if (!(error instanceof RequestTimeoutError) || attempt === 5) throw error;
      }
    }
    poolStalls = true;
    // The library tries a failed network request again for a few seconds; each try has the limit.
    expect(await auth.renewSession()).toBe(false);
    const reported = telemetry.errors.filter((e) => e.options.source === 'auth.refresh_access_token');
    expect(reported.map((e) => (e.error as Error).name)).toEqual(['RequestTimeoutError']);
    // Still signed in: a failed network is not a refusal.
    expect(auth.userData).not.toBeNull();
    expect(auth.sessionEnded).toBe(false);
    poolStalls = false;
  }, 30000);
});
