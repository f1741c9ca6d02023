// The navigation state of one applicant exam: its sections and questions, the
// current question, the answer being edited and the answers saved so far.
// Every save is followed by a reload of the structure, so the question map
// shows the states the server holds; only the newest load may apply its reply.
//
// An answer the applicant gave stays here until the back end has confirmed it:
// a reload never replaces it, the saves of one question go out one after the
// other (always with the newest answer), and a refused save is tried again,
// spaced, for as long as the page lives. Any rejection of a save counts as
// refused, a request that timed out included; so is a reply other than `true`.
// Unconfirmed answers are also kept in the pages' storage (when the deps give
// one) under the signed-in applicant, so that leaving the page loses none; the
// page's first load takes back what an earlier visit of that applicant left.
//
// A save whose outcome is unknown (timed out, connection broken) may still
// reach the back end later and overwrite a newer answer. Until it can no
// longer arrive (`unknownWaitMs` after it failed) its question stays in doubt:
// the newest answer is sent again once that time has passed, and again before
// the end of the exam, so the last write the back end sees is the newest. A
// page that has been left (disposed) sends nothing more.
import { parseQuestionDetail, questionFromPregunta } from './parse';
import { claimAttempt, type PendingAnswers } from './pending-answers';
import type { ExamEngineDeps } from './ports';
import { outcomeUnknown, requireStored } from './save-outcome';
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

/** Spacing of the attempts to store a refused answer: doubling from 2 s, at most 30 s. */
const RETRY_FIRST_MS = 2_000;
const RETRY_MAX_MS = 30_000;

/** The wait before the next attempt after `failures` attempts in a row were refused. */
export function retryDelayMs(failures: number): number {
  return Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** Math.max(0, failures - 1));
}

/**
 * How long after a save failed with an unknown outcome its request may still
 * reach the back end: twice the requests' time limit (which has already run
 * out when the save fails), by default that of a 20 s limit.
 */
export function unknownWaitMs(requestTimeoutMs: number): number {
  return 2 * requestTimeoutMs;
}
export const UNKNOWN_WAIT_MS = unknownWaitMs(20_000);

/** How long the end of an exam waits, by default, for answers the back end has not confirmed. */
export const SETTLE_TIMEOUT_MS = 10_000;

/** What `settleAnswers` found: the questions whose answers the back end has still not confirmed. */
export interface SettleResult {
  pending: string[];
}

interface SaveWaiter {
  version: number;
  resolve: () => void;
  reject: (error: unknown) => void;
}

/** One question's newest answer while the back end has not confirmed it. */
interface UnconfirmedAnswer {
  answer: ExamAnswer;
  /** Version of `answer`; every save of any question takes the next number. */
  version: number;
  /** Version of the request in flight, if one is. */
  sending: number | null;
  /**
   * Until then (engine clock) a request of this question whose outcome is
   * unknown may still reach the back end; null when none may.
   */
  doubtUntil: number | null;
  /** The newest version the back end confirmed while the question was in doubt. */
  storedVersion: number | null;
  /** When `answer` was given (its time in the pages' storage). */
  at: number;
  /** Attempts refused in a row. */
  failures: number;
  retry: ReturnType<typeof setTimeout> | null;
  waiters: SaveWaiter[];
}

export class ExamNavigationState {
  idAplicanteExamen = $state('');
  idAplicacion = $state('');
  showPreviousButton = $state(false);
  showNextButton = $state(false);
  useNavigationMap = $state(false);
  currentSection = $state.raw<ExamStructureSection | null>(null);
  currentQuestion = $state.raw<ExamStructureQuestion | null>(null);
  /** Answers given that the back end has not confirmed yet (being sent or waiting for another attempt). */
  pendingSaveCount = $state(0);
  /** Of those, the answers whose last attempt was refused. */
  failedSaveCount = $state(0);
  /** Set while the current question's description is being fetched. */
  questionLoading = $state(false);

