// The remote-action subscription through the realtime link the pages use (Apollo Client with the
// AppSync subscription link), receiving an action sent through the admin endpoint.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import WebSocket from 'ws';
import { ApolloClient, ApolloLink, InMemoryCache, gql } from '@apollo/client';
import { createSubscriptionHandshakeLink } from 'aws-appsync-subscription-link';
import { admin, READY, signIn, startForTest } from '../testing/helpers.mjs';
import { SUB } from '../testing/documents.mjs';

globalThis.WebSocket ??= WebSocket;

let s;
let token;
before(async () => {
  s = await startForTest();
  token = (await signIn(s.endpoints, READY)).AccessToken;
});
after(() => s.close());

test('the AppSync subscription link receives an admin-sent action', async () => {
  const url = s.endpoints.graphql.endpoint;
  const link = ApolloLink.from([
    new ApolloLink((operation, forward) => {
      operation.setContext(({ headers = {} }) => ({ headers: { ...headers, Authorization: token } }));
      return forward(operation);
    }),
    createSubscriptionHandshakeLink({ url, region: s.endpoints.region, auth: { type: 'AMAZON_COGNITO_USER_POOLS', jwtToken: () => `Bearer ${token}` } }),
  ]);
  const client = new ApolloClient({ link, cache: new InMemoryCache() });
  const messages = [];
  const subscription = client
    .subscribe({
      query: gql`subscription AccionesClienteSub($cognitoSub: ID!) { onAccionCliente(cognitoSub: $cognitoSub) { data } }`,
      variables: { cognitoSub: SUB },
    })
    .subscribe({ next: (m) => messages.push(m), error: (e) => messages.push({ error: e }) });
  // Wait until the stand-in holds the subscription, then send.
  for (let i = 0; i < 100 && (await admin(s.endpoints, '/_test/subscriptions')).length === 0; i += 1) {
    await new Promise((r) => setTimeout(r, 50));
  }
  const sent = await admin(s.endpoints, '/actions', 'POST', { user: READY.username, tipo: 'BLOCK_EXAM' });
  assert.equal(sent.delivered, 1);
  for (let i = 0; i < 100 && messages.length === 0; i += 1) await new Promise((r) => setTimeout(r, 20));
  assert.equal(messages[0].error, undefined, String(messages[0].error));
  assert.equal(messages[0].data.onAccionCliente.data, '{"tipo":"BLOCK_EXAM"}');

  const [start] = await admin(s.endpoints, '/_test/graphql-requests?transport=realtime');
  assert.equal(start.headers.connection.Authorization, `Bearer ${token}`);
  assert.equal(start.headers.start.Authorization, token);
  subscription.unsubscribe();
  client.stop();
});
