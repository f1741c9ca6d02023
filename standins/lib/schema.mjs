// The GraphQL schema of the API as the pages use it.
import { buildSchema } from 'graphql';

export const SDL = /* GraphQL */ `
type Query {
  spAplicacionesByAplicanteSub(id: ID!): [Aplicacion]
  spAplicacion(id: ID!): Aplicacion
  spInstitucion(id: ID!): Institucion
  spConfiguracionAplicacion(id: ID!): ConfiguracionAplicacion
  spTiempoRestante(idHorario: ID!): Int
  tgPreguntas(idAplicanteExamen: ID!): EstructuraExamen
  tgRespuestasCompletadasByAplicanteExamen(idAplicanteExamen: ID!): [RespuestaCompletada]
  tgReactivo(id: ID!): Reactivo
  tgPregunta(id: ID!): Pregunta
  spRequerimientos(idAplicacion: ID!, idEtapa: ID!): [Requerimiento]
  spAplicanteBySub(id: ID!): Aplicante
  spEtapasAplicacion(idAplicante: ID!): [EtapaAplicacion]
}

type Mutation {
  spCompletarRequerimiento(input: CompletarRequerimiento!): Boolean
  spSaveConexion(idAplicanteExamen: ID!): String
  spSaveIdentityId(cognitoSub: ID!, identityId: String!): Boolean
  spSaveActiveSession(cognitoSub: ID!): Boolean
  tgSaveRespuesta(input: RespuestaAplicante!): Boolean
  tgChangeEstadoAplicanteExamen(input: TGChangeEstadoAplicanteExamen): Boolean
  spChangeEstadoAplicanteExamen(input: ChangeEstadoAplicanteExamen!): Boolean
  saveEventoOS(input: EventoOS!): Boolean
  saveEventoIA(input: EventoIA!): Boolean
}

type Subscription {
  onAccionCliente(cognitoSub: ID!): AccionCliente
}

type AccionCliente { cognitoSub: ID, data: String }

type Institucion { id: ID! nombre: String color: String config: String }

type Aplicacion {
  id: ID!
  nombre: String
  activa: Boolean
  estado: String
  fechaInicio: String
  fechaFin: String
  institucion: Institucion
  examenes: [AplicanteExamen]
}

type AplicanteExamen {
  id: ID!
  idEstado: String
  configuracionExamen: ConfiguracionExamen
  configuracionIngreso: ConfiguracionIngreso
}

type ConfiguracionExamen {
  id: ID!
  idExamen: ID
  nombre: String
  horario: Horario
  espacioVirtual: EspacioVirtual
}

type Horario { id: ID! idAplicacion: ID fechaInicio: String fechaFin: String }
type EspacioVirtual { id: ID! nombre: String }
type ConfiguracionIngreso { id: ID! }

type ConfiguracionAplicacion {
  programas: ConfigProgramas
  shortcuts: ConfigShortcuts
  ia: ConfigIA
  camara: ConfigGrabacion
  escritorio: ConfigGrabacion
}
type ConfigProgramas { programasBloqueados: [String] bloqueoProgramas: Boolean }
type ConfigShortcuts { shortcutsBloqueados: [String] bloqueoShortcuts: Boolean }
type ConfigIA { motorIA: String version: String }
type ConfigGrabacion { grabar: Boolean }

type EstructuraExamen { idEstado: Int navegacion: Navegacion secciones: [Seccion] }
type Navegacion { id: ID showBackButton: Boolean showNextButton: Boolean useNavigationMap: Boolean }
type Seccion { id: ID! nombre: String posicion: Int reactivos: [ReactivoEstado] }
type ReactivoEstado { idEstado: Int idReactivo: ID! posicion: Int }

type RespuestaCompletada {
  id: ID!
  idAplicanteExamen: ID
  idAplicacion: ID
  idPregunta: ID
  idEstado: String
  detalle: String
}

type Reactivo { id: ID! detalle: String }

type Pregunta {
  id: ID!
  cuerpo: String
  preguntaAncla: PreguntaAncla
  masDeUnaRespuesta: Boolean
  respuestas: [OpcionPregunta]
}
type PreguntaAncla { id: ID cuerpo: String }
type OpcionPregunta { id: ID cuerpo: String }

type Requerimiento {
  id: ID!
  nombre: String
  activa: Boolean
  instruccion: String
  descripcion: String
  detalle: String
}

type Aplicante {
  id: ID!
  idAplicacion: ID
  idPersonaAplicante: ID
  cognitoSub: ID
  login: String
  idEstado: String
  personaAplicante: PersonaAplicante
}
type PersonaAplicante {
  id: ID!
  nombre: String
  primerApellido: String
  segundoApellido: String
  correo: String
  curp: String
}

type EtapaAplicacion { id: ID! nombre: String descripcion: String completada: Boolean activa: Boolean }

input CompletarRequerimiento { idAplicante: ID! idRequerimiento: ID! }

input RespuestaAplicante {
  idAplicacion: ID!
  idAplicanteExamen: ID!
  idPregunta: ID!
  respuesta: String!
  idEstado: ID!
}

input TGChangeEstadoAplicanteExamen { id: ID! idEstado: ID! }
input ChangeEstadoAplicanteExamen { idAplicanteExamen: ID! idEstado: ID! }

input EventoOS {
  cognitoSub: ID!
  idAplicacion: ID
  idAplicanteExamen: ID
  idExamen: String
  idInstitucion: ID
  programaDetectado: String
  tipoEvento: String!
}

input DetallesIA { laptop: Int person: Int remote: Int tv: Int cellPhone: Int }

input EventoIA {
  cognitoSub: ID!
  idAplicacion: ID
  idAplicanteExamen: ID
  idExamen: String
  idInstitucion: ID
  detalles: DetallesIA
  duracion: Int
  tipoEvento: String
  frameKey: String
  chunkKeys: String
  latenciaInvokeMsec: Float
  latenciaSpawnMsec: Float
  latenciaInferenciaMsec: Float
  latenciaTotalMsec: Float
  fpsPromedio: Float
  confianzaPromedio: Float
  numDetecciones: Int
  deteccionesPorClase: String
}
`;

export const schema = buildSchema(SDL);
