// The end state of an attempt ("4" the applicant finished, "5" the time ran
// out) until the back end has recorded it. Both state mutations must answer
// `true`; until they have, the state is kept in the pages' journal of what is
// kept (on disk, see kept-store) under the applicant it belongs to, retried
// (spaced) while the program runs and that applicant is signed in, and sent
// again at that applicant's next sign-in. The exam page asks whether its
// attempt's finish is still waiting, to say so: it waits only once it is on
// disk, since only then can it be sent at the next sign-in. A mutation whose
// reply was lost (or answered an error after it was applied) may have been
// recorded all the same: before a state is sent again, the attempt's state is
// read back, and a side that shows it already counts as recorded.
import { KEPT_FINISH_PREFIX } from './kept-keys';
import { retryDelayMs } from './answer-delivery.svelte';
import type { KeptStorage } from './pending-answers';
import { outcomeUnknown, requireStored } from './save-outcome';

export { KEPT_FINISH_PREFIX };

export type EndState = '4' | '5';

export interface KeptFinish {
  /** The applicant whose attempt ended (the user's stable id). */
  owner: string;
  idAplicanteExamen: string;
  idEstado: EndState;
  /** `TgChangeEstadoAplicanteExamen` has been recorded. */
  tg: boolean;
  /** `SpChangeEstadoAplicanteExamen` has been recorded. */
  sp: boolean;
}

/** The two state mutations of the data services. */
export interface EndStatePort {
  updateTgEstadoAplicanteExamen(change: { idAplicanteExamen: string; idEstado: string }): Promise<unknown>;
  updateSpChangeEstadoAplicanteExamen(change: { idAplicanteExamen: string; idEstado: string }): Promise<unknown>;
  /** The attempt's state as each side holds it (null where it does not show it). */
  getAttemptStates?(idAplicanteExamen: string): Promise<{ tg: string | null; sp: string | null }>;
}

type Storage = KeptStorage & {
  /** Whether the disk holds a value of the key (a store without the answer holds everything it has on disk). */
  onDisk?(key: string): boolean;
};

export interface KeptFinishesDeps {
  storage: () => Storage | null;
  data: () => EndStatePort;
  /** The signed-in applicant's stable id ('' when nobody is). */
  signedIn: () => string;
  /** The wait before the next round after `failures` rounds in a row ended without both recorded. */
  retryDelayMs?: (failures: number) => number;
}

const part = (id: string) => encodeURIComponent(id);
const keyOf = (owner: string, idAplicanteExamen: string) => `${KEPT_FINISH_PREFIX}${part(owner)}.${part(idAplicanteExamen)}`;

function parse(key: string, raw: string | null): KeptFinish | null {
  if (raw === null) return null;
  try {
    const v = JSON.parse(raw) as KeptFinish;
    const valid =
      typeof v === 'object' &&
      v !== null &&
      typeof v.owner === 'string' &&
      v.owner !== '' &&
      typeof v.idAplicanteExamen === 'string' &&
      (v.idEstado === '4' || v.idEstado === '5') &&
      typeof v.tg === 'boolean' &&
      typeof v.sp === 'boolean';
    return valid && keyOf(v.owner, v.idAplicanteExamen) === key ? v : null;
  } catch {
    return null;
  }
}

interface Run {
  failures: number;
  /** A mutation of the last round failed with an unknown outcome: it may have been recorded all the same. */
  unsure: boolean;
  timer: ReturnType<typeof setTimeout> | null;
  sending: Promise<void> | null;
}

export class KeptFinishes {
  readonly #runs = new Map<string, Run>();
  readonly #watchers = new Set<() => void>();
  readonly #retryDelayMs: (failures: number) => number;

  constructor(private readonly deps: KeptFinishesDeps) {
    this.#retryDelayMs = deps.retryDelayMs ?? retryDelayMs;
  }

