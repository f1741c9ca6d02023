// The two event records of a running exam: a forbidden program found and a
// camera-analysis event.
import type { ApolloClient, DocumentNode } from '@apollo/client';
import { SAVE_EVENTO_IA, SAVE_EVENTO_OS } from '$lib/services/graphql/documents';
import { GraphQLClient } from '$lib/services/graphql/graphql-client';
import type { EventoIAInput, EventoOSInput } from './types';

export class EventLogger {
  private static instance: EventLogger | undefined;

  constructor(private readonly client: ApolloClient) {}

  static getInstance(): EventLogger {
    EventLogger.instance ??= new EventLogger(GraphQLClient.getInstance().client);
    return EventLogger.instance;
  }

  /** Sends `SaveEventoOS`; true when the answer carries data. */
  logProcess(input: EventoOSInput): Promise<boolean> {
    return this.send(SAVE_EVENTO_OS, input);
  }

  /** Sends `SaveEventoIA`; true when the answer carries data. */
  logAI(input: EventoIAInput): Promise<boolean> {
    return this.send(SAVE_EVENTO_IA, input);
  }

  private async send(mutation: DocumentNode, input: object): Promise<boolean> {
    const result = await this.client.mutate({ mutation, variables: { input } });
    return result.data !== undefined && result.data !== null;
  }
}
