// What an exam page leaves unresolved when it is left (finish, exit, time-out):
// answers the back end has not confirmed, or whose question is still in doubt
// (an older request of it may still land). They are kept in the pages'
// storage; this resolves them in the background while their applicant stays
// signed in, by the same read-back as the page: once no request in doubt can
// arrive any more, the attempt's stored answers are read back, a kept answer
// the back end holds is forgotten, and the others go again (one request per
// question at a time), round after round, spaced. An attempt whose exam page
// is open again is left to that page.
import { PendingAnswers } from './pending-answers';
import { compareReadBack } from './read-back';
import type { ExamAnswer, RespuestaAplicante, SavedAnswerRecord } from './types';

export interface LeftAnswersDeps {
  pending: PendingAnswers;
  /** `GetRespuestasCompletadas` of the attempt. */
  readBack(idAplicanteExamen: string): Promise<SavedAnswerRecord[] | null | undefined>;
  /** `SaveRespuesta`. */
  save(input: RespuestaAplicante): Promise<unknown>;
  /** Whether `owner` is still the signed-in applicant. */
  stillCurrent(owner: string): boolean;
  attemptIsOpen(idAplicanteExamen: string): boolean;
  /** How long a request whose outcome is unknown may still reach the back end. */
  unknownWaitMs: number;
  /** Resolves after `ms` milliseconds. */
  wait?(ms: number): Promise<void>;
}

/** Spacing of the rounds: doubling from 2 s, at most 30 s. */
function roundDelayMs(round: number): number {
  return Math.min(30_000, 2_000 * 2 ** Math.max(0, round - 1));
}

export class LeftAnswers {
  readonly #running = new Map<string, Promise<void>>();

  constructor(private readonly deps: LeftAnswersDeps) {}

  /** Resolves what is kept of `owner`'s attempt; one run per attempt at a time. Never rejects. */
  resolve(owner: string, idAplicanteExamen: string): Promise<void> {
    const key = JSON.stringify([owner, idAplicanteExamen]);
    const running = this.#running.get(key);
    if (running) return running;
    const run = this.#run(owner, idAplicanteExamen)
      .catch((error: unknown) => console.error('Resolving the answers left behind failed', error))
      .finally(() => this.#running.delete(key));
    this.#running.set(key, run);
    return run;
  }

  async #run(owner: string, attempt: string): Promise<void> {
    const { pending, unknownWaitMs } = this.deps;
    const wait = this.deps.wait ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
    const live = () => this.deps.stillCurrent(owner) && !this.deps.attemptIsOpen(attempt);
    const kept = () => pending.list(owner, attempt).filter((entry) => !PendingAnswers.held(entry));
    for (let round = 1; live(); round++) {
      const entries = kept();
      if (entries.length === 0) return;
      // The read-back comes once no request in doubt can land after it.
      const unsure = Math.max(0, ...entries.map((entry) => pending.unsureFor(entry, unknownWaitMs)));
      if (unsure > 0) {
        await wait(unsure + 1);
        continue;
      }
      let saved: SavedAnswerRecord[] | null | undefined;
      try {
        saved = await this.deps.readBack(attempt);
      } catch (error) {
        console.warn('The stored answers could not be read back', error);
        await wait(roundDelayMs(round));
        continue;
      }
      if (!live()) return;
      const judged = kept();
      const newest = new Map<string, ExamAnswer>(judged.map((entry) => [entry.idPregunta, entry.answer]));
      for (const id of compareReadBack(saved, newest).matching) {
        const entry = judged.find((e) => e.idPregunta === id);
        if (entry) pending.confirmed(owner, attempt, id, entry.at);
      }
      if (kept().length === 0) return;
      await pending.resendStored(owner, (input) => this.deps.save(input), {
        idAplicanteExamen: attempt,
        skip: (id) => this.deps.attemptIsOpen(id),
        stillCurrent: () => this.deps.stillCurrent(owner),
        unsureAtMostMs: unknownWaitMs,
        wait
      });
      if (kept().length === 0) return;
      await wait(roundDelayMs(round));
    }
  }
}
