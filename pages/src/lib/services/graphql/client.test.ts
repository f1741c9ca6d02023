// The GraphQL client's request form, fetch policies, sharing of identical
// queries in flight and error rule, against the API stand-in (its admin
// endpoint records every request as it arrived and injects faults).
import { afterAll, beforeAll, beforeEach, describe, expect, test, vi } from 'vitest';
import type { ApolloClient } from '@apollo/client';
import { createApolloClient, NotSignedInError } from './client';
import {
  GET_APLICANTE_BY_SUB,
  GET_APLICANTE_ID,
  GET_INSTITUCION,
  GET_TIEMPO_RESTANTE,
  SAVE_ACTIVE_SESSION
} from './documents';
import { adminCall, startSignedIn, type Standins } from './test-standins';

// Every test makes round trips to the stand-ins running in this process: seconds on a loaded machine.
vi.setConfig({ testTimeout: 30000 });

interface Recorded {
  transport: string;
  method: string;
  path: string;
  headers: unknown;
  body: string;
  operationName: string;
}

let s: Standins;
let token: string;
let sub: string;

const admin = (path: string, init?: { method: string; body?: unknown }) =>
  adminCall(s, path, init?.method, init?.body);

const requests = (operationName: string) =>
  admin(`/_test/graphql-requests?transport=http&operationName=${operationName}`) as Promise<Recorded[]>;

/** Header pairs as they arrived, names lower-cased, in arrival order. */
function headerPairs(raw: unknown): Array<[string, string]> {
  if (Array.isArray(raw)) {
    const out: Array<[string, string]> = [];
    if (raw.length > 0 && Array.isArray(raw[0])) return (raw as Array<[string, string]>).map(([k, v]) => [k, v]);
    for (let i = 0; i + 1 < raw.length; i += 2) out.push([String(raw[i]), String(raw[i + 1])]);
    return out;
  }
  return Object.entries(raw as Record<string, string>);
}

function newClient(): ApolloClient {
  return createApolloClient({ url: s.endpoints.graphql.endpoint, region: s.endpoints.region, accessToken: () => token });
}

beforeAll(async () => {
  ({ standins: s, token, sub } = await startSignedIn());
}, 30000);

afterAll(async () => {
  await s?.close();
});

beforeEach(async () => {
  await admin('/_test/graphql-requests', { method: 'DELETE' });
  await admin('/_test/faults', { method: 'DELETE' });
});

