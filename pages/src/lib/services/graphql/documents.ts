// The pages' GraphQL documents, exactly as the API receives them (the client
// adds `__typename` to every selection set below the top level).
import { gql } from '@apollo/client';

// Queries.
export const GET_APLICATIONS_BY_SUB = gql`
  query GetAplicationsBySub($id: ID!) {
    spAplicacionesByAplicanteSub(id: $id) { activa estado fechaFin fechaInicio id institucion { id nombre color } nombre }
  }
`;

/** Exam-list form: every application of the user with its exams. */
export const GET_APPLICATION_EXAMS = gql`
  query GetApplication($id: ID!) {
    spAplicacionesByAplicanteSub(id: $id) {
      id
      nombre
      examenes {
        id
        idEstado
        configuracionExamen {
          id
          idExamen
          nombre
          horario { id idAplicacion fechaInicio fechaFin }
          espacioVirtual { id nombre }
        }
        configuracionIngreso { id }
      }
    }
  }
`;

/** Application form. */
export const GET_APPLICATION = gql`
  query GetApplication($id: ID!) {
    spAplicacion(id: $id) { activa estado fechaFin fechaInicio id institucion { id nombre color } nombre }
  }
`;

/** Name form. */
export const GET_APPLICATION_NAME = gql`
  query GetApplication($id: ID!) {
    spAplicacion(id: $id) { nombre }
  }
`;

export const GET_INSTITUCION = gql`
  query GetInstitucion($id: ID!) {
    spInstitucion(id: $id) { id nombre color config }
  }
`;

export const GET_CONFIG_EXAMEN = gql`
  query GetConfigExamen($id: ID!) {
    spConfiguracionAplicacion(id: $id) {
      programas { programasBloqueados bloqueoProgramas }
      shortcuts { shortcutsBloqueados bloqueoShortcuts }
      ia { motorIA version }
      camara { grabar }
      escritorio { grabar }
    }
  }
`;

export const GET_TIEMPO_RESTANTE = gql`
  query GetTiempoRestante($idHorario: ID!) {
    spTiempoRestante(idHorario: $idHorario)
  }
`;

export const MY_QUERY = gql`
  query MyQuery($idAplicanteExamen: ID!) {
    tgPreguntas(idAplicanteExamen: $idAplicanteExamen) {
      idEstado
      navegacion { id showBackButton showNextButton }
      secciones { id nombre posicion reactivos { idEstado idReactivo posicion } }
    }
  }
`;

export const GET_RESPUESTAS_COMPLETADAS = gql`
  query GetRespuestasCompletadas($idAplicanteExamen: ID!) {
    tgRespuestasCompletadasByAplicanteExamen(idAplicanteExamen: $idAplicanteExamen) {
      id idAplicanteExamen idAplicacion idPregunta idEstado detalle
    }
  }
`;

export const GET_REACTIVO = gql`
  query GetReactivo($id: ID!) {
    tgReactivo(id: $id) { id detalle }
  }
`;

export const GET_PREGUNTA = gql`
  query GetPregunta($id: ID!) {
    tgPregunta(id: $id) { id cuerpo preguntaAncla { id cuerpo } masDeUnaRespuesta respuestas { id cuerpo } }
  }
`;

export const GET_REQUERIMIENTO_BY_ETAPA = gql`
  query GetRequerimientoByEtapa($idAplicacion: ID!, $idEtapa: ID!) {
    spRequerimientos(idAplicacion: $idAplicacion, idEtapa: $idEtapa) { id nombre activa instruccion descripcion detalle }
  }
`;

/** Short form: only the applicant id. */
export const GET_APLICANTE_ID = gql`
  query GetAplicanteBySub($id: ID!) {
    spAplicanteBySub(id: $id) { id }
  }
`;

/** Full form: the applicant and their person record. */
export const GET_APLICANTE_BY_SUB = gql`
  query GetAplicanteBySub($id: ID!) {
    spAplicanteBySub(id: $id) {
      id
      idAplicacion
      idPersonaAplicante
      cognitoSub
      login
      idEstado
      personaAplicante { id nombre primerApellido segundoApellido correo curp }
    }
  }
`;

export const GET_ETAPAS_APLICACIONES = gql`
  query GetEtapasAplicaciones($idAplicante: ID!) {
    spEtapasAplicacion(idAplicante: $idAplicante) { id nombre descripcion completada activa }
  }
`;

// Mutations.
export const MARK_REQ_COMPLETED = gql`
  mutation MarkReqCompleted($input: CompletarRequerimiento!) {
    spCompletarRequerimiento(input: $input)
  }
`;

export const SAVE_CONEXION = gql`
  mutation SaveConexion($idAplicanteExamen: ID!) {
    spSaveConexion(idAplicanteExamen: $idAplicanteExamen)
  }
`;

export const SAVE_IDENTITY_ID = gql`
  mutation SaveIdentityId($cognitoSub: ID!, $identityId: String!) {
    spSaveIdentityId(cognitoSub: $cognitoSub, identityId: $identityId)
  }
`;

export const SAVE_ACTIVE_SESSION = gql`
  mutation SaveActiveSession($cognitoSub: ID!) {
    spSaveActiveSession(cognitoSub: $cognitoSub)
  }
`;

export const SAVE_RESPUESTA = gql`
  mutation SaveRespuesta($input: RespuestaAplicante!) {
    tgSaveRespuesta(input: $input)
  }
`;

export const TG_CHANGE_ESTADO_APLICANTE_EXAMEN = gql`
  mutation TgChangeEstadoAplicanteExamen($input: TGChangeEstadoAplicanteExamen) {
    tgChangeEstadoAplicanteExamen(input: $input)
  }
`;

export const SP_CHANGE_ESTADO_APLICANTE_EXAMEN = gql`
  mutation SpChangeEstadoAplicanteExamen($input: ChangeEstadoAplicanteExamen!) {
    spChangeEstadoAplicanteExamen(input: $input)
  }
`;

export const SAVE_EVENTO_OS = gql`
  mutation SaveEventoOS($input: EventoOS!) {
    saveEventoOS(input: $input)
  }
`;

export const SAVE_EVENTO_IA = gql`
  mutation SaveEventoIA($input: EventoIA!) {
    saveEventoIA(input: $input)
  }
`;

// The realtime remote-action subscription.
export const ACCIONES_CLIENTE_SUB = gql`
  subscription AccionesClienteSub($cognitoSub: ID!) {
    onAccionCliente(cognitoSub: $cognitoSub) { data }
  }
`;
