// The authenticated GraphQL client: Apollo Client over one HTTP link for
// queries and mutations and AppSync's realtime link for subscriptions.
//
// Request form: the header `Authorization` carries the bare access token (set
// first, so it wins over the "Bearer " form that the AppSync auth link puts
// beneath it); the auth link adds `x-amz-user-agent`; the body is
// {operationName, variables, query} without `extensions`. The realtime
// handshake carries "Bearer " + token, each subscription start the bare token.
//
// Every query and mutation has a time limit (a request that is never answered
// rejects with `RequestTimeoutError`), and one that the API refuses with 401
// (the token expired under it) waits for one renewal of the session and is
// sent once more with the new token, but only while the session it was issued
// in lasts: a request of an ended session is never sent again under the next.
//
// With nobody signed in (no access token) no operation is sent at all: it
// fails at once with `NotSignedInError`, so work left over from a session that
// has ended (a timer, a retry, a page still open) reaches no service.
import { ApolloClient, ApolloLink, HttpLink, InMemoryCache } from '@apollo/client';
import { ServerError } from '@apollo/client/errors';
import { getMainDefinition } from '@apollo/client/utilities';
import { Observable, type Subscription } from 'rxjs';
import { AUTH_TYPE, createAuthLink } from 'aws-appsync-auth-link';
import { createSubscriptionHandshakeLink } from 'aws-appsync-subscription-link';
import { DEFAULT_REQUEST_TIMEOUT_MS, timedFetch } from '$lib/services/net/timed-fetch';

export interface GraphQLClientOptions {
  /** The API's HTTPS endpoint, ending "/graphql"; the realtime address is derived from it. */
  url: string;
  region: string;
  /** The signed-in user's access token when the operation is issued; empty when nobody is. */
  accessToken: () => string;
  /** Optional fetch for the HTTP link (tests); the global fetch otherwise. */
  fetch?: typeof fetch;
  /** How long a query or mutation waits for its answer (20 s when absent). */
  timeoutMs?: number;
  /**
   * Renews the session `session` after the API refused its token; true when
   * new tokens are in place (false when that session has ended). Without it a
   * 401 rejects at once.
   */
  renewSession?: (session: SessionMark | undefined) => Promise<boolean>;
  /** The session open when an operation is issued. */
  session?: () => SessionMark;
}

/** The operation was not sent: nobody is signed in. */
export class NotSignedInError extends Error {
  override readonly name = 'NotSignedInError';
  constructor(operationName: string) {
    super(`Nobody is signed in: ${operationName || 'the operation'} was not sent`);
  }
}

/** Whether a session still lasts. */
export interface SessionMark {
  readonly live: boolean;
}

function isSubscription(operation: ApolloLink.Operation): boolean {
  const definition = getMainDefinition(operation.query);
  return definition.kind === 'OperationDefinition' && definition.operation === 'subscription';
}

/** A query or mutation refused with 401 is sent once more after one renewal of the session. */
function replayAfterRenewal(
  renewSession: (session: SessionMark | undefined) => Promise<boolean>,
  currentSession: () => SessionMark | undefined
): ApolloLink {
  return new ApolloLink((operation, forward) => {
    if (isSubscription(operation)) return forward(operation);
    const session = currentSession();
    return new Observable((observer) => {
      let inner: Subscription | undefined;
      let closed = false;
      let replayed = false;
      const send = () => {
        inner = forward(operation).subscribe({
          next: (value) => observer.next(value),
          complete: () => observer.complete(),
          error: (error: unknown) => {
            if (replayed || !ServerError.is(error) || error.statusCode !== 401) return observer.error(error);
            if (session && !session.live) return observer.error(error);
            replayed = true;
            renewSession(session).then(
              (renewed) => {
                if (closed) return;
                if (renewed && (!session || session.live)) send();
                else observer.error(error);
              },
              () => !closed && observer.error(error)
            );
          }
        });
      };
      send();
      return () => {
        closed = true;
        inner?.unsubscribe();
      };
    });
  });
}

export function createApolloClient(options: GraphQLClientOptions): ApolloClient {
  const { url, region, accessToken } = options;

  // First header step: the bare token, no scheme word; no token, nothing sent.
  const tokenLink = new ApolloLink((operation, forward) => {
    const token = accessToken();
    if (!token) {
      return new Observable((observer) => observer.error(new NotSignedInError(operation.operationName ?? '')));
    }
    operation.setContext(({ headers = {} }: { headers?: Record<string, string> }) => ({
      headers: { ...headers, Authorization: token }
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
    fetch: timedFetch('GraphQL', options.timeoutMs ?? DEFAULT_REQUEST_TIMEOUT_MS, options.fetch)
  });

  // Subscriptions go to the realtime link; everything else to the HTTP link.
  const terminal = createSubscriptionHandshakeLink({ url, region, auth }, httpLink);

  return new ApolloClient({
    link: ApolloLink.from([
      ...(options.renewSession ? [replayAfterRenewal(options.renewSession, options.session ?? (() => undefined))] : []),
      tokenLink,
      authLink as unknown as ApolloLink,
      terminal as unknown as ApolloLink
    ]),
    cache: new InMemoryCache()
  });
}
