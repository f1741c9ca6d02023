// Records of the exam engine: the exam structure as the back end answers it,
// the answer record that travels as JSON text, and the parsed question kinds.

export const QuestionType = {
  multipleChoice: 'multiple_choice',
  openAnswer: 'open_answer',
  columnRelation: 'column_relation'
} as const;
export type QuestionTypeValue = (typeof QuestionType)[keyof typeof QuestionType];

/** Per-question state kept by the server; the engine sends only 2 and 3. */
export const QuestionState = {
  SIN_CONTESTAR: 1,
  VISTA: 2,
  CONTESTADA: 3
} as const;

/** One question entry of a section, as the structure query answers it. */
export interface ExamStructureQuestion {
  idEstado?: number | string | null;
  idReactivo: string;
  posicion?: number | null;
}

export interface ExamStructureSection {
  id: string;
  nombre?: string | null;
  posicion?: number | null;
  reactivos?: ExamStructureQuestion[] | null;
}

export interface ExamNavigationSettings {
  id?: string | null;
  showBackButton?: boolean | null;
  showNextButton?: boolean | null;
  useNavigationMap?: boolean | null;
}

export interface ExamStructure {
  idEstado?: number | string | null;
  navegacion?: ExamNavigationSettings | null;
  secciones?: ExamStructureSection[] | null;
}

/** One saved answer as the back end lists them; only `idPregunta` and `detalle` are read. */
export interface SavedAnswerRecord {
  id?: string | null;
  idAplicanteExamen?: string | null;
  idAplicacion?: string | null;
  idPregunta: string;
  idEstado?: string | number | null;
  detalle?: string | null;
}

export interface AnswerEntry {
  idRespuesta: string | number;
  idRespuestaSeleccionada: string | number;
}

/** The answer record; records loaded from the server may carry further keys, which are kept. */
export interface ExamAnswer {
  respuestas: AnswerEntry[];
  acierto: null;
  [key: string]: unknown;
}

export function emptyAnswer(): ExamAnswer {
  return { respuestas: [], acierto: null };
}

export interface QuestionOption {
  id: string;
  /** The value stored in answer entries: the option's id as received, or its position. */
  answerId: string | number;
  text: string;
}

export interface ColumnItem {
  id: string;
  text: string;
}

interface QuestionBase {
  id: string;
  anchor: string;
  body: string;
}

export interface MultipleChoiceQuestion extends QuestionBase {
  type: typeof QuestionType.multipleChoice;
  options: QuestionOption[];
  multiple: boolean;
}

export interface OpenAnswerQuestion extends QuestionBase {
  type: typeof QuestionType.openAnswer;
}

export interface ColumnRelationQuestion extends QuestionBase {
  type: typeof QuestionType.columnRelation;
  leftColumn: ColumnItem[];
  rightColumn: ColumnItem[];
}

export type ExamQuestion = MultipleChoiceQuestion | OpenAnswerQuestion | ColumnRelationQuestion;

/** The older question record (`tgPregunta`). */
export interface PreguntaRecord {
  id: string;
  cuerpo?: string | null;
  preguntaAncla?: { id?: string | null; cuerpo?: string | null } | null;
  masDeUnaRespuesta?: boolean | null;
  respuestas?: ({ id?: string | number | null; cuerpo?: string | null } | null)[] | null;
}

/** The question description record (`tgReactivo`). */
export interface ReactivoRecord {
  id?: string | null;
  detalle?: string | null;
}

/** The input of the answer-saving mutation, fields in wire order. */
export interface RespuestaAplicante {
  idAplicacion: string;
  idAplicanteExamen: string;
  idPregunta: string;
  respuesta: string;
  idEstado: '2' | '3';
}
