// The pages' data access for applications, stages, documents, exams and
// answers, plus the device-check result kept in local storage and the
// once-per-device report of the identity id. Each operation sends one
// document (a few send two in a row) and hands back one field of the answer.
import type { ApolloClient, DocumentNode, OperationVariables } from '@apollo/client';
import { AuthService } from '$lib/services/auth/auth-service';
import * as docs from '$lib/services/graphql/documents';
import { GraphQLClient } from '$lib/services/graphql/graphql-client';
import {
  StageId,
  StorageKey,
  type Aplicacion,
  type AplicacionExamenes,
  type Aplicante,
  type ConfiguracionAplicacion,
  type EtapaAplicacion,
  type ExamStateChange,
  type Institucion,
  type Pregunta,
  type PreguntasExamen,
  type ReactivoDetalle,
  type Requerimiento,
  type RespuestaAplicanteInput,
  type RespuestaCompletada,
  type SystemStage
} from './types';

type FetchPolicy = 'cache-first' | 'network-only' | 'no-cache';

export interface ApplicationServiceDeps {
  client: ApolloClient;
  /** The signed-in user's sub, or the empty text. */
  userId: () => string;
  /** Local storage; absent when the page has none. */
  storage: () => Storage | undefined;
}

/** The signed-in user's sub, or the empty text when nobody is signed in. */
export function currentUserId(): string {
  return AuthService.getInstance().userData?.id ?? '';
}

const SYSTEM_STAGE_INSTRUCTIONS = 'Favor de seleccionar la cámara y micrófono que usará durante la aplicación';

export class ApplicationService {
  private static instance: ApplicationService | undefined;

  private completed = false;
  private videoId: string | undefined;
  private audioId: string | undefined;

  constructor(private readonly deps: ApplicationServiceDeps) {
    this.readDeviceCheck();
  }

  static getInstance(): ApplicationService {
    ApplicationService.instance ??= new ApplicationService({
      client: GraphQLClient.getInstance().client,
      userId: currentUserId,
      storage: () => (typeof localStorage === 'undefined' ? undefined : localStorage)
    });
    return ApplicationService.instance;
  }

  private async query<T>(query: DocumentNode, variables: OperationVariables, fetchPolicy: FetchPolicy): Promise<T> {
    const result = await this.deps.client.query({ query, variables, fetchPolicy });
    return result.data as T;
  }

  private async mutate<T>(mutation: DocumentNode, variables: OperationVariables): Promise<T> {
    const result = await this.deps.client.mutate({ mutation, variables });
    return (result.data ?? {}) as T;
  }

  private get sub(): string {
    return this.deps.userId() ?? '';
  }

  // Queries.

  async getAplicacionesByAplicante(sub: string): Promise<Aplicacion[]> {
    const data = await this.query<{ spAplicacionesByAplicanteSub: Aplicacion[] }>(
      docs.GET_APLICATIONS_BY_SUB,
      { id: sub },
      'cache-first'
    );
    return data.spAplicacionesByAplicanteSub;
  }

  /**
   * The attempt's state as each side of the back end holds it: the exam
   * structure's (`tgPreguntas`) and the exam list's (`spAplicacionesByAplicanteSub`);
   * null where that side does not show it.
   */
  async getAttemptStates(idAplicanteExamen: string): Promise<{ tg: string | null; sp: string | null }> {
    await this.getAplicanteId();
    const [structure, apps] = await Promise.all([
      this.query<{ tgPreguntas: PreguntasExamen | null }>(docs.MY_QUERY, { idAplicanteExamen }, 'no-cache'),
      this.query<{ spAplicacionesByAplicanteSub: AplicacionExamenes[] | null }>(
        docs.GET_APPLICATION_EXAMS,
        { id: this.sub },
        'network-only'
      )
    ]);
    const listed = (apps.spAplicacionesByAplicanteSub ?? [])
      .flatMap((app) => app.examenes ?? [])
      .find((exam) => exam.id === idAplicanteExamen);
    const text = (value: unknown) => (value === null || value === undefined ? null : String(value));
    return { tg: text(structure.tgPreguntas?.idEstado), sp: text(listed?.idEstado) };
  }

  /** The user's application `idAplicacion` with its exams, or undefined when it is not theirs. */
  async getExamenesByAppId(idAplicacion: string): Promise<AplicacionExamenes | undefined> {
    await this.getAplicanteId();
    const data = await this.query<{ spAplicacionesByAplicanteSub: AplicacionExamenes[] | null }>(
      docs.GET_APPLICATION_EXAMS,
      { id: this.sub },
      'network-only'
    );
    return (data.spAplicacionesByAplicanteSub ?? []).find((app) => app.id === idAplicacion);
  }

