// The navigation state of one applicant exam: its sections and questions, the
// current question, the answer being edited and the answers saved so far.
// Every save is followed by a reload of the structure, so the question map
// shows the states the server holds; only the newest load may apply its reply.
// How answers reach the back end (saves, windows of doubt, read-back, the
// settle before the end) is the delivery's (answer-delivery).
import { AnswerDelivery, type SettleListener, type SettleResult } from './answer-delivery.svelte';
import { parseQuestionDetail, questionFromPregunta } from './parse';
import type { ExamEngineDeps } from './ports';
import {
  emptyAnswer,
  type ExamAnswer,
  type ExamQuestion,
  type ExamStructure,
  type ExamStructureQuestion,
  type ExamStructureSection,
  type SavedAnswerRecord
} from './types';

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
  /** Set while the current question's description is being fetched. */
  questionLoading = $state(false);

  #structure = $state.raw<ExamStructure | null>(null);
  #answer = $state.raw<ExamAnswer>(emptyAnswer());
  #answers = new Map<string, ExamAnswer>();
  #loadCounter = 0;
  #newestLoad: Promise<void> | null = null;
  #fetching = 0;
  readonly #deps: ExamEngineDeps;
  readonly #delivery: AnswerDelivery;

  constructor(deps: ExamEngineDeps) {
    this.#deps = deps;
    this.#delivery = new AnswerDelivery(deps, {
      onStored: () => void this.loadNavigationConfig(),
      onAdopted: (questionId, answer) => this.#answers.set(questionId, answer)
    });
  }

  /** Answers given that the back end has not confirmed yet (being sent or waiting for another attempt). */
  get pendingSaveCount(): number {
    return this.#delivery.pendingSaveCount;
  }

  /** Of those, the answers whose last attempt was refused. */
  get failedSaveCount(): number {
    return this.#delivery.failedSaveCount;
  }

  /** Answers not yet confirmed for good: the pending ones and those stored while an older save may still land. */
  get unsettledCount(): number {
    return this.#delivery.unsettledCount;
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
    this.#delivery.setIds(ids);
  }

  /**
   * Loads the structure and the saved answers together; a reply overtaken by a
   * newer load is dropped, and the call then settles with that newer load, so
   * whoever waits for a load finds a structure applied.
   */
  loadNavigationConfig(): Promise<void> {
    const loading = this.#load(++this.#loadCounter);
    this.#newestLoad = loading;
    return loading;
  }

  async #load(ticket: number): Promise<void> {
    const delivery = this.#delivery;
    const adopting = delivery.beforeLoad();
    if (adopting) await adopting;
    const id = this.idAplicanteExamen;
    const opening = delivery.openingStart();
    let structure: ExamStructure | null | undefined;
    let saved: SavedAnswerRecord[] | null | undefined;
    try {
      [structure, saved] = await Promise.all([
        this.#deps.data.getPreguntasExamen(id),
        this.#deps.data.getRespuestasCompletadas(id)
      ]);
    } catch (error) {
      console.error('Error loading exam navigation config:', error);
      delivery.openingFailed(opening);
      throw error;
    }
    if (delivery.disposed) return;
    delivery.openingRead(opening, saved);
    if (ticket !== this.#loadCounter) return this.#newestLoad ?? undefined;
    delivery.adoptLegacy();


    const navigation = structure?.navegacion;
    this.showPreviousButton = navigation?.showBackButton ?? true;
    this.showNextButton = navigation?.showNextButton ?? true;
    this.useNavigationMap = navigation?.useNavigationMap ?? true;
    const answers = new Map<string, ExamAnswer>();
    for (const record of saved ?? []) answers.set(record.idPregunta, answerFromDetail(record.idPregunta, record.detalle));
    // The reply may predate answers still on their way, or show an older answer that landed late:
    // the newest answers known here stay as given (a read-back sends them again where they differ).
    for (const [id, answer] of delivery.newestAnswers()) answers.set(id, answer);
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

  /**
   * Saves the answer being edited under `questionId`, then reloads the structure
   * (not awaited). Resolves once the back end has confirmed this answer (or a
   * newer one of the same question); rejects when the attempt carrying it is
   * refused, while the answer stays pending and is tried again later.
   */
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
    return this.#delivery.save(questionId, stored);
  }

  /**
   * For the end of the exam: saves the current question's answer (unless it is
   * unchanged since it was last given to the delivery), then settles every
   * answer (see the delivery's `settle`). Never rejects.
   */
  settleAnswers(timeoutMs?: number, onWaiting?: SettleListener): Promise<SettleResult> {
    const current = this.currentQuestion?.idReactivo ?? '';
    const unchanged = this.#answer === this.#answers.get(current) && this.#delivery.knows(current);
    if (current && this.idAplicacion && this.idAplicanteExamen && !unchanged) {
      // Its outcome is read from the pending answers below.
      this.saveAnswers(current).catch(() => {});
    }
    return this.#delivery.settle(timeoutMs, onWaiting);
  }

  /**
   * The page is gone: nothing more is sent, not even an answer waiting behind
   * a request in flight. What is still unconfirmed (or in doubt) stays in the
   * pages' storage; it is handed over to be resolved in the background while
   * the applicant stays signed in, and is sent on the next visit or sign-in.
   */
  dispose(): void {
    this.#delivery.dispose();
  }

  /** Saves the current question's answer; nothing happens without a question or the exam ids. */
  async persistCurrentAnswer(): Promise<void> {
    const id = this.currentQuestion?.idReactivo ?? '';
    if (!id || !this.idAplicacion || !this.idAplicanteExamen) return;
    await this.saveAnswers(id);
  }

  /**
   * Keeps the current question's answer in the pages' storage without sending it (the text being
   * typed), newest-wins like every answer kept; the next save sends it.
   */
  keepCurrentAnswer(): void {
    const id = this.currentQuestion?.idReactivo ?? '';
    if (!id || !this.idAplicacion || !this.idAplicanteExamen) return;
    this.#delivery.keepUnsent(id, this.#answer ?? emptyAnswer());
  }

  resetCurrentQuestion(questionId: string): void {
    this.#answer = this.#answers.get(questionId) ?? emptyAnswer();
  }

  /** Loads a question's description, falling back to the older record when it describes no question. */
  async fetchQuestion(idReactivo: string): Promise<ExamQuestion> {
    this.#fetching++;
    this.questionLoading = true;
    try {
      return await this.#fetchQuestion(idReactivo);
    } finally {
      this.#fetching--;
      this.questionLoading = this.#fetching > 0;
    }
  }

  /**
   * Moves to the next question unless the current one is still loading: a
   * second press before it has loaded must not skip a question.
   */
  goToNextLoadedQuestion(): void {
    if (!this.questionLoading) this.goToNextQuestion();
  }

  /** As `goToNextLoadedQuestion`, backwards. */
  goToPreviousLoadedQuestion(): void {
    if (!this.questionLoading) this.goToPreviousQuestion();
  }

  async #fetchQuestion(idReactivo: string): Promise<ExamQuestion> {
    const reactivo = await this.#deps.data.getReactivoById(idReactivo);
    const parsed = parseQuestionDetail(idReactivo, reactivo?.detalle);
    if (parsed) return parsed;
    const pregunta = await this.#deps.data.getPreguntaById(idReactivo);
    if (!pregunta) throw new Error(`No question record for ${idReactivo}`);
    return questionFromPregunta(pregunta);
  }
}
