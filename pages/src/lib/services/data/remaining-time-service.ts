// The seconds left in an exam's schedule; always asked of the API, never cached.
import type { ApolloClient } from '@apollo/client';
import { GET_TIEMPO_RESTANTE } from '$lib/services/graphql/documents';
import { GraphQLClient } from '$lib/services/graphql/graphql-client';

export class RemainingTimeService {
  private static single: RemainingTimeService | undefined;

  constructor(private readonly client: ApolloClient) {}

  static get instance(): RemainingTimeService {
    RemainingTimeService.single ??= new RemainingTimeService(GraphQLClient.getInstance().client);
    return RemainingTimeService.single;
  }

  async getTiempoRestante(idHorario: string | null | undefined): Promise<number> {
    if (!idHorario) throw new Error('idHorario is required');
    const result = await this.client.query({
      query: GET_TIEMPO_RESTANTE,
      variables: { idHorario },
      fetchPolicy: 'no-cache'
    });
    return (result.data as { spTiempoRestante: number }).spTiempoRestante;
  }
}