  async getApplicationById(id: string): Promise<Aplicacion> {
    const data = await this.query<{ spAplicacion: Aplicacion }>(docs.GET_APPLICATION, { id }, 'cache-first');
    const app = data.spAplicacion;
    return { ...app, institucion: { ...app.institucion } };
  }

  async getNombreAplicacion(id: string): Promise<string> {
    const data = await this.query<{ spAplicacion: { nombre: string } }>(docs.GET_APPLICATION_NAME, { id }, 'cache-first');
    return data.spAplicacion.nombre;
  }

  async getInstitucionById(id: string): Promise<Institucion> {
    const data = await this.query<{ spInstitucion: Institucion }>(docs.GET_INSTITUCION, { id }, 'network-only');
    return data.spInstitucion;
  }

  /** The exam's entry configuration; `fresh` asks the back end again instead of the cache. */
  async getConfigExamen(id: string, fresh = false): Promise<ConfiguracionAplicacion> {
    const data = await this.query<{ spConfiguracionAplicacion: ConfiguracionAplicacion }>(
      docs.GET_CONFIG_EXAMEN,
      { id },
      fresh ? 'network-only' : 'cache-first'
    );
    return data.spConfiguracionAplicacion;
  }

  async getPreguntasExamen(idAplicanteExamen: string): Promise<PreguntasExamen> {
    const data = await this.query<{ tgPreguntas: PreguntasExamen }>(docs.MY_QUERY, { idAplicanteExamen }, 'no-cache');
    return data.tgPreguntas;
  }

  async getPreguntaById(id: string): Promise<Pregunta> {
    const data = await this.query<{ tgPregunta: Pregunta }>(docs.GET_PREGUNTA, { id }, 'no-cache');
    return data.tgPregunta;
  }

  async getReactivoById(id: string): Promise<ReactivoDetalle> {
    const data = await this.query<{ tgReactivo: ReactivoDetalle }>(docs.GET_REACTIVO, { id }, 'no-cache');
    return data.tgReactivo;
  }

  async getRespuestasCompletadas(idAplicanteExamen: string): Promise<RespuestaCompletada[]> {
    const data = await this.query<{ tgRespuestasCompletadasByAplicanteExamen: RespuestaCompletada[] }>(
      docs.GET_RESPUESTAS_COMPLETADAS,
      { idAplicanteExamen },
      'no-cache'
    );
    return data.tgRespuestasCompletadasByAplicanteExamen;
  }

  async getReqByEtapa(idAplicacion: string | number, idEtapa: string | number): Promise<Requerimiento[]> {
    const data = await this.query<{ spRequerimientos: Requerimiento[] }>(
      docs.GET_REQUERIMIENTO_BY_ETAPA,
      { idAplicacion: String(idAplicacion), idEtapa: String(idEtapa) },
      'cache-first'
    );
    return data.spRequerimientos;
  }

  /** The signed-in user's applicant id. */
  async getAplicanteId(): Promise<string> {
    const data = await this.query<{ spAplicanteBySub: { id: string } }>(
      docs.GET_APLICANTE_ID,
      { id: this.sub },
      'cache-first'
    );
    return data.spAplicanteBySub.id;
  }

  async getEtapas(): Promise<EtapaAplicacion[]> {
    const idAplicante = await this.getAplicanteId();
    const data = await this.query<{ spEtapasAplicacion: EtapaAplicacion[] }>(
      docs.GET_ETAPAS_APLICACIONES,
      { idAplicante },
      'network-only'
    );
    return data.spEtapasAplicacion;
  }

  async aplicanteBySub(sub: string): Promise<Aplicante> {
    const data = await this.query<{ spAplicanteBySub: Aplicante }>(docs.GET_APLICANTE_BY_SUB, { id: sub }, 'cache-first');
    return data.spAplicanteBySub;
  }

  async getSystemStage(): Promise<SystemStage> {
    return { blacklist: [], blockedShortcuts: [], idStage: StageId.CONFIG_SYSTEM, instructions: SYSTEM_STAGE_INSTRUCTIONS };
  }

  // Mutations.

