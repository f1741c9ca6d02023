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
  /** `SaveRespuesta`; the reply is not read. */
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
}
