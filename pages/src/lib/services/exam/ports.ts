// What the exam engine needs from the outside: the five back-end operations of
// the data services (named as they are there) and the two analytics events.
import type { PendingAnswers } from './pending-answers';
import type {
  ExamStructure,
  PreguntaRecord,
  ReactivoRecord,
  RespuestaAplicante,
  SavedAnswerRecord
} from './types';

export interface ExamDataPort {
  /** `MyQuery`: the exam structure (`tgPreguntas`). */
  getPreguntasExamen(idAplicanteExamen: string): Promise<ExamStructure | null | undefined>;
  /** `GetRespuestasCompletadas`: the saved answers. */
  getRespuestasCompletadas(idAplicanteExamen: string): Promise<SavedAnswerRecord[] | null | undefined>;
  /** `GetReactivo`: the question description (`tgReactivo`). */
  getReactivoById(id: string): Promise<ReactivoRecord | null | undefined>;
  /** `GetPregunta`: the older question record (`tgPregunta`). */
  getPreguntaById(id: string): Promise<PreguntaRecord | null | undefined>;
  /** `SaveRespuesta`; only the reply `true` stores the answer. */
  saveExamAnswer(input: RespuestaAplicante): Promise<unknown>;
}

export interface ExamTelemetryPort {
  trackExamQuestionNavigated(properties: {
    sectionIndex: number;
    questionIndex: number;
    sectionId: string;
    questionId: string;
  }): void;
  trackExamAnswerRecorded(properties: { questionId: string; answerLength: number; isAnswered: boolean }): void;
}

export interface ExamEngineDeps {
  data: ExamDataPort;
  telemetry: ExamTelemetryPort;
  /** Where unconfirmed answers are kept across leaving the page; none keeps them in memory only. */
  pending?: PendingAnswers;
  /**
   * The signed-in applicant's stable id: the page's answers are kept under the
   * applicant signed in when it opened, and sent only while that one still is.
   */
  owner?: () => string;
  /** A clock that never jumps (milliseconds); `performance.now` when not given. */
  now?: () => number;
  /** How long a request whose outcome is unknown may still reach the back end. */
  unknownWaitMs?: number;
  /** The requests' time limit (ms): how long a save, or a read-back, may take. */
  requestTimeoutMs?: number;
  /**
   * Called when the page is left with answers of the attempt still unconfirmed
   * or in doubt (they are kept): resolves them in the background while that
   * applicant stays signed in.
   */
  afterLeaving?: (owner: string, idAplicanteExamen: string) => void;
}
