// Answers the back end has not confirmed yet, kept in the pages' journal of
// what is kept (on disk, see kept-store) so that no way off the exam page (a
// refused save, a log-out, closing the window, the program killed at once)
// loses them. One entry per applicant, attempt and question, with the time the
// answer was given; an entry is only ever replaced by a newer answer and is
// removed once the back end has confirmed that answer (or a newer one). An
// entry counts as kept once `whenKept` has settled: before that it may still
// be only in memory.
//
// Every entry belongs to the applicant who gave it (the user's stable id): it
// is listed, sent and shown only in that applicant's session, so applicants
// sharing a computer never send or see each other's answers. An entry is used
// only when the owner, attempt and question it holds are those of its key.
//
// Stored answers are sent again when the signed-in area opens (`resendStored`,
// a few at a time) and when the attempt's exam page opens (the engine adopts
// them). Sends of one question never overlap: a live save waits for a resend
// of the same question. An entry the back end has refused outright at
// `HOLD_AFTER_REFUSALS` sign-ins is held: kept, no longer sent at sign-in, and
// sent again when its attempt's exam page opens. An entry whose question had
// a save of unknown outcome (timed out, connection broken) is sent only once
// that save can no longer arrive, so the newest answer is the last written.
//
// Entries of the earlier format carry no owner. They stay where they are, are
// never sent at sign-in, and are taken over only by the exam page of their own
// attempt once the back end has handed that attempt to the signed-in applicant.
import { refusedByBackEnd, requireStored } from './save-outcome';
import { KEPT_ANSWER_PREFIX, LEGACY_ANSWER_PREFIX } from './kept-keys';
import { keptJournal } from './kept-store';
import type { ExamAnswer, RespuestaAplicante } from './types';

export { KEPT_ANSWER_PREFIX, LEGACY_ANSWER_PREFIX };

/** Refusals at separate sign-ins after which an entry is no longer sent at sign-in. */
export const HOLD_AFTER_REFUSALS = 3;
/** The longest a resend waits for an earlier save of unknown outcome (twice a 20 s request limit). */
export const UNSURE_AT_MOST_MS = 40_000;
/** Stored answers sent at the same time by a resend. */
export const RESEND_CONCURRENCY = 3;

export interface PendingAnswer {
  /** The applicant who gave the answer (the user's stable id). */
  owner: string;
  idAplicacion: string;
  idAplicanteExamen: string;
  idPregunta: string;
  answer: ExamAnswer;
  /** When the answer was given (milliseconds since the epoch). */
  at: number;
  /** Sign-in resends the back end refused outright. */
  refusals?: number;
  /**
   * Until then (milliseconds since the epoch) an earlier save of this question
   * whose outcome is unknown may still reach the back end: the answer is sent
   * again once that time has passed.
   */
  unsureUntil?: number;
}

/** A store with local storage's interface; one on disk also tells when its writes are there. */
export type KeptStorage = Pick<globalThis.Storage, 'getItem' | 'setItem' | 'removeItem' | 'key' | 'length'> & {
  /** Settles once every write made so far is on disk; rejects when some could not be written. */
  whenKept?(): Promise<void>;
};
type Storage = KeptStorage;

const part = (id: string) => encodeURIComponent(id);

function storageKey(owner: string, idAplicanteExamen: string, idPregunta: string): string {
  return `${KEPT_ANSWER_PREFIX}${part(owner)}.${part(idAplicanteExamen)}.${part(idPregunta)}`;
}

function legacyKey(idAplicanteExamen: string, idPregunta: string): string {
  return `${LEGACY_ANSWER_PREFIX}${part(idAplicanteExamen)}.${part(idPregunta)}`;
}

function isAnswerEntry(value: unknown): value is Omit<PendingAnswer, 'owner'> & { owner?: unknown } {
  const v = value as PendingAnswer;
  return (
    typeof v === 'object' &&
    v !== null &&
    typeof v.idAplicacion === 'string' &&
    typeof v.idAplicanteExamen === 'string' &&
    typeof v.idPregunta === 'string' &&
    typeof v.at === 'number' &&
    typeof v.answer === 'object' &&
    v.answer !== null &&
    Array.isArray(v.answer.respuestas)
  );
}

