// The answers' way to the back end for one applicant exam: every answer the
// applicant gives stays here until the back end has confirmed it; the saves
// of one question go out one after the other (always with the newest answer),
// and a refused save is tried again, spaced, for as long as the page lives.
// Any rejection of a save counts as refused, a request that timed out
// included; so is a reply other than `true`. Unconfirmed answers are also kept
// in the pages' storage (when the deps give one) under the signed-in
// applicant, so that leaving the page loses none; the page's first load takes
// back what an earlier visit of that applicant left.
//
// A confirmed save does not mean the back end still holds that answer: a
// save whose outcome is unknown (timed out, connection broken) may reach it
// later, and a link may deliver a copy of a request the page saw answered.
// So the page reads the attempt's stored answers back and compares them with
// the newest answer it knows of each question (the ones given on this page
// and the kept ones it took back); every question whose stored answer differs
// is sent again. It reads back when the exam opens (the kept answers go only
// where the back end lacks them), at the end of every doubt window (a
// question stays in doubt until a request of unknown outcome can no longer
// arrive, `unknownWaitMs` after it failed), at least every minute while
// answers were sent since the last check until one check comes a full minute
// after the last send, and as the last step of settling the answers before
// the end of the exam; that settle ends only once no older save of the attempt
// can still land. A page that has been left (disposed) sends nothing more;
// what it leaves unconfirmed or in doubt is handed over (`afterLeaving`) to be
// resolved in the background while its applicant stays signed in, and through
// the sign-out of that session for a doubt.
import { DEFAULT_REQUEST_TIMEOUT_MS } from '$lib/services/net/timed-fetch';
import { claimAttempt, type PendingAnswers } from './pending-answers';
import type { ExamEngineDeps } from './ports';
import { compareReadBack } from './read-back';
import { outcomeUnknown, requireStored } from './save-outcome';
import { emptyAnswer, type ExamAnswer, type RespuestaAplicante, type SavedAnswerRecord } from './types';

/** The state sent with a save: "2" (seen) for an answer without entries, else "3" (answered). */
export function saveStateOf(answer: ExamAnswer | null | undefined): '2' | '3' {
  return answerLength(answer) > 0 ? '3' : '2';
}

