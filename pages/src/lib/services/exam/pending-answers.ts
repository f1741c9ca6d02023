// Answers the back end has not confirmed yet, kept in the pages' local storage
// so that no way off the exam page (a refused save, a log-out, closing the
// window) loses them. One entry per attempt and question, with the time the
// answer was given; an entry is only ever replaced by a newer answer and is
// removed once the back end has confirmed that answer (or a newer one).
//
// Stored answers are sent again when the signed-in area opens (`resendStored`)
// and when the attempt's exam page opens (the engine adopts them). Sends of one
// question never overlap: a live save waits for a resend of the same question.
import type { ExamAnswer, RespuestaAplicante } from './types';

export const PENDING_ANSWER_PREFIX = 'zelvane.pending-answer.';

export interface PendingAnswer {
  idAplicacion: string;
  idAplicanteExamen: string;
  idPregunta: string;
  answer: ExamAnswer;
  /** When the answer was given (milliseconds since the epoch). */
  at: number;
}

type Storage = Pick<globalThis.Storage, 'getItem' | 'setItem' | 'removeItem' | 'key' | 'length'>;

function storageKey(idAplicanteExamen: string, idPregunta: string): string {
  return `${PENDING_ANSWER_PREFIX}${encodeURIComponent(idAplicanteExamen)}.${encodeURIComponent(idPregunta)}`;
}

function isPending(value: unknown): value is PendingAnswer {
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

export class PendingAnswers {
  readonly #inFlight = new Map<string, Promise<void>>();

  constructor(
    private readonly storage: () => Storage | null,
    private readonly now: () => number = () => Date.now()
  ) {}

  /** The stored entry of one question, if any. */
  get(idAplicanteExamen: string, idPregunta: string): PendingAnswer | null {
    return this.#read(storageKey(idAplicanteExamen, idPregunta));
  }

  /** Every stored entry, of one attempt when given; newest first. */
  list(idAplicanteExamen?: string): PendingAnswer[] {
    const store = this.storage();
    if (!store) return [];
    const keys: string[] = [];
    for (let i = 0; i < store.length; i++) {
      const key = store.key(i);
      if (key?.startsWith(PENDING_ANSWER_PREFIX)) keys.push(key);
    }
    const entries: PendingAnswer[] = [];
    for (const key of keys) {
      const entry = this.#read(key);
      if (entry && (idAplicanteExamen === undefined || entry.idAplicanteExamen === idAplicanteExamen)) {
        entries.push(entry);
      }
    }
    return entries.sort((a, b) => b.at - a.at);
  }

  /**
   * Keeps the newest answer the applicant gave on this page. Its time is at
   * least one past the stored entry's, so a clock set back cannot make it look
   * older. Returns that time.
   */
  keepNewest(entry: Omit<PendingAnswer, 'at'>): number {
    const stored = this.get(entry.idAplicanteExamen, entry.idPregunta);
    const at = Math.max(this.now(), stored ? stored.at + 1 : 0);
    this.#write({ ...entry, at });
    return at;
  }

  /** Keeps `entry` unless a newer answer of its question is stored already. */
  keep(entry: PendingAnswer): boolean {
    const stored = this.get(entry.idAplicanteExamen, entry.idPregunta);
    if (stored && stored.at > entry.at) return false;
    this.#write(entry);
    return true;
  }

  /** The back end confirmed the answer given at `at`: the entry goes unless a newer one replaced it. */
  confirmed(idAplicanteExamen: string, idPregunta: string, at: number): void {
    const store = this.storage();
    const stored = this.get(idAplicanteExamen, idPregunta);
    if (!store || !stored || stored.at > at) return;
    try {
      store.removeItem(storageKey(idAplicanteExamen, idPregunta));
    } catch (error) {
      console.error('Failed to forget a confirmed answer', error);
    }
  }

  /** The resend of that question in flight, if one is. */
  inFlight(idAplicanteExamen: string, idPregunta: string): Promise<void> | null {
    return this.#inFlight.get(storageKey(idAplicanteExamen, idPregunta)) ?? null;
  }

  /** Settles once no resend of that attempt is in flight; null when none is. */
  attemptIdle(idAplicanteExamen: string): Promise<void> | null {
    const prefix = storageKey(idAplicanteExamen, '');
    const waiting = [...this.#inFlight].filter(([key]) => key.startsWith(prefix)).map(([, p]) => p);
    return waiting.length > 0 ? Promise.all(waiting).then(() => {}) : null;
  }

  /**
   * Sends every stored answer (of one attempt when given) again, newest first;
   * a confirmed one is removed. Attempts named in `skip` are left to their
   * open exam page. Never rejects; tells how many are still stored.
   */
  async resendStored(
    save: (input: RespuestaAplicante) => Promise<unknown>,
    options: { idAplicanteExamen?: string; skip?: (idAplicanteExamen: string) => boolean } = {}
  ): Promise<{ left: number }> {
    const entries = this.list(options.idAplicanteExamen).filter((e) => !options.skip?.(e.idAplicanteExamen));
    await Promise.all(
      entries.map((entry) => {
        const key = storageKey(entry.idAplicanteExamen, entry.idPregunta);
        if (this.#inFlight.has(key)) return this.#inFlight.get(key);
        const sending = (async () => {
          try {
            await save(pendingAnswerInput(entry));
            this.confirmed(entry.idAplicanteExamen, entry.idPregunta, entry.at);
          } catch (error) {
            console.warn('A stored answer could not be sent yet', error);
          } finally {
            this.#inFlight.delete(key);
          }
        })();
        this.#inFlight.set(key, sending);
        return sending;
      })
    );
    return { left: this.list(options.idAplicanteExamen).length };
  }

  #read(key: string): PendingAnswer | null {
    const store = this.storage();
    if (!store) return null;
    let raw: string | null;
    try {
      raw = store.getItem(key);
    } catch {
      return null;
    }
    if (raw === null) return null;
    try {
      const parsed: unknown = JSON.parse(raw);
      return isPending(parsed) ? parsed : null;
    } catch {
      return null;
    }
  }

  #write(entry: PendingAnswer): void {
    const store = this.storage();
    if (!store) return;
    try {
      store.setItem(storageKey(entry.idAplicanteExamen, entry.idPregunta), JSON.stringify(entry));
    } catch (error) {
      // A full storage must not stop the exam: the answer is still being sent.
      console.error('Failed to keep an unconfirmed answer', error);
    }
  }
}

function browserStorage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

/** The pages' one store of unconfirmed answers. */
export const pendingAnswers = new PendingAnswers(browserStorage);

/** Attempts whose exam page is open: their answers are sent by that page's engine. */
const openAttempts = new Set<string>();

export function claimAttempt(idAplicanteExamen: string): () => void {
  openAttempts.add(idAplicanteExamen);
  return () => openAttempts.delete(idAplicanteExamen);
}

export function attemptIsOpen(idAplicanteExamen: string): boolean {
  return openAttempts.has(idAplicanteExamen);
}