/** The entry under `key`, only when it is one and names exactly that key (a copy under another key is ignored). */
function parseEntry(key: string, raw: string | null): PendingAnswer | null {
  if (raw === null) return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(raw);
  } catch {
    return null;
  }
  if (!isAnswerEntry(parsed) || typeof parsed.owner !== 'string' || !parsed.owner) return null;
  const entry = parsed as PendingAnswer;
  return storageKey(entry.owner, entry.idAplicanteExamen, entry.idPregunta) === key ? entry : null;
}

/** The state a save carries: "2" for an answer without entries, else "3". */
function stateOf(answer: ExamAnswer): '2' | '3' {
  return Array.isArray(answer.respuestas) && answer.respuestas.length > 0 ? '3' : '2';
}

export function pendingAnswerInput(entry: PendingAnswer): RespuestaAplicante {
  return {
    idAplicacion: entry.idAplicacion,
    idAplicanteExamen: entry.idAplicanteExamen,
    idPregunta: entry.idPregunta,
    respuesta: JSON.stringify(entry.answer),
    idEstado: stateOf(entry.answer)
  };
}

export interface ResendOptions {
  /** Only this attempt's entries. */
  idAplicanteExamen?: string;
  /** Attempts left to their open exam page. */
  skip?: (idAplicanteExamen: string) => boolean;
  /** False once the owner's session has ended: nothing more is sent. */
  stillCurrent?: () => boolean;
  concurrency?: number;
  /** The longest an entry's unknown earlier save is waited for. */
  unsureAtMostMs?: number;
  /** Resolves after `ms` milliseconds. */
  wait?: (ms: number) => Promise<void>;
}

export class PendingAnswers {
  readonly #inFlight = new Map<string, Promise<void>>();

  constructor(
    private readonly storage: () => Storage | null,
    private readonly now: () => number = () => Date.now()
  ) {}

  /**
   * Settles once every answer kept so far (and every removal) is on disk;
   * rejects when some could not be written yet, or when there is no store.
   */
  async whenKept(): Promise<void> {
    const store = this.storage();
    if (!store) throw new Error('No store for unconfirmed answers: they are kept in this page only');
    await store.whenKept?.();
  }

  /** The owner's stored entry of one question, if any. */
  get(owner: string, idAplicanteExamen: string, idPregunta: string): PendingAnswer | null {
    return this.#read(storageKey(owner, idAplicanteExamen, idPregunta));
  }

  /** The owner's stored entries, of one attempt when given; newest first. Nobody's entries without an owner. */
  list(owner: string, idAplicanteExamen?: string): PendingAnswer[] {
    if (!owner) return [];
    const prefix = idAplicanteExamen === undefined
      ? `${KEPT_ANSWER_PREFIX}${part(owner)}.`
      : `${KEPT_ANSWER_PREFIX}${part(owner)}.${part(idAplicanteExamen)}.`;
    const entries: PendingAnswer[] = [];
    for (const key of this.#keys(prefix)) {
      const entry = this.#read(key);
      if (entry) entries.push(entry);
    }
    return entries.sort((a, b) => b.at - a.at);
  }

  /**
   * Keeps the newest answer the applicant gave on this page. Its time is at
   * least one past the stored entry's, so a clock set back cannot make it look
   * older. Returns that time.
   */
  keepNewest(entry: Omit<PendingAnswer, 'at' | 'refusals' | 'unsureUntil'>): number {
    const stored = this.get(entry.owner, entry.idAplicanteExamen, entry.idPregunta);
    const at = Math.max(this.now(), stored ? stored.at + 1 : 0);
    const unsure = stored?.unsureUntil !== undefined && stored.unsureUntil > this.now() ? { unsureUntil: stored.unsureUntil } : {};
    this.#write({ ...entry, at, ...unsure });
    return at;
  }

  /** An earlier save of that question may still reach the back end for `forMs` from now. */
  markUnsure(owner: string, idAplicanteExamen: string, idPregunta: string, forMs: number): void {
    const stored = this.get(owner, idAplicanteExamen, idPregunta);
    if (!stored) return;
    this.#write({ ...stored, unsureUntil: Math.max(stored.unsureUntil ?? 0, this.now() + forMs) });
  }

