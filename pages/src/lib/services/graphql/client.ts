// The authenticated GraphQL client: Apollo Client over one HTTP link for
// queries and mutations and AppSync's realtime link for subscriptions.
//
// Request form: the header `Authorization` carries the bare access token (set
// first, so it wins over the "Bearer " form that the AppSync auth link puts
// beneath it); the auth link adds `x-amz-user-agent`; the body is
// {operationName, variables, query} without `extensions`. The realtime
// handshake carries "Bearer " + token, each subscription start the bare token.
import { ApolloClient, ApolloLink, HttpLink, InMemoryCache } from '@apollo/client';
import { AUTH_TYPE, createAuthLink } from 'aws-appsync-auth-link';
import { createSubscriptionHandshakeLink } from 'aws-appsync-subscription-link';

export interface GraphQLClientOptions {
  /** The API's HTTPS endpoint, ending "/graphql"; the realtime address is derived from it. */
  url: string;
  region: string;
  /** The signed-in user's access token when the operation is issued; empty when nobody is. */
  accessToken: () => string;
  /** Optional fetch for the HTTP link (tests); the global fetch otherwise. */
  fetch?: typeof fetch;
}

export function createApolloClient(options: GraphQLClientOptions): ApolloClient {
  const { url, region, accessToken } = options;

  // First header step: the bare token, no scheme word.
  const tokenLink = new ApolloLink((operation, forward) => {
    operation.setContext(({ headers = {} }: { headers?: Record<string, string> }) => ({
      headers: { ...headers, Authorization: accessToken() }
    }));
    return forward(operation);
  });

  // Second header step: the user-pool auth mode adds x-amz-user-agent and puts
  // "Bearer " + token beneath the headers already present.
  const auth = {
    type: AUTH_TYPE.AMAZON_COGNITO_USER_POOLS,
    jwtToken: () => `Bearer ${accessToken()}`
  } as const;
  const authLink = createAuthLink({ url, region, auth });

  const httpLink = new HttpLink({
    uri: url,
    includeExtensions: false,
    headers: { accept: '*/*' },
    ...(options.fetch ? { fetch: options.fetch } : {})
  });

  // Subscriptions go to the realtime link; everything else to the HTTP link.
  const terminal = createSubscriptionHandshakeLink({ url, region, auth }, httpLink);

  return new ApolloClient({
    link: ApolloLink.from([tokenLink, authLink as unknown as ApolloLink, terminal as unknown as ApolloLink]),
    cache: new InMemoryCache()
  });
}
