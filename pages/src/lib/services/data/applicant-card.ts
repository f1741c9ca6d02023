// The page frame's user card: the applicant record of the signed-in user.
import type { ApplicantCard } from '$lib/shell/session';
import { ApplicationService } from './application-service';
import type { Aplicante } from './types';

export function applicantCardFrom(record: Aplicante): ApplicantCard {
  const person = record.personaAplicante;
  return {
    nombre: person?.nombre ?? null,
    primerApellido: person?.primerApellido ?? null,
    segundoApellido: person?.segundoApellido ?? null,
    cognitoSub: record.cognitoSub,
    login: record.login,
    correo: person?.correo ?? null
  };
}

export async function loadApplicantCard(userId: string): Promise<ApplicantCard> {
  return applicantCardFrom(await ApplicationService.getInstance().aplicanteBySub(userId));
}