export function answerLength(answer: ExamAnswer | null | undefined): number {
  return Array.isArray(answer?.respuestas) ? answer.respuestas.length : 0;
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

/**
 * How long the end of an exam goes on starting rounds of sends and read-backs:
 * as long as a save may take (the requests' time limit); the round under way
 * then still ends, each of its requests within that limit.
 */
export function settleTimeoutMs(requestTimeoutMs: number): number {
  return requestTimeoutMs;
}
export const SETTLE_TIMEOUT_MS = settleTimeoutMs(20_000);

/** While answers are being sent, the stored answers are read back at least this often, and once this long after the last send. */
export const READ_BACK_EVERY_MS = 60_000;
/** The wait before a read-back that failed is tried again. */
export const READ_BACK_RETRY_MS = 5_000;

/** What `settleAnswers` found: the questions whose newest answers the back end has not been seen to hold. */
export interface SettleResult {
  pending: string[];
}

/**
 * Hears how many answers the back end has not been seen to store, and how
 * long from now an older request may still land (0 when none may).
 */
export type SettleListener = (count: number, doubtLeftMs: number) => void;

/** The newest answer this page knows of one question. */
interface NewestAnswer {
  answer: ExamAnswer;
  version: number;
  /** The send counter when this page last sent a request of the question (0: never). */
  sentAt: number;
}

/** What a read-back may judge: the questions with no request in flight when it started, at their versions then. */
interface ReadBackStart {
  sends: number;
  at: number;
  versions: Map<string, number>;
}

/** What a read-back found: complete when every newest answer was judged and the back end holds it. */
interface ReadBackResult {
  complete: boolean;
  /** Questions not seen holding their newest answer (differing, or not judged). */
  unmatched: string[];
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

/** What the delivery tells the navigation state. */
export interface DeliveryHooks {
  /** A save was confirmed: the structure is loaded again, so the map shows the server's states. */
  onStored(): void;
  /** A kept answer of an earlier visit was taken back: it is the question's answer now. */
  onAdopted(questionId: string, answer: ExamAnswer): void;
}

/** Where the opening's read-back starts (null when no kept answer waits for it). */
export type OpeningReadBack = ReadBackStart | null;

export class AnswerDelivery {
  /** Answers given that the back end has not confirmed yet (being sent or waiting for another attempt). */
  pendingSaveCount = $state(0);
  /** Of those, the answers whose last attempt was refused. */
  failedSaveCount = $state(0);
  /** Answers not yet confirmed for good: the pending ones and those stored while an older save may still land. */
  unsettledCount = $state(0);

  idAplicanteExamen = '';
  idAplicacion = '';
  #unconfirmed = new Map<string, UnconfirmedAnswer>();
  /** Every question's newest answer known to this page: given here, or kept and taken back. */
  #newest = new Map<string, NewestAnswer>();
  /** Kept answers taken back at the opening, sent only once the first load shows the back end lacks them. */
  #adoptedUnsent = new Set<string>();
  #sends = 0;
  #lastSendAt: number | null = null;
  /** The first send after the start of the last read-back, if any. */
  #firstUncheckedSendAt: number | null = null;
  #lastCheckAt = -Infinity;
  #checkFailedAt = -Infinity;
  #checkTimer: ReturnType<typeof setTimeout> | null = null;
  #checkDue = Infinity;
  #readBackRunning: Promise<ReadBackResult> | null = null;
  #readBackQueued: Promise<ReadBackResult> | null = null;
  #saveVersion = 0;
  #disposed = false;
  #adopted = false;
  #legacyAdopted = false;
  /** The applicant this page's answers belong to (the signed-in user when the ids were set). */
  #owner = '';
  #release: (() => void) | null = null;
  #onSaveSettled = new Set<() => void>();
  readonly #deps: ExamEngineDeps;
  readonly #hooks: DeliveryHooks;

  constructor(deps: ExamEngineDeps, hooks: DeliveryHooks) {
    this.#deps = deps;
    this.#hooks = hooks;
  }

  setIds(ids: { idAplicanteExamen: string; idAplicacion: string }): void {
    this.idAplicanteExamen = ids.idAplicanteExamen;
    this.idAplicacion = ids.idAplicacion;
    this.#owner = this.#deps.owner?.() ?? '';
  }

  get disposed(): boolean {
    return this.#disposed;
  }

  #unknownWaitMs(): number {
    return this.#deps.unknownWaitMs ?? UNKNOWN_WAIT_MS;
  }

  #settleTimeoutMs(): number {
    return this.#deps.requestTimeoutMs === undefined ? SETTLE_TIMEOUT_MS : settleTimeoutMs(this.#deps.requestTimeoutMs);
  }

  #requestTimeoutMs(): number {
    return this.#deps.requestTimeoutMs ?? DEFAULT_REQUEST_TIMEOUT_MS;
  }

  #now(): number {
    return this.#deps.now?.() ?? performance.now();
  }

  /** Nothing is sent once the page is left, or in another applicant's session. */
  #maySend(): boolean {
    return !this.#disposed && (!this.#deps.owner || this.#deps.owner() === this.#owner);
  }

  // ---- the opening: what an earlier visit left ------------------------------------------------

  /** Before the first load: takes back what an earlier visit left (once). */
  beforeLoad(): Promise<void> | null {
    return this.#adopted ? null : this.#adoptStored();
  }

  /** The opening's read-back: the kept answers taken back go only where the back end lacks them. */
  openingStart(): OpeningReadBack {
    return this.#adoptedUnsent.size > 0 ? this.#readBackStart() : null;
  }

  /** The first load failed: the kept answers taken back go as they are. */
  openingFailed(opening: OpeningReadBack): void {
    if (opening) this.#sendAdopted();
  }

  /** The first load's saved answers, judged against the kept answers taken back. */
  openingRead(opening: OpeningReadBack, saved: SavedAnswerRecord[] | null | undefined): void {
    if (!opening) return;
    this.#adoptedUnsent.clear();
    this.#applyReadBack(opening, saved);
  }

  /**
   * The back end opened this attempt for this applicant: answers an earlier
   * version kept for it without an owner are this applicant's.
   */
  adoptLegacy(): void {
    if (this.#legacyAdopted || !this.#deps.pending || !this.#owner) return;
    this.#legacyAdopted = true;
    if (this.#deps.pending.adoptLegacy(this.#owner, this.idAplicanteExamen) > 0) this.#adopt(this.#deps.pending, this.idAplicanteExamen);
  }

  /** Whether the question's newest answer is here (given on this page, or kept and taken back). */
  knows(questionId: string): boolean {
    return this.#newest.has(questionId);
  }

  /** Every question's newest answer known here (given on this page, or kept and taken back). */
  *newestAnswers(): Iterable<[string, ExamAnswer]> {
    for (const [id, newest] of this.#newest) yield [id, newest.answer];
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
    if (resending) return resending.then(() => this.#adopt(pending, attempt, false));
    this.#adopt(pending, attempt, false);
    return null;
  }

  /**
   * Takes the attempt's kept answers (but not over an answer given on this
   * page). Sent at once, or, at the opening (`sendNow` false), once the first
   * load has shown which of them the back end lacks.
   */
  #adopt(pending: PendingAnswers, attempt: string, sendNow = true): void {
    if (this.#disposed) return;
    let adopted = false;
    for (const stored of pending.list(this.#owner, attempt)) {
      if (this.#unconfirmed.has(stored.idPregunta) || this.#newest.has(stored.idPregunta)) continue;
      const entry = unconfirmedAnswer(stored.answer, ++this.#saveVersion, stored.at);
      // An earlier page's save of unknown outcome may still arrive: this page's sends stay in doubt until then.
      const unsure = pending.unsureFor(stored, this.#unknownWaitMs());
      if (unsure > 0) entry.doubtUntil = this.#now() + unsure;
      this.#unconfirmed.set(stored.idPregunta, entry);
      this.#newest.set(stored.idPregunta, { answer: stored.answer, version: entry.version, sentAt: 0 });
      this.#hooks.onAdopted(stored.idPregunta, stored.answer);
      if (sendNow) this.#send(stored.idPregunta);
      else this.#adoptedUnsent.add(stored.idPregunta);
      adopted = true;
    }
    if (adopted) this.#publishSaves();
  }

  /** The opening could not read back: the kept answers taken back go as they are. */
  #sendAdopted(): void {
    const ids = [...this.#adoptedUnsent];
    this.#adoptedUnsent.clear();
    for (const id of ids) this.#send(id);
  }

  // ---- saving ----------------------------------------------------------------------------------

  /**
   * Saves `answer` under `questionId`. Resolves once the back end has
   * confirmed this answer (or a newer one of the same question); rejects when
   * the attempt carrying it is refused, while the answer stays pending and is
   * tried again later.
   */
  save(questionId: string, stored: ExamAnswer): Promise<void> {
    const version = ++this.#saveVersion;
    const at = this.#keepNewest(questionId, stored ?? emptyAnswer());
    this.#newest.set(questionId, { answer: stored, version, sentAt: this.#newest.get(questionId)?.sentAt ?? 0 });
    this.#adoptedUnsent.delete(questionId);
    let entry = this.#unconfirmed.get(questionId);
    if (entry) {
      entry.answer = stored;
      entry.version = version;
      entry.at = at;
      entry.storedVersion = null;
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

  /**
   * Keeps an answer in the pages' storage without sending it (text still being typed), newest-wins
   * like every answer kept; the next save sends it. Nothing is kept for another applicant's session.
   */
  keepUnsent(questionId: string, answer: ExamAnswer): void {
    if (!this.#owner || !this.idAplicacion || !this.idAplicanteExamen || !this.#maySend()) return;
    this.#keepNewest(questionId, answer);
  }

  /** Keeps the question's newest answer in the pages' storage; returns its time there. */
  #keepNewest(questionId: string, answer: ExamAnswer): number {
    const keep = {
      owner: this.#owner,
      idAplicacion: this.idAplicacion,
      idAplicanteExamen: this.idAplicanteExamen,
      idPregunta: questionId,
      answer
    };
    return this.#deps.pending?.keepNewest(keep) ?? Date.now();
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
        this.#publishSaves();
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
    this.#noteSend(questionId, sentAt);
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
      // Stored for now; it stays kept, and is read back when the doubt is over.
      entry.storedVersion = version;
      this.#readBackAfterDoubt(questionId, entry);
    }
    this.#publishSaves();
    if (!this.#disposed) this.#hooks.onStored();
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

  /**
   * Once no request in doubt can arrive any more, reads back whether the back
   * end still holds the question's newest answer (and sends it where not).
   * A read-back that fails is tried again.
   */
  #readBackAfterDoubt(questionId: string, entry: UnconfirmedAnswer, ms?: number): void {
    if (this.#disposed) return;
    // A timer may fire a little early against the clock: a millisecond more.
    const wait = ms ?? (entry.doubtUntil === null ? 0 : Math.max(0, Math.ceil(entry.doubtUntil - this.#now()) + 1));
    if (entry.retry !== null) clearTimeout(entry.retry);
    entry.retry = setTimeout(() => {
      entry.retry = null;
      if (entry.doubtUntil !== null) {
        if (this.#now() < entry.doubtUntil) return this.#readBackAfterDoubt(questionId, entry);
        entry.doubtUntil = null;
      }
      void this.#readBack().then(
        () => {},
        () => {
          // Not read back: tried again while the answer still waits for it.
          const waiting = this.#unconfirmed.get(questionId) === entry && entry.sending === null && entry.retry === null;
          if (waiting && entry.storedVersion === entry.version) this.#readBackAfterDoubt(questionId, entry, READ_BACK_RETRY_MS);
        }
      );
    }, wait);
  }

  // ---- reading back what the back end holds ----------------------------------------------------

  /** A request of the question is on its way (this page's, or a resend of its kept answer). */
  #inFlight(questionId: string): boolean {
    if ((this.#unconfirmed.get(questionId)?.sending ?? null) !== null) return true;
    return this.#deps.pending?.inFlight(this.#owner, this.idAplicanteExamen, questionId) != null;
  }

  #readBackStart(): ReadBackStart {
    const versions = new Map<string, number>();
    for (const [id, newest] of this.#newest) if (!this.#inFlight(id)) versions.set(id, newest.version);
    return { sends: this.#sends, at: this.#now(), versions };
  }

  /**
   * Judges what a read-back started at `start` found. A question counts only
   * when no request of it was in flight at the start, none was sent since and
   * its answer is unchanged: then the reply shows what its last request left.
   * Where the back end holds the newest answer it is confirmed (stored for now
   * while in doubt); where it does not, the newest is sent again.
   */
  #applyReadBack(start: ReadBackStart, saved: SavedAnswerRecord[] | null | undefined): ReadBackResult {
    if (this.#disposed) return { complete: false, unmatched: [...this.#newest.keys()] };
    const judged = new Map<string, ExamAnswer>();
    for (const [id, version] of start.versions) {
      const newest = this.#newest.get(id);
      if (newest && newest.version === version && newest.sentAt <= start.sends && !this.#inFlight(id)) judged.set(id, newest.answer);
    }
    const { matching, differing } = compareReadBack(saved, judged);
    for (const id of matching) this.#heldByBackEnd(id);
    for (const id of differing) this.#sendNewestAgain(id);
    this.#lastCheckAt = Math.max(this.#lastCheckAt, start.at);
    // Sends after this read-back started are not covered by it: the next check comes within a minute.
    this.#firstUncheckedSendAt = this.#lastSendAt !== null && this.#lastSendAt > start.at ? start.at : null;
    this.#scheduleCheck();
    this.#publishSaves();
    const held = new Set(matching);
    const unmatched = [...this.#newest.keys()].filter((id) => !held.has(id));
    return { complete: unmatched.length === 0, unmatched };
  }

  /** A read-back showed the back end holding the question's newest answer. */
  #heldByBackEnd(questionId: string): void {
    const entry = this.#unconfirmed.get(questionId);
    if (!entry) return;
    if (entry.retry !== null) clearTimeout(entry.retry);
    entry.retry = null;
    entry.failures = 0;
    for (const waiter of takeWaiters(entry, entry.version)) waiter.resolve();
    if (entry.doubtUntil !== null && this.#now() < entry.doubtUntil) {
      entry.storedVersion = entry.version;
      this.#readBackAfterDoubt(questionId, entry);
    } else {
      this.#unconfirmed.delete(questionId);
      this.#deps.pending?.confirmed(this.#owner, this.idAplicanteExamen, questionId, entry.at);
    }
  }

  /** A read-back showed the back end lacking the question's newest answer: it goes again, kept until confirmed. */
  #sendNewestAgain(questionId: string): void {
    const newest = this.#newest.get(questionId);
    if (!newest) return;
    let entry = this.#unconfirmed.get(questionId);
    if (!entry) {
      entry = unconfirmedAnswer(newest.answer, newest.version, this.#keepNewest(questionId, newest.answer));
      this.#unconfirmed.set(questionId, entry);
    } else if (entry.storedVersion !== entry.version && entry.retry !== null) {
      // Not stored yet and waiting for its next attempt: that attempt keeps its spacing.
      return;
    }
    entry.storedVersion = null;
    this.#send(questionId);
  }

  /** One read-back at a time; a call while one runs gets the next one (which starts after it). */
  #readBack(): Promise<ReadBackResult> {
    if (this.#readBackQueued) return this.#readBackQueued;
    const running = this.#readBackRunning;
    if (running) {
      const next = running
        .catch(() => undefined)
        .then(() => {
          if (this.#readBackQueued === next) this.#readBackQueued = null;
          return this.#readBack();
        });
      this.#readBackQueued = next;
      return next;
    }
    const run = this.#runReadBack().finally(() => {
      if (this.#readBackRunning === run) this.#readBackRunning = null;
    });
    this.#readBackRunning = run;
    return run;
  }

  async #runReadBack(): Promise<ReadBackResult> {
    if (this.#disposed || !this.idAplicanteExamen) throw new Error('There is no attempt to read back');
    const start = this.#readBackStart();
    const saved = await this.#deps.data.getRespuestasCompletadas(this.idAplicanteExamen);
    return this.#applyReadBack(start, saved);
  }

  #noteSend(questionId: string, at: number): void {
    const newest = this.#newest.get(questionId);
    if (newest) newest.sentAt = ++this.#sends;
    else this.#sends++;
    this.#lastSendAt = at;
    this.#firstUncheckedSendAt ??= at;
    this.#scheduleCheck();
  }

  /**
   * Keeps the periodic read-back due: at most a minute after the first send it
   * has not covered, and once more a minute after the last send; nothing once
   * a check has come a full minute after the last send.
   */
  #scheduleCheck(): void {
    if (this.#disposed || this.#lastSendAt === null) return;
    if (this.#lastCheckAt >= this.#lastSendAt + READ_BACK_EVERY_MS) return;
    let due = this.#lastSendAt + READ_BACK_EVERY_MS;
    if (this.#firstUncheckedSendAt !== null) due = Math.min(due, this.#firstUncheckedSendAt + READ_BACK_EVERY_MS);
    due = Math.max(due, this.#checkFailedAt + READ_BACK_RETRY_MS);
    if (this.#checkTimer !== null && this.#checkDue <= due) return;
    if (this.#checkTimer !== null) clearTimeout(this.#checkTimer);
    this.#checkDue = due;
    this.#checkTimer = setTimeout(() => {
      this.#checkTimer = null;
      this.#checkDue = Infinity;
      void this.#readBack().then(
        () => this.#scheduleCheck(),
        () => {
          this.#checkFailedAt = this.#now();
          this.#scheduleCheck();
        }
      );
    }, Math.max(0, Math.ceil(due - this.#now()) + 1));
  }

  /** Answers the back end has not stored in their newest version. */
  #waitingEntries(): [string, UnconfirmedAnswer][] {
    return [...this.#unconfirmed].filter(([, entry]) => entry.storedVersion !== entry.version);
  }

  #publishSaves(): void {
    const waiting = this.#waitingEntries();
    this.pendingSaveCount = waiting.length;
    this.failedSaveCount = waiting.filter(([, entry]) => entry.failures > 0).length;
    this.unsettledCount = this.#unconfirmed.size;
    for (const listener of [...this.#onSaveSettled]) listener();
  }

  /**
   * For the end of the exam (and for leaving it): sends every answer that
   * waits at once, waits until no request is on its way (each ends within its
   * own time limit), then reads back what the back end holds and sends again
   * what differs, round after round, until no older request of the attempt
   * can still land (every window of doubt is over) and a read-back that
   * started after that shows every newest answer stored. No new round starts
   * after `timeoutMs`, or after the last doubt's end plus `timeoutMs` when
   * that is later; never later than `timeoutMs`, a window of doubt and a
   * request's time limit from the start. Never rejects; tells which questions
   * the back end has not been seen to hold for good (their saves and checks
   * go on), and `onWaiting` hears, as that changes, how many answers the back
   * end has not been seen to store and how long from now an older request may
   * still land.
   */
  async settle(timeoutMs: number = this.#settleTimeoutMs(), onWaiting?: SettleListener): Promise<SettleResult> {
    const limit = this.#now() + timeoutMs + this.#unknownWaitMs() + this.#requestTimeoutMs();
    let deadline = this.#now() + timeoutMs;
    let unmatched: string[] = [];
    let settled = false;
    const tell = () => onWaiting?.(this.#waitingEntries().length, Math.max(0, (this.#doubtEnd() ?? 0) - this.#now()));
    for (let round = 1; ; round++) {
      for (const [id, entry] of this.#waitingEntries()) if (entry.sending === null) this.#send(id);
      tell();
      // A request under way at the deadline still gets its own time limit.
      await this.#sendsOver(deadline + this.#requestTimeoutMs());
      if (this.#disposed || this.#sending()) break;
      let result: ReadBackResult | null = null;
      try {
        result = await this.#readBack();
        unmatched = result.unmatched;
      } catch (error) {
        console.warn('The stored answers could not be read back', error);
      }
      const stored = result?.complete === true && this.#waitingEntries().length === 0;
      const doubtEnd = this.#doubtEnd();
      if (stored && doubtEnd === null) {
        settled = true;
        break;
      }
      if (this.#disposed) break;
      if (stored) {
        // Stored for now, but an older request may still land: read back once it no longer can.
        if (doubtEnd! > limit) break;
        deadline = Math.min(limit, Math.max(deadline, doubtEnd! + timeoutMs));
        tell();
        await this.#doubtsOver(limit);
        if (this.#disposed) break;
        continue;
      }
      if (this.#now() >= deadline) break;
      // A back end that refuses at once is not asked again and again: the rounds are spaced, more and more.
      tell();
      await new Promise((resolve) => setTimeout(resolve, Math.min(retryDelayMs(round), Math.max(0, deadline - this.#now()))));
      if (this.#disposed) break;
    }
    tell();
    if (settled) return { pending: [] };
    const inDoubt = [...this.#unconfirmed].filter(([, entry]) => this.#inDoubt(entry)).map(([id]) => id);
    return { pending: [...new Set([...this.#waitingEntries().map(([id]) => id), ...inDoubt, ...unmatched])] };
  }

  /** An older request of the question may still land. */
  #inDoubt(entry: UnconfirmedAnswer): boolean {
    return entry.doubtUntil !== null && this.#now() < entry.doubtUntil;
  }

  /** When the last window of doubt of the attempt ends (engine clock); null when none is open. */
  #doubtEnd(): number | null {
    let end: number | null = null;
    for (const entry of this.#unconfirmed.values()) if (this.#inDoubt(entry)) end = Math.max(end ?? 0, entry.doubtUntil!);
    return end;
  }

  /** Settles once every window of doubt is over, at `limit` at the latest (or once the page is left). */
  async #doubtsOver(limit: number): Promise<void> {
    for (let end = this.#doubtEnd(); end !== null && !this.#disposed && this.#now() < limit; end = this.#doubtEnd()) {
      // A timer may fire a little early against the clock: a millisecond more.
      await new Promise((resolve) => setTimeout(resolve, Math.max(0, Math.ceil(Math.min(end, limit) - this.#now()) + 1)));
    }
  }

  /** Some request of a question is on its way. */
  #sending(): boolean {
    return [...this.#unconfirmed.values()].some((entry) => entry.sending !== null);
  }

  /** Settles once no request is on its way, or at `deadline`. */
  async #sendsOver(deadline: number): Promise<void> {
    if (!this.#sending()) return;
    await new Promise<void>((resolve) => {
      const finish = () => {
        clearTimeout(timer);
        this.#onSaveSettled.delete(check);
        resolve();
      };
      const check = () => {
        if (!this.#sending()) finish();
      };
      const timer = setTimeout(finish, Math.max(0, deadline - this.#now()));
      this.#onSaveSettled.add(check);
    });
  }

  /**
   * The page is gone: nothing more is sent, not even an answer waiting behind
   * a request in flight. What is still unconfirmed (or in doubt) stays in the
   * pages' storage; it is handed over to be resolved in the background while
   * the applicant stays signed in, and is sent on the next visit or sign-in.
   */
  dispose(): void {
    if (this.#disposed) return;
    this.#disposed = true;
    this.#release?.();
    this.#release = null;
    if (this.#checkTimer !== null) clearTimeout(this.#checkTimer);
    this.#checkTimer = null;
    const left = new Error('The exam page was left: the answer is kept and sent on the next visit or sign-in');
    for (const entry of this.#unconfirmed.values()) {
      if (entry.retry !== null) clearTimeout(entry.retry);
      entry.retry = null;
      // Nothing will send them from here: whoever waits learns it now.
      for (const waiter of entry.waiters.splice(0)) waiter.reject(left);
    }
    // Answers still unconfirmed or in doubt are kept: they are resolved in the background.
    if (this.#unconfirmed.size > 0 && this.#owner) this.#deps.afterLeaving?.(this.#owner, this.idAplicanteExamen);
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