  /** How long from now an earlier save of the entry's question may still arrive (0 when none may). */
  unsureFor(entry: PendingAnswer, atMostMs: number): number {
    // A clock set back cannot make the wait longer than it was ever meant to be.
    return Math.min(atMostMs, Math.max(0, (entry.unsureUntil ?? 0) - this.now()));
  }

  /** Keeps `entry` unless a newer answer of its question is stored already. */
  keep(entry: PendingAnswer): boolean {
    const stored = this.get(entry.owner, entry.idAplicanteExamen, entry.idPregunta);
    if (stored && stored.at > entry.at) return false;
    this.#write(entry);
    return true;
  }

  /** The back end confirmed the answer given at `at`: the entry goes unless a newer one replaced it. */
  confirmed(owner: string, idAplicanteExamen: string, idPregunta: string, at: number): void {
    const stored = this.get(owner, idAplicanteExamen, idPregunta);
    if (!stored || stored.at > at) return;
    this.#remove(storageKey(owner, idAplicanteExamen, idPregunta));
  }

  /** Whether the entry is no longer sent at sign-in (the back end refused it outright often enough). */
  static held(entry: PendingAnswer): boolean {
    return (entry.refusals ?? 0) >= HOLD_AFTER_REFUSALS;
  }

  /**
   * Takes over the entries without an owner of one attempt for `owner`: only
   * for the attempt whose exam page the back end opened for this applicant. A
   * newer entry of the owner is never replaced.
   */
  adoptLegacy(owner: string, idAplicanteExamen: string): number {
    if (!owner || !idAplicanteExamen) return 0;
    const store = this.storage();
    if (!store) return 0;
    let adopted = 0;
    for (const key of this.#keys(`${LEGACY_ANSWER_PREFIX}${part(idAplicanteExamen)}.`)) {
      let raw: string | null;
      try {
        raw = store.getItem(key);
      } catch {
        continue;
      }
      let parsed: unknown;
      try {
        parsed = JSON.parse(raw ?? '');
      } catch {
        continue;
      }
      if (!isAnswerEntry(parsed) || legacyKey(parsed.idAplicanteExamen, parsed.idPregunta) !== key) continue;
      const { idAplicacion, idPregunta, answer, at } = parsed;
      this.keep({ owner, idAplicacion, idAplicanteExamen, idPregunta, answer, at });
      this.#remove(key);
      adopted++;
    }
    return adopted;
  }

  /** The resend of that question in flight, if one is. */
  inFlight(owner: string, idAplicanteExamen: string, idPregunta: string): Promise<void> | null {
    return this.#inFlight.get(storageKey(owner, idAplicanteExamen, idPregunta)) ?? null;
  }