  /** Keeps the attempt's end state and sends both mutations; resolves once this first round has ended. */
  record(owner: string, idAplicanteExamen: string, idEstado: EndState): Promise<void> {
    if (!owner || !idAplicanteExamen) {
      // Nobody to keep it for: sent once, as before there was storage.
      return this.#sendRound({ owner, idAplicanteExamen, idEstado, tg: false, sp: false }).then(() => {});
    }
    const kept = this.get(owner, idAplicanteExamen);
    // A second end state of the same attempt starts again from nothing recorded.
    const entry: KeptFinish = kept?.idEstado === idEstado ? kept : { owner, idAplicanteExamen, idEstado, tg: false, sp: false };
    this.#write(entry);
    this.#notify();
    // Once on disk it waits for the next sign-in too: whoever watches learns it then.
    this.whenKept().then(
      () => this.#notify(),
      (error: unknown) => console.error('The end state of the exam is not on disk yet', error)
    );
    // Nothing of it was sent yet: the first round needs no read-back.
    return this.#start(entry, false);
  }

  /** Settles once every end state kept so far is on disk; rejects when some could not be written yet. */
  async whenKept(): Promise<void> {
    const store = this.deps.storage();
    if (!store) throw new Error('No store for end states: they are kept in this page only');
    await store.whenKept?.();
  }

  /** The kept end state of an attempt, if it still waits to be recorded. */
  get(owner: string, idAplicanteExamen: string): KeptFinish | null {
    const key = keyOf(owner, idAplicanteExamen);
    try {
      return parse(key, this.deps.storage()?.getItem(key) ?? null);
    } catch {
      return null;
    }
  }

  /** The attempt's end state is kept on disk and still waits to be recorded (so it is also sent at the next sign-in). */
  waiting(owner: string, idAplicanteExamen: string): boolean {
    const key = keyOf(owner, idAplicanteExamen);
    if (this.get(owner, idAplicanteExamen) === null) return false;
    const store = this.deps.storage();
    return store?.onDisk ? store.onDisk(key) : true;
  }

  /** Where the attempt's end state is: recorded (nothing waits), kept on disk, or in memory only. */
  where(owner: string, idAplicanteExamen: string): 'recorded' | 'kept' | 'memory' {
    if (this.get(owner, idAplicanteExamen) === null) return 'recorded';
    return this.waiting(owner, idAplicanteExamen) ? 'kept' : 'memory';
  }

  /** Every kept end state of the applicant. */
  list(owner: string): KeptFinish[] {
    const store = this.deps.storage();
    if (!store || !owner) return [];
    const prefix = `${KEPT_FINISH_PREFIX}${part(owner)}.`;
    const found: KeptFinish[] = [];
    for (let i = 0; i < store.length; i++) {
      const key = store.key(i);
      if (!key?.startsWith(prefix)) continue;
      const entry = parse(key, store.getItem(key));
      if (entry) found.push(entry);
    }
    return found;
  }

