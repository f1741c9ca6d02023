// The navigation state of one applicant exam: its sections and questions, the
// current question, the answer being edited and the answers saved so far.
// Every save is followed by a reload of the structure, so the question map
// shows the states the server holds; only the newest load may apply its reply.
import { parseQuestionDetail, questionFromPregunta } from './parse';
import type { ExamEngineDeps } from './ports';
import {
  emptyAnswer,
  type ExamAnswer,
  type ExamQuestion,
  type ExamStructure,
  type ExamStructureQuestion,
  type ExamStructureSection,
  type RespuestaAplicante,
  type SavedAnswerRecord
} from './types';

/** The state sent with a save: "2" (seen) for an answer without entries, else "3" (answered). */
export function saveStateOf(answer: ExamAnswer | null | undefined): '2' | '3' {
  return answerLength(answer) > 0 ? '3' : '2';
}

export function answerLength(answer: ExamAnswer | null | undefined): number {
  return Array.isArray(answer?.respuestas) ? answer.respuestas.length : 0;
}

/** A saved `detalle` as an answer record; anything that is not an answer object gives the empty answer. */
export function answerFromDetail(idPregunta: string, detalle: string | null | undefined): ExamAnswer {
  let parsed: unknown;
  try {
    parsed = JSON.parse(detalle as string);
  } catch (error) {
    console.warn(`Failed to parse answer for question ${idPregunta}:`, error);
    return emptyAnswer();
  }
  if (typeof parsed !== 'object' || parsed === null || Array.isArray(parsed)) {
    console.warn(`Failed to parse answer for question ${idPregunta}:`, new Error('not an answer object'));
    return emptyAnswer();
  }
  const record = parsed as ExamAnswer;
  return Array.isArray(record.respuestas) ? record : { ...record, respuestas: [] };
}

export class ExamNavigationState {
  idAplicanteExamen = $state('');
  idAplicacion = $state('');
  showPreviousButton = $state(false);
  showNextButton = $state(false);
  useNavigationMap = $state(false);
  currentSection = $state.raw<ExamStructureSection | null>(null);
  currentQuestion = $state.raw<ExamStructureQuestion | null>(null);

  #structure = $state.raw<ExamStructure | null>(null);
  #answer = $state.raw<ExamAnswer>(emptyAnswer());
  #answers = new Map<string, ExamAnswer>();
  #loadCounter = 0;
  readonly #deps: ExamEngineDeps;

  constructor(deps: ExamEngineDeps) {
    this.#deps = deps;
  }

  /** The answer being edited for the current question; writing it saves nothing. */
  get answer(): ExamAnswer {
    return this.#answer;
  }
  set answer(value: ExamAnswer) {
    this.#answer = value;
  }

  get sections(): ExamStructureSection[] {
    return this.#structure?.secciones ?? [];
  }

  get currentSectionQuestions(): ExamStructureQuestion[] {
    return this.currentSection?.reactivos ?? [];
  }

  get currentQuestionIndex(): number {
    const current = this.currentQuestion;
    if (!current) return -1;
    return this.currentSectionQuestions.findIndex((q) => q.idReactivo === current.idReactivo);
  }

  get currentSectionIndex(): number {
    const current = this.currentSection;
    if (!current) return -1;
    return this.sections.findIndex((s) => s.id === current.id);
  }

  get isFirstQuestion(): boolean {
    return this.currentSectionIndex === 0 && this.currentQuestionIndex === 0;
  }

  get isLastQuestion(): boolean {
    return (
      this.currentSectionIndex === this.sections.length - 1 &&
      this.currentQuestionIndex === this.currentSectionQuestions.length - 1
    );
  }

  setIds(ids: { idAplicanteExamen: string; idAplicacion: string }): void {
    this.idAplicanteExamen = ids.idAplicanteExamen;
    this.idAplicacion = ids.idAplicacion;
  }

