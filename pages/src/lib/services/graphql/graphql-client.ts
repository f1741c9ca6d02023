// The one GraphQL client of the page context, shared by every service that
// talks to the API. Each operation carries the access token that the sign-in
// service holds when it is issued; when the API refuses it (401) the sign-in
// service renews the session once and the request is sent again, unless the
// session it was issued in has ended by then.
import type { ApolloClient } from '@apollo/client';
import { settings } from '$lib/config/settings';
import { AuthService } from '$lib/services/auth/auth-service';
import { createApolloClient } from './client';

export class GraphQLClient {
  private static instance: GraphQLClient | undefined;

  readonly client: ApolloClient;

  private constructor() {
    this.client = createApolloClient({
      url: settings.appsyncEndpoint,
      region: settings.region,
      accessToken: () => AuthService.getInstance().userData?.accessToken ?? '',
      timeoutMs: settings.requestTimeoutMs,
      session: () => AuthService.getInstance().session,
      renewSession: (session) => AuthService.getInstance().renewSession(session)
    });
  }

  static getInstance(): GraphQLClient {
    GraphQLClient.instance ??= new GraphQLClient();
    return GraphQLClient.instance;
  }
}