describe('request form', () => {
  test('a query carries the bare token, the user agent and {operationName, variables, query} with __typename', async () => {
    const client = newClient();
    const { data } = await client.query({ query: GET_APLICANTE_BY_SUB, variables: { id: sub }, fetchPolicy: 'no-cache' });
    const answer = (data as { spAplicanteBySub: Record<string, unknown> }).spAplicanteBySub;
    expect(answer.__typename).toBeTypeOf('string');
    expect((answer.personaAplicante as Record<string, unknown>).__typename).toBeTypeOf('string');

    const [req] = await requests('GetAplicanteBySub');
    expect(req.method).toBe('POST');
    expect(req.path).toBe('/graphql');
    const pairs = headerPairs(req.headers);
    const names = pairs.map(([k]) => k);
    for (const name of names) expect(name).toBe(name.toLowerCase());
    const header = (name: string) => pairs.filter(([k]) => k.toLowerCase() === name).map(([, v]) => v);
    expect(header('authorization')).toEqual([token]);
    expect(header('accept')).toEqual(['*/*']);
    expect(header('content-type')).toEqual(['application/json']);
    expect(header('x-amz-user-agent')).toHaveLength(1);
    expect(header('x-amz-user-agent')[0]).toMatch(/^aws-amplify\//);

    const body = JSON.parse(req.body);
    expect(Object.keys(body)).toEqual(['operationName', 'variables', 'query']);
    expect(body.operationName).toBe('GetAplicanteBySub');
    expect(body.variables).toEqual({ id: sub });
    // __typename closes every selection set below the top level, none at the top.
    const squeezed = body.query.replace(/\s+/g, ' ').trim();
    expect(squeezed).toBe(
      'query GetAplicanteBySub($id: ID!) { spAplicanteBySub(id: $id) { id idAplicacion idPersonaAplicante ' +
        'cognitoSub login idEstado personaAplicante { id nombre primerApellido segundoApellido correo curp ' +
        '__typename } __typename } }'
    );
  });

  test('a mutation has the same form and is sent every time', async () => {
    const client = newClient();
    for (let i = 0; i < 2; i++) {
      const { data } = await client.mutate({ mutation: SAVE_ACTIVE_SESSION, variables: { cognitoSub: sub } });
      expect(data).toEqual({ spSaveActiveSession: true });
    }
    const sent = await requests('SaveActiveSession');
    expect(sent).toHaveLength(2);
    const body = JSON.parse(sent[0].body);
    expect(Object.keys(body)).toEqual(['operationName', 'variables', 'query']);
    expect(body.variables).toEqual({ cognitoSub: sub });
    expect(body.query.replace(/\s+/g, ' ').trim()).toBe(
      'mutation SaveActiveSession($cognitoSub: ID!) { spSaveActiveSession(cognitoSub: $cognitoSub) }'
    );
    const auth = headerPairs(sent[0].headers).filter(([k]) => k === 'authorization');
    expect(auth).toEqual([['authorization', token]]);
  });
});

describe('fetch policies', () => {
  test('cache-first answers from the cache, also for the short form of a cached object', async () => {
    const client = newClient();
    const first = await client.query({ query: GET_APLICANTE_BY_SUB, variables: { id: sub }, fetchPolicy: 'cache-first' });
    const again = await client.query({ query: GET_APLICANTE_BY_SUB, variables: { id: sub }, fetchPolicy: 'cache-first' });
    const short = await client.query({ query: GET_APLICANTE_ID, variables: { id: sub }, fetchPolicy: 'cache-first' });
    expect(again.data).toEqual(first.data);
    expect((short.data as { spAplicanteBySub: { id: string } }).spAplicanteBySub.id).toBe(
      (first.data as { spAplicanteBySub: { id: string } }).spAplicanteBySub.id
    );
    expect(await requests('GetAplicanteBySub')).toHaveLength(1);
  });

  test.each([
    ['network-only', GET_INSTITUCION, 'GetInstitucion', { id: '1' }],
    ['no-cache', GET_TIEMPO_RESTANTE, 'GetTiempoRestante', { idHorario: '401' }]
  ] as const)('%s is sent on every call', async (policy, query, name, variables) => {
    const client = newClient();
    for (let i = 0; i < 3; i++) await client.query({ query, variables, fetchPolicy: policy });
    expect(await requests(name)).toHaveLength(3);
  });

  test('no-cache neither reads nor fills the cache', async () => {
    const client = newClient();
    await client.query({ query: GET_INSTITUCION, variables: { id: '1' }, fetchPolicy: 'no-cache' });
    await client.query({ query: GET_INSTITUCION, variables: { id: '1' }, fetchPolicy: 'cache-first' });
    expect(await requests('GetInstitucion')).toHaveLength(2);
  });

  test('two identical queries in flight share one request; different variables do not', async () => {
    const client = newClient();
    const [a, b] = await Promise.all([
      client.query({ query: GET_INSTITUCION, variables: { id: '1' }, fetchPolicy: 'network-only' }),
      client.query({ query: GET_INSTITUCION, variables: { id: '1' }, fetchPolicy: 'network-only' })
    ]);
    expect(a.data).toEqual(b.data);
    expect(await requests('GetInstitucion')).toHaveLength(1);

    await Promise.all([
      client.query({ query: GET_INSTITUCION, variables: { id: '1' }, fetchPolicy: 'network-only' }),
      client.query({ query: GET_INSTITUCION, variables: { id: '2' }, fetchPolicy: 'network-only' })
    ]);
    expect(await requests('GetInstitucion')).toHaveLength(3);
  });
});

describe('errors', () => {
  test('an answer with data and errors rejects a query', async () => {
    await admin('/_test/faults', { method: 'POST', body: { field: 'spInstitucion', message: 'injected failure' } });
    const client = newClient();
    await expect(
      client.query({ query: GET_INSTITUCION, variables: { id: '1' }, fetchPolicy: 'network-only' })
    ).rejects.toThrow(/injected failure/);
  });

  test('an answer with data and errors rejects a mutation', async () => {
    await admin('/_test/faults', { method: 'POST', body: { field: 'spSaveActiveSession', message: 'injected failure' } });
    const client = newClient();
    await expect(client.mutate({ mutation: SAVE_ACTIVE_SESSION, variables: { cognitoSub: sub } })).rejects.toThrow(
      /injected failure/
    );
  });

  test.each([
    ['HTTP 500', { operationName: 'GetInstitucion', status: 500 }],
    ['HTTP 401 without a valid token', null]
  ])('a failed request rejects (%s)', async (_, fault) => {
    if (fault) await admin('/_test/faults', { method: 'POST', body: fault });
    const client = fault
      ? newClient()
      : createApolloClient({ url: s.endpoints.graphql.endpoint, region: s.endpoints.region, accessToken: () => 'no-token' });
    await expect(
      client.query({ query: GET_INSTITUCION, variables: { id: '1' }, fetchPolicy: 'network-only' })
    ).rejects.toThrow();
  });

  test('with nobody signed in nothing is sent: the operation fails at once', async () => {
    let sent = 0;
    const client = createApolloClient({
      url: s.endpoints.graphql.endpoint,
      region: s.endpoints.region,
      accessToken: () => '',
      fetch: (input, init) => (sent++, fetch(input, init))
    });
    await expect(
      client.query({ query: GET_INSTITUCION, variables: { id: '1' }, fetchPolicy: 'network-only' })
    ).rejects.toThrow(new NotSignedInError('GetInstitucion'));
    expect(sent).toBe(0);
  });
});

describe('a token the API refuses', () => {
  test.each([
    ['new tokens come: the request is sent once more and answers', true, true, 2, null],
    ['no new tokens come: it rejects', false, false, 1, 401],
    ['the new token is refused too: it rejects without a second renewal', true, false, 2, 401]
  ])('%s', async (_, renewed, tokenFixed, sent, status) => {
    let current = 'caducado';
    let renewals = 0;
    const client = createApolloClient({
      url: s.endpoints.graphql.endpoint,
      region: s.endpoints.region,
      accessToken: () => current,
      renewSession: async () => {
        renewals++;
        if (tokenFixed) current = token;
        return renewed;
      }
    });
    const asked = client.query({ query: GET_INSTITUCION, variables: { id: '1' }, fetchPolicy: 'network-only' });
    if (status === null) expect((await asked).data).toBeTruthy();
    else await expect(asked).rejects.toMatchObject({ statusCode: status });
    expect(renewals).toBe(1);
    const auth = (await requests('GetInstitucion')).map((r) => headerPairs(r.headers).find(([k]) => k === 'authorization')?.[1]);
    expect(auth).toEqual(sent === 2 ? ['caducado', current] : ['caducado']);
  });
});

