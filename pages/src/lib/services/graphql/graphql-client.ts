// The one GraphQL client of the page context, shared by every service that
// talks to the API. Each operation carries the access token that the sign-in
// service holds when it is issued; when the API refuses it (401) the sign-in
// service renews the session once and the request is sent again.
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
      renewSession: () => AuthService.getInstance().renewSession()
    });
  }

  static getInstance(): GraphQLClient {
    GraphQLClient.instance ??= new GraphQLClient();
    return GraphQLClient.instance;
  }
}