  /** Loads the structure and the saved answers together; a reply overtaken by a newer load is dropped. */
  async loadNavigationConfig(): Promise<void> {
    const ticket = ++this.#loadCounter;
    const id = this.idAplicanteExamen;
    let structure: ExamStructure | null | undefined;
    let saved: SavedAnswerRecord[] | null | undefined;
    try {
      [structure, saved] = await Promise.all([
        this.#deps.data.getPreguntasExamen(id),
        this.#deps.data.getRespuestasCompletadas(id)
      ]);
    } catch (error) {
      console.error('Error loading exam navigation config:', error);
      throw error;
    }
    if (ticket !== this.#loadCounter) return;

    const navigation = structure?.navegacion;
    this.showPreviousButton = navigation?.showBackButton ?? true;
    this.showNextButton = navigation?.showNextButton ?? true;
    this.useNavigationMap = navigation?.useNavigationMap ?? true;
    const answers = new Map<string, ExamAnswer>();
    for (const record of saved ?? []) answers.set(record.idPregunta, answerFromDetail(record.idPregunta, record.detalle));
    this.#answers = answers;
    this.#structure = structure ?? null;
  }

  /** Saves the answer of the question being left (unless `skipSave`), then makes the given question current. */
  moveToQuestion(sectionIndex: number, questionIndex: number, skipSave = false): void {
    const sections = this.sections;
    if (!Number.isInteger(sectionIndex) || sectionIndex < 0 || sectionIndex >= sections.length) {
      console.error('Invalid section index:', sectionIndex);
      return;
    }
    const section = sections[sectionIndex];
    const questions = section.reactivos ?? [];
    if (!Number.isInteger(questionIndex) || questionIndex < 0 || questionIndex >= questions.length) {
      console.error('Invalid question index:', questionIndex);
      return;
    }
    // The save's request is built before anything below changes, so it carries the answer being left.
    // It is not awaited: a failure surfaces as an unhandled rejection, which the page reports.
    if (!skipSave) void this.saveAnswers(this.currentQuestion?.idReactivo ?? '');

    const question = questions[questionIndex];
    this.currentSection = section;
    this.currentQuestion = question;
    this.resetCurrentQuestion(question.idReactivo);
    this.#deps.telemetry.trackExamQuestionNavigated({
      sectionIndex,
      questionIndex,
      sectionId: section.id,
      questionId: question.idReactivo
    });
  }

  goToNextQuestion(): void {
    if (this.isLastQuestion) return;
    const sectionIndex = this.currentSectionIndex;
    const questionIndex = this.currentQuestionIndex;
    if (questionIndex < this.currentSectionQuestions.length - 1) this.moveToQuestion(sectionIndex, questionIndex + 1);
    else if (sectionIndex < this.sections.length - 1) this.moveToQuestion(sectionIndex + 1, 0);
  }

  goToPreviousQuestion(): void {
    if (this.isFirstQuestion) return;
    const sectionIndex = this.currentSectionIndex;
    const questionIndex = this.currentQuestionIndex;
    if (questionIndex > 0) this.moveToQuestion(sectionIndex, questionIndex - 1);
    else if (sectionIndex > 0) {
      const previous = this.sections[sectionIndex - 1].reactivos ?? [];
      this.moveToQuestion(sectionIndex - 1, previous.length - 1);
    }
  }

  /** Saves the answer being edited under `questionId`, then reloads the structure (not awaited). */
  saveAnswers(questionId: string): Promise<void> {
    if (!questionId) {
      console.error('No question ID provided for saving answers.');
      return Promise.resolve();
    }
    if (!this.idAplicacion || !this.idAplicanteExamen) {
      console.error('Application ID or Exam ID is missing.');
      return Promise.resolve();
    }
    // Everything up to the send happens now, before the caller moves on.
    const stored = this.#answer;
    this.#answers.set(questionId, stored);
    const input: RespuestaAplicante = {
      idAplicacion: this.idAplicacion,
      idAplicanteExamen: this.idAplicanteExamen,
      idPregunta: questionId,
      respuesta: JSON.stringify(stored ?? emptyAnswer()),
      idEstado: saveStateOf(stored)
    };
    return this.#deps.data.saveExamAnswer(input).then(() => {
      const length = answerLength(stored);
      this.#deps.telemetry.trackExamAnswerRecorded({ questionId, answerLength: length, isAnswered: length > 0 });
      void this.loadNavigationConfig();
    });
  }

  /** Saves the current question's answer; nothing happens without a question or the exam ids. */
  async persistCurrentAnswer(): Promise<void> {
    const id = this.currentQuestion?.idReactivo ?? '';
    if (!id || !this.idAplicacion || !this.idAplicanteExamen) return;
    await this.saveAnswers(id);
  }

  resetCurrentQuestion(questionId: string): void {
    this.#answer = this.#answers.get(questionId) ?? emptyAnswer();
  }

  /** Loads a question's description, falling back to the older record when it describes no question. */
  async fetchQuestion(idReactivo: string): Promise<ExamQuestion> {
    const reactivo = await this.#deps.data.getReactivoById(idReactivo);
    const parsed = parseQuestionDetail(idReactivo, reactivo?.detalle);
    if (parsed) return parsed;
    const pregunta = await this.#deps.data.getPreguntaById(idReactivo);
    if (!pregunta) throw new Error(`No question record for ${idReactivo}`);
    return questionFromPregunta(pregunta);
  }
}