  /**
   * At sign-in: sends the applicant's kept end states again (each keeps being
   * retried while it is signed in), each read back first: an earlier session's
   * request may have been recorded without its reply.
   */
  async resend(owner: string): Promise<void> {
    await Promise.all(this.list(owner).map((entry) => this.#start(entry)));
  }

  /** Calls `run` whenever some kept end state changes; returns the way to stop. */
  watch(run: () => void): () => void {
    this.#watchers.add(run);
    return () => this.#watchers.delete(run);
  }

  #start(entry: KeptFinish, readFirst = true): Promise<void> {
    const key = keyOf(entry.owner, entry.idAplicanteExamen);
    let run = this.#runs.get(key);
    if (!run) {
      run = { failures: 0, unsure: false, timer: null, sending: null };
      this.#runs.set(key, run);
    }
    if (run.sending) return run.sending;
    if (run.timer !== null) clearTimeout(run.timer);
    run.timer = null;
    return this.#attempt(key, run, readFirst);
  }

  #attempt(key: string, run: Run, readFirst = true): Promise<void> {
    const sending = (async () => {
      const entry = this.#read(key);
      // Recorded meanwhile, or not this applicant's session any more: it waits for their next sign-in.
      if (!entry || this.deps.signedIn() !== entry.owner) {
        this.#runs.delete(key);
        return;
      }
      if (readFirst) await this.#readBack(entry);
      run.unsure = false;
      const done = (entry.tg && entry.sp) || (await this.#sendRound(entry, () => (run.unsure = true)));
      if (done) {
        this.#runs.delete(key);
        return;
      }
      run.failures += 1;
      run.timer = setTimeout(() => {
        run.timer = null;
        // Plainly refused: nothing to read back. A lost reply may hide a record.
        void this.#attempt(key, run, run.unsure);
      }, this.#retryDelayMs(run.failures));
    })().finally(() => {
      run.sending = null;
    });
    run.sending = sending;
    return sending;
  }

  /** Marks what the back end shows recorded already; a failed read-back leaves the round to send as before. */
  async #readBack(entry: KeptFinish): Promise<void> {
    const read = this.deps.data().getAttemptStates;
    if (!read || (entry.tg && entry.sp)) return;
    try {
      const states = await read.call(this.deps.data(), entry.idAplicanteExamen);
      if (!entry.tg && states.tg === entry.idEstado) this.#mark(entry, 'tg');
      if (!entry.sp && states.sp === entry.idEstado) this.#mark(entry, 'sp');
    } catch (error) {
      console.warn('The state of the attempt could not be read back; the end state is sent again', error);
    }
  }

  /** Sends whichever of the two mutations is not recorded yet, together; true once both are. */
  async #sendRound(entry: KeptFinish, onUnsure?: () => void): Promise<boolean> {
    const data = this.deps.data();
    const change = { idAplicanteExamen: entry.idAplicanteExamen, idEstado: entry.idEstado };
    const send = async (which: 'tg' | 'sp') => {
      if (entry[which]) return;
      try {
        const reply =
          which === 'tg' ? await data.updateTgEstadoAplicanteExamen(change) : await data.updateSpChangeEstadoAplicanteExamen(change);
        requireStored(which === 'tg' ? 'TgChangeEstadoAplicanteExamen' : 'SpChangeEstadoAplicanteExamen', reply);
        this.#mark(entry, which);
      } catch (error) {
        console.warn('The end state of the exam is not recorded yet; it is kept and sent again', error);
        if (outcomeUnknown(error)) onUnsure?.();
      }
    };
    await Promise.all([send('tg'), send('sp')]);
    return entry.tg && entry.sp;
  }

  #mark(entry: KeptFinish, which: 'tg' | 'sp'): void {
    entry[which] = true;
    if (!entry.owner || !entry.idAplicanteExamen) return;
    const kept = this.get(entry.owner, entry.idAplicanteExamen);
    // A different end state written meanwhile keeps its own progress.
    if (!kept || kept.idEstado !== entry.idEstado) return;
    const updated = { ...kept, [which]: true };
    if (updated.tg && updated.sp) this.#remove(keyOf(entry.owner, entry.idAplicanteExamen));
    else this.#write(updated);
    this.#notify();
  }

  #read(key: string): KeptFinish | null {
    try {
      return parse(key, this.deps.storage()?.getItem(key) ?? null);
    } catch {
      return null;
    }
  }

  #write(entry: KeptFinish): void {
    try {
      this.deps.storage()?.setItem(keyOf(entry.owner, entry.idAplicanteExamen), JSON.stringify(entry));
    } catch (error) {
      console.error('Failed to keep the end state of the exam', error);
    }
  }

  #remove(key: string): void {
    try {
      this.deps.storage()?.removeItem(key);
    } catch (error) {
      console.error('Failed to forget a recorded end state', error);
    }
  }

  #notify(): void {
    for (const run of [...this.#watchers]) run();
  }
}