  /**
   * Reports a document as delivered. Settles once the mutation has been sent;
   * a failure of the mutation itself is left to the unhandled-rejection report.
   */
  async markReqCompleted(idRequerimiento: string): Promise<void> {
    const idAplicante = await this.getAplicanteId();
    void this.deps.client.mutate({
      mutation: docs.MARK_REQ_COMPLETED,
      variables: { input: { idAplicante, idRequerimiento } }
    });
  }

  async saveConexion(idAplicanteExamen: string): Promise<string> {
    const data = await this.mutate<{ spSaveConexion?: string | null }>(docs.SAVE_CONEXION, { idAplicanteExamen });
    return data.spSaveConexion ?? '';
  }

  async saveIdentityId(cognitoSub: string, identityId: string): Promise<boolean> {
    const data = await this.mutate<{ spSaveIdentityId?: boolean | null }>(docs.SAVE_IDENTITY_ID, { cognitoSub, identityId });
    return data.spSaveIdentityId ?? false;
  }

  /** Tells the API the user's identity id, once per user and device. */
  async saveIdentityIdOncePerDevice(identityId: string): Promise<boolean> {
    const sub = this.sub;
    if (!sub || !identityId) return false;
    const key = `${StorageKey.identityIdSaved}:${sub}`;
    if (this.readStorage(key) === identityId) return true;
    const saved = await this.saveIdentityId(sub, identityId);
    if (saved) this.writeStorage(key, identityId);
    return saved;
  }

  async saveActiveSession(cognitoSub: string): Promise<boolean> {
    const data = await this.mutate<{ spSaveActiveSession?: boolean | null }>(docs.SAVE_ACTIVE_SESSION, { cognitoSub });
    return data.spSaveActiveSession ?? false;
  }

  async saveExamAnswer(input: RespuestaAplicanteInput): Promise<boolean> {
    const data = await this.mutate<{ tgSaveRespuesta?: boolean | null }>(docs.SAVE_RESPUESTA, { input });
    return data.tgSaveRespuesta ?? false;
  }

  async updateTgEstadoAplicanteExamen({ idAplicanteExamen, idEstado }: ExamStateChange): Promise<boolean> {
    const data = await this.mutate<{ tgChangeEstadoAplicanteExamen?: boolean | null }>(
      docs.TG_CHANGE_ESTADO_APLICANTE_EXAMEN,
      { input: { id: idAplicanteExamen, idEstado } }
    );
    return data.tgChangeEstadoAplicanteExamen ?? false;
  }

  async updateSpChangeEstadoAplicanteExamen({ idAplicanteExamen, idEstado }: ExamStateChange): Promise<boolean> {
    const data = await this.mutate<{ spChangeEstadoAplicanteExamen?: boolean | null }>(
      docs.SP_CHANGE_ESTADO_APLICANTE_EXAMEN,
      { input: { idAplicanteExamen, idEstado } }
    );
    return data.spChangeEstadoAplicanteExamen ?? false;
  }

  // Device-check result.

  get systemConfigCompleted(): boolean {
    return this.completed;
  }

  get appVideoId(): string | undefined {
    return this.videoId;
  }

  get appAudioId(): string | undefined {
    return this.audioId;
  }

  markSystemConfigCompleted(videoId: string, audioId: string): void {
    this.videoId = videoId;
    this.audioId = audioId;
    this.completed = true;
    this.writeStorage(StorageKey.systemConfigSettings, JSON.stringify({ videoId, audioId }));
  }

  markSystemConfigUncompleted(): void {
    this.videoId = undefined;
    this.audioId = undefined;
    this.completed = false;
    try {
      this.deps.storage()?.removeItem(StorageKey.systemConfigSettings);
    } catch {
      // Storage unavailable: the in-memory result is what counts.
    }
  }

  private readDeviceCheck(): void {
    const text = this.readStorage(StorageKey.systemConfigSettings);
    if (text === null) return;
    let value: unknown;
    try {
      value = JSON.parse(text);
    } catch {
      return;
    }
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return;
    const { videoId, audioId } = value as { videoId?: unknown; audioId?: unknown };
    this.videoId = typeof videoId === 'string' ? videoId : undefined;
    this.audioId = typeof audioId === 'string' ? audioId : undefined;
    this.completed = true;
  }

  private readStorage(key: string): string | null {
    try {
      return this.deps.storage()?.getItem(key) ?? null;
    } catch {
      return null;
    }
  }

  private writeStorage(key: string, value: string): void {
    try {
      this.deps.storage()?.setItem(key, value);
    } catch {
      // Storage unavailable: nothing is kept across runs.
    }
  }
}
