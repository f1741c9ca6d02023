// Records and enumerations of the data services. Every GraphQL `ID` travels as
// a text, and every `idEstado` is a text holding a number.

export const StorageKey = {
  systemConfigSettings: 'systemConfigSettings',
  identityIdSaved: 'identityIdSaved'
} as const;

export const StageId = {
  CONFIG_SYSTEM: '2',
  UPLOAD_DOCS: '1'
} as const;

export const DocumentStatus = {
  pending: 0,
  uploaded: 1
} as const;

export const ApplicantExamState = {
  REGISTRADO: 1,
  EN_EXAMEN: 2,
  BLOQUEADO: 3,
  FINALIZADO_POR_EL_APLICANTE: 4,
  FINALIZADO_POR_SISTEMA: 5
} as const;

export const OsEventType = {
  BlacklistedProcessDetected: 'BLACKLISTED_PROCESS_DETECTED'
} as const;

export interface Institucion {
  id: string;
  nombre: string;
  color?: string | null;
  config?: string | null;
}

export interface Aplicacion {
  activa?: boolean | null;
  estado?: string | null;
  fechaFin?: string | null;
  fechaInicio?: string | null;
  id: string;
  institucion: Institucion;
  nombre: string;
}

export interface Horario {
  id: string;
  idAplicacion?: string | null;
  fechaInicio?: string | null;
  fechaFin?: string | null;
}

/** The chosen exam's configuration as the exam list carries it. */
export interface ConfiguracionExamen {
  id: string;
  idExamen: string;
  nombre: string;
  horario?: Horario | null;
  espacioVirtual?: { id: string; nombre: string } | null;
}

export interface AplicanteExamen {
  id: string;
  idEstado: string;
  configuracionExamen?: ConfiguracionExamen | null;
  configuracionIngreso?: { id: string } | null;
}

export interface AplicacionExamenes {
  id: string;
  nombre: string;
  examenes: AplicanteExamen[];
}

/** The exam's entry configuration (`spConfiguracionAplicacion`). */
export interface ConfiguracionAplicacion {
  programas?: { programasBloqueados?: string[] | null; bloqueoProgramas?: boolean | null } | null;
  shortcuts?: { shortcutsBloqueados?: string[] | null; bloqueoShortcuts?: boolean | null } | null;
  ia?: { motorIA?: string | null; version?: string | null } | null;
  camara?: { grabar?: boolean | null } | null;
  escritorio?: { grabar?: boolean | null } | null;
}

export interface Reactivo {
  idEstado: string;
  idReactivo: string;
  posicion: number;
}

export interface Seccion {
  id: string;
  nombre: string;
  posicion: number;
  reactivos: Reactivo[];
}

export interface PreguntasExamen {
  idEstado: string;
  navegacion?: { id: string; showBackButton: boolean; showNextButton: boolean } | null;
  secciones: Seccion[];
}

export interface Pregunta {
  id: string;
  cuerpo: string;
  preguntaAncla?: { id: string; cuerpo: string } | null;
  masDeUnaRespuesta?: boolean | null;
  respuestas?: { id: string; cuerpo: string }[] | null;
}

export interface ReactivoDetalle {
  id: string;
  detalle?: string | null;
}

export interface RespuestaCompletada {
  id: string;
  idAplicanteExamen: string;
  idAplicacion: string;
  idPregunta: string;
  idEstado: string;
  detalle?: string | null;
}

export interface Requerimiento {
  id: string;
  nombre: string;
  activa?: boolean | null;
  instruccion?: string | null;
  descripcion?: string | null;
  detalle?: string | null;
}

export interface EtapaAplicacion {
  id: string;
  nombre: string;
  descripcion?: string | null;
  completada?: boolean | null;
  activa?: boolean | null;
}

export interface PersonaAplicante {
  id: string;
  nombre?: string | null;
  primerApellido?: string | null;
  segundoApellido?: string | null;
  correo?: string | null;
  curp?: string | null;
}

export interface Aplicante {
  id: string;
  idAplicacion?: string | null;
  idPersonaAplicante?: string | null;
  cognitoSub: string;
  login: string;
  idEstado?: string | null;
  personaAplicante?: PersonaAplicante | null;
}

export interface SystemStage {
  blacklist: string[];
  blockedShortcuts: string[];
  idStage: string;
  instructions: string;
}

export interface RespuestaAplicanteInput {
  idAplicacion: string;
  idAplicanteExamen: string;
  idPregunta: string;
  respuesta: string;
  idEstado: string;
}

export interface ExamStateChange {
  idAplicanteExamen: string;
  idEstado: string;
}

export interface EventoOSInput {
  cognitoSub: string;
  idAplicacion: string;
  idAplicanteExamen: string;
  idExamen: string;
  idInstitucion: string;
  programaDetectado: string;
  tipoEvento: string;
}

export interface EventoIAInput {
  cognitoSub: string;
  idAplicacion: string;
  idAplicanteExamen: string;
  idExamen: string;
  idInstitucion: string;
  detalles: { laptop: number; person: number; remote: number; tv: number; cellPhone: number };
  duracion: number;
  tipoEvento: string;
  frameKey: string;
  chunkKeys: string;
  latenciaInvokeMsec: number | null;
  latenciaSpawnMsec: number | null;
  latenciaInferenciaMsec: number | null;
  latenciaTotalMsec: number | null;
  fpsPromedio: number | null;
  confianzaPromedio: number | null;
  numDetecciones: number;
  deteccionesPorClase: string;
}