  #structure = $state.raw<ExamStructure | null>(null);
  #answer = $state.raw<ExamAnswer>(emptyAnswer());
  #answers = new Map<string, ExamAnswer>();
  #loadCounter = 0;
  #newestLoad: Promise<void> | null = null;
  #unconfirmed = new Map<string, UnconfirmedAnswer>();
  #saveVersion = 0;
  #disposed = false;
  #adopted = false;
  #legacyAdopted = false;
  /** The applicant this page's answers belong to (the signed-in user when the ids were set). */
  #owner = '';
  #release: (() => void) | null = null;
  #fetching = 0;
  #onSaveSettled = new Set<() => void>();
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
    this.#owner = this.#deps.owner?.() ?? '';
  }

  #unknownWaitMs(): number {
    return this.#deps.unknownWaitMs ?? UNKNOWN_WAIT_MS;
  }

  #now(): number {
    return this.#deps.now?.() ?? performance.now();
  }

  /** Nothing is sent once the page is left, or in another applicant's session. */
  #maySend(): boolean {
    return !this.#disposed && (!this.#deps.owner || this.#deps.owner() === this.#owner);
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
    if (!this.#adopted) {
      const adopting = this.#adoptStored();
      if (adopting) await adopting;
    }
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
    if (this.#disposed) return;
    if (ticket !== this.#loadCounter) return this.#newestLoad ?? undefined;
    // The back end opened this attempt for this applicant: answers an earlier
    // version kept for it without an owner are this applicant's.
    if (!this.#legacyAdopted && this.#deps.pending && this.#owner) {
      this.#legacyAdopted = true;
      if (this.#deps.pending.adoptLegacy(this.#owner, id) > 0) this.#adopt(this.#deps.pending, id);
    }

    const navigation = structure?.navegacion;
    this.showPreviousButton = navigation?.showBackButton ?? true;
    this.showNextButton = navigation?.showNextButton ?? true;
    this.useNavigationMap = navigation?.useNavigationMap ?? true;
    const answers = new Map<string, ExamAnswer>();
    for (const record of saved ?? []) answers.set(record.idPregunta, answerFromDetail(record.idPregunta, record.detalle));
    // The reply may predate answers that are still on their way: those stay as given.
    for (const [id, entry] of this.#unconfirmed) answers.set(id, entry.answer);
    this.#answers = answers;
    this.#structure = structure ?? null;
  }

  /**
   * Takes back the answers an earlier visit of this attempt left unconfirmed
   * (once, before the first load): they are sent again, and shown, unless the
   * applicant has answered that question since.
   */
  #adoptStored(): Promise<void> | null {
    this.#adopted = true;
    const pending = this.#deps.pending;
    const attempt = this.idAplicanteExamen;
    if (!pending || !attempt || !this.idAplicacion || !this.#owner) return null;
    this.#release = claimAttempt(attempt);
    // A resend the signed-in area started goes first.
    const resending = pending.attemptIdle(this.#owner, attempt);
    if (resending) return resending.then(() => this.#adopt(pending, attempt));
    this.#adopt(pending, attempt);
    return null;
  }

  #adopt(pending: PendingAnswers, attempt: string): void {
    if (this.#disposed) return;
    let adopted = false;
    for (const stored of pending.list(this.#owner, attempt)) {
      if (this.#unconfirmed.has(stored.idPregunta)) continue;
      const entry = unconfirmedAnswer(stored.answer, ++this.#saveVersion, stored.at);
      // An earlier page's save of unknown outcome may still arrive: this page's sends stay in doubt until then.
      const unsure = pending.unsureFor(stored, this.#unknownWaitMs());
      if (unsure > 0) entry.doubtUntil = this.#now() + unsure;
      this.#unconfirmed.set(stored.idPregunta, entry);
      this.#answers.set(stored.idPregunta, stored.answer);
      this.#send(stored.idPregunta);
      adopted = true;
    }
    if (adopted) this.#publishSaves();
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
    const version = ++this.#saveVersion;
    const at =
      this.#deps.pending?.keepNewest({
        owner: this.#owner,
        idAplicacion: this.idAplicacion,
        idAplicanteExamen: this.idAplicanteExamen,
        idPregunta: questionId,
        answer: stored ?? emptyAnswer()
      }) ?? Date.now();
    let entry = this.#unconfirmed.get(questionId);
    if (entry) {
      entry.answer = stored;
      entry.version = version;
      entry.at = at;
    } else {
      entry = unconfirmedAnswer(stored, version, at);
      this.#unconfirmed.set(questionId, entry);
    }
    const target = entry;
    const done = new Promise<void>((resolve, reject) => target.waiters.push({ version, resolve, reject }));
    // A request of this question in flight goes first; the newest answer follows it.
    this.#send(questionId);
    this.#publishSaves();
    return done;
  }

  /** Sends the question's newest unconfirmed answer, unless a request of it is in flight. */
  #send(questionId: string): void {
    const entry = this.#unconfirmed.get(questionId);
    if (!entry || entry.sending !== null || !this.#maySend()) return;
    if (entry.retry !== null) clearTimeout(entry.retry);
    entry.retry = null;
    // A resend of this question from the pages' storage (or a save of an
    // earlier page of this attempt) goes out first, so an older answer can
    // never land after this one.
    const pending = this.#deps.pending;
    const resend = pending?.inFlight(this.#owner, this.idAplicanteExamen, questionId);
    if (resend) {
      entry.sending = entry.version;
      void resend.then(() => {
        entry.sending = null;
        this.#send(questionId);
      });
      return;
    }
    const { answer, version, at } = entry;
    entry.sending = version;
    const input: RespuestaAplicante = {
      idAplicacion: this.idAplicacion,
      idAplicanteExamen: this.idAplicanteExamen,
      idPregunta: questionId,
      respuesta: JSON.stringify(answer ?? emptyAnswer()),
      idEstado: saveStateOf(answer)
    };
    const release = pending?.track(this.#owner, this.idAplicanteExamen, questionId);
    const sentAt = this.#now();
    let request: Promise<unknown>;
    try {
      request = this.#deps.data.saveExamAnswer(input);
    } catch (error) {
      request = Promise.reject(error);
    }
    request
      .then((reply) => requireStored('SaveRespuesta', reply))
      .then(
        () => {
          release?.();
          this.#confirmed(questionId, entry, answer, version, at, sentAt);
        },
        (error: unknown) => {
          release?.();
          this.#refused(questionId, entry, version, error);
        }
      );
  }

  #confirmed(
    questionId: string,
    entry: UnconfirmedAnswer,
    answer: ExamAnswer,
    version: number,
    at: number,
    sentAt: number
  ): void {
    entry.sending = null;
    entry.failures = 0;
    // Sent after every request in doubt could still arrive: nothing older can overwrite it.
    if (entry.doubtUntil !== null && sentAt >= entry.doubtUntil) entry.doubtUntil = null;
    const length = answerLength(answer);
    this.#deps.telemetry.trackExamAnswerRecorded({ questionId, answerLength: length, isAnswered: length > 0 });
    for (const waiter of takeWaiters(entry, version)) waiter.resolve();
    if (entry.version !== version) this.#send(questionId);
    else if (entry.doubtUntil === null) {
      this.#unconfirmed.delete(questionId);
      this.#deps.pending?.confirmed(this.#owner, this.idAplicanteExamen, questionId, at);
    } else {
      // Stored for now; it stays kept and goes once more when the doubt is over.
      entry.storedVersion = version;
      this.#sendAfterDoubt(questionId, entry);
    }
    this.#publishSaves();
    if (!this.#disposed) void this.loadNavigationConfig();
  }

  #refused(questionId: string, entry: UnconfirmedAnswer, version: number, error: unknown): void {
    entry.sending = null;
    entry.failures += 1;
    if (outcomeUnknown(error)) {
      const wait = this.#unknownWaitMs();
      entry.doubtUntil = Math.max(entry.doubtUntil ?? 0, this.#now() + wait);
      // Also for a later page or sign-in, should this page be left meanwhile.
      this.#deps.pending?.markUnsure(this.#owner, this.idAplicanteExamen, questionId, wait);
    }
    for (const waiter of takeWaiters(entry, version)) waiter.reject(error);
    this.#sendLater(questionId, entry, retryDelayMs(entry.failures));
    this.#publishSaves();
  }

  /** Sends the question's newest answer again in `ms` (nothing once the page is left). */
  #sendLater(questionId: string, entry: UnconfirmedAnswer, ms: number): void {
    if (this.#disposed) return;
    if (entry.retry !== null) clearTimeout(entry.retry);
    entry.retry = setTimeout(() => {
      entry.retry = null;
      this.#send(questionId);
    }, ms);
  }

  /** Sends the question's newest answer again once no request in doubt can arrive any more. */
  #sendAfterDoubt(questionId: string, entry: UnconfirmedAnswer): void {
    if (entry.doubtUntil === null) return;
    // A timer may fire a little early against the clock: a millisecond more.
    this.#sendLater(questionId, entry, Math.max(0, Math.ceil(entry.doubtUntil - this.#now()) + 1));
  }

  /** Answers the back end has not stored in their newest version. */
  #waitingEntries(): [string, UnconfirmedAnswer][] {
    return [...this.#unconfirmed].filter(([, entry]) => entry.storedVersion !== entry.version);
  }

  #publishSaves(): void {
    const waiting = this.#waitingEntries();
    this.pendingSaveCount = waiting.length;
    this.failedSaveCount = waiting.filter(([, entry]) => entry.failures > 0).length;
    for (const listener of [...this.#onSaveSettled]) listener();
  }

  /**
   * For the end of the exam: saves the current question's answer, tries every
   * answer that waits for another attempt again at once, and waits until the
   * back end has confirmed them all, at most `timeoutMs`. Never rejects; tells
   * which questions are still pending (their saves go on being retried).
   */
  async settleAnswers(timeoutMs: number = SETTLE_TIMEOUT_MS): Promise<SettleResult> {
    const current = this.currentQuestion?.idReactivo ?? '';
    if (current && this.idAplicacion && this.idAplicanteExamen) {
      // Its outcome is read from the pending answers below.
      this.saveAnswers(current).catch(() => {});
    }
    // An answer whose question is in doubt goes once more now, so the newest is the last one written.
    for (const entry of this.#unconfirmed.values()) if (entry.doubtUntil !== null) entry.storedVersion = null;
    for (const id of [...this.#unconfirmed.keys()]) this.#send(id);
    if (this.#waitingEntries().length > 0) {
      await new Promise<void>((resolve) => {
        const finish = () => {
          clearTimeout(timer);
          this.#onSaveSettled.delete(check);
          resolve();
        };
        const check = () => {
          if (this.#waitingEntries().length === 0) finish();
        };
        const timer = setTimeout(finish, timeoutMs);
        this.#onSaveSettled.add(check);
      });
    }
    return { pending: this.#waitingEntries().map(([id]) => id) };
  }

  /**
   * The page is gone: nothing more is sent, not even an answer waiting behind
   * a request in flight. What is still unconfirmed stays in the pages' storage
   * and is sent on the next visit or sign-in.
   */
  dispose(): void {
    this.#disposed = true;
    this.#release?.();
    this.#release = null;
    const left = new Error('The exam page was left: the answer is kept and sent on the next visit or sign-in');
    for (const entry of this.#unconfirmed.values()) {
      if (entry.retry !== null) clearTimeout(entry.retry);
      entry.retry = null;
      // Nothing will send them from here: whoever waits learns it now.
      for (const waiter of entry.waiters.splice(0)) waiter.reject(left);
    }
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

function unconfirmedAnswer(answer: ExamAnswer, version: number, at: number): UnconfirmedAnswer {
  return { answer, version, at, sending: null, doubtUntil: null, storedVersion: null, failures: 0, retry: null, waiters: [] };
}

/** Removes and returns the waiters that the attempt carrying `version` answers. */
function takeWaiters(entry: UnconfirmedAnswer, version: number): SaveWaiter[] {
  const answered = entry.waiters.filter((w) => w.version <= version);
  entry.waiters = entry.waiters.filter((w) => w.version > version);
  return answered;
}