  /**
   * Marks a live save of that question as in flight until `release` is called
   * (when its answer has come), so that another page of the same attempt waits
   * for it before sending its own.
   */
  track(owner: string, idAplicanteExamen: string, idPregunta: string): () => void {
    const key = storageKey(owner, idAplicanteExamen, idPregunta);
    let release!: () => void;
    const done = new Promise<void>((resolve) => (release = resolve));
    this.#inFlight.set(key, done);
    return () => {
      if (this.#inFlight.get(key) === done) this.#inFlight.delete(key);
      release();
    };
  }

  /** Settles once no resend of that attempt is in flight; null when none is. */
  attemptIdle(owner: string, idAplicanteExamen: string): Promise<void> | null {
    const prefix = storageKey(owner, idAplicanteExamen, '');
    const waiting = [...this.#inFlight].filter(([key]) => key.startsWith(prefix)).map(([, p]) => p);
    return waiting.length > 0 ? Promise.all(waiting).then(() => {}) : null;
  }

  /**
   * Sends the owner's stored answers (of one attempt when given) again, newest
   * first and a few at a time; a confirmed one is removed, one the back end
   * refuses outright counts a refusal, and held entries are left alone.
   * Attempts named in `skip` are left to their open exam page. Stops when the
   * owner's session has ended. Never rejects; tells how many are still stored.
   */
  async resendStored(
    owner: string,
    save: (input: RespuestaAplicante) => Promise<unknown>,
    options: ResendOptions = {}
  ): Promise<{ left: number }> {
    const stillCurrent = options.stillCurrent ?? (() => true);
    const wait = options.wait ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
    const queue = this.list(owner, options.idAplicanteExamen).filter(
      (e) => !PendingAnswers.held(e) && !options.skip?.(e.idAplicanteExamen)
    );
    const worker = async () => {
      for (let entry = queue.shift(); entry; entry = queue.shift()) {
        // A late earlier save must not land after this one: it goes once that can no longer happen.
        const unsure = this.unsureFor(entry, options.unsureAtMostMs ?? UNSURE_AT_MOST_MS);
        if (unsure > 0) await wait(unsure);
        if (!stillCurrent()) return;
        await this.#resendOne(owner, entry, save);
      }
    };
    const workers = Math.max(1, options.concurrency ?? RESEND_CONCURRENCY);
    await Promise.all(Array.from({ length: workers }, worker));
    return { left: this.list(owner, options.idAplicanteExamen).length };
  }

  #resendOne(owner: string, entry: PendingAnswer, save: (input: RespuestaAplicante) => Promise<unknown>): Promise<void> {
    const key = storageKey(owner, entry.idAplicanteExamen, entry.idPregunta);
    const running = this.#inFlight.get(key);
    if (running) return running;
    const sending = (async () => {
      try {
        requireStored('SaveRespuesta', await save(pendingAnswerInput(entry)));
        this.confirmed(owner, entry.idAplicanteExamen, entry.idPregunta, entry.at);
      } catch (error) {
        console.warn('A stored answer could not be sent yet', error);
        if (refusedByBackEnd(error)) this.#countRefusal(entry);
      } finally {
        this.#inFlight.delete(key);
      }
    })();
    this.#inFlight.set(key, sending);
    return sending;
  }

  /** One more outright refusal of this very answer (a newer answer starts again from none). */
  #countRefusal(entry: PendingAnswer): void {
    const stored = this.get(entry.owner, entry.idAplicanteExamen, entry.idPregunta);
    if (!stored || stored.at !== entry.at) return;
    this.#write({ ...stored, refusals: (stored.refusals ?? 0) + 1 });
  }

  #keys(prefix: string): string[] {
    const store = this.storage();
    if (!store) return [];
    const keys: string[] = [];
    try {
      for (let i = 0; i < store.length; i++) {
        const key = store.key(i);
        if (key?.startsWith(prefix)) keys.push(key);
      }
    } catch {
      return keys;
    }
    return keys;
  }

  #read(key: string): PendingAnswer | null {
    const store = this.storage();
    if (!store) return null;
    try {
      return parseEntry(key, store.getItem(key));
    } catch {
      return null;
    }
  }

  #remove(key: string): void {
    try {
      this.storage()?.removeItem(key);
    } catch (error) {
      console.error('Failed to forget a confirmed answer', error);
    }
  }

  #write(entry: PendingAnswer): void {
    const store = this.storage();
    if (!store || !entry.owner) return;
    try {
      store.setItem(storageKey(entry.owner, entry.idAplicanteExamen, entry.idPregunta), JSON.stringify(entry));
    } catch (error) {
      // A full storage must not stop the exam: the answer is still being sent.
      console.error('Failed to keep an unconfirmed answer', error);
    }
  }
}

/** The pages' one store of unconfirmed answers, in the journal of what is kept. */
export const pendingAnswers = new PendingAnswers(() => keptJournal);

/**
 * Attempts whose exam page is open: their answers are sent by that page's
 * engine. Counted, so that a page left after the next one opened does not
 * release the next one's claim.
 */
const openAttempts = new Map<string, number>();

export function claimAttempt(idAplicanteExamen: string): () => void {
  openAttempts.set(idAplicanteExamen, (openAttempts.get(idAplicanteExamen) ?? 0) + 1);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    const left = (openAttempts.get(idAplicanteExamen) ?? 1) - 1;
    if (left > 0) openAttempts.set(idAplicanteExamen, left);
    else openAttempts.delete(idAplicanteExamen);
  };
}

export function attemptIsOpen(idAplicanteExamen: string): boolean {
  return openAttempts.has(idAplicanteExamen);
}
