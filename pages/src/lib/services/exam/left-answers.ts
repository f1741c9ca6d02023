// What an exam page leaves unresolved when it is left (finish, exit, time-out):
// answers the back end has not confirmed, or whose question is still in doubt
// (an older request of it may still land). They are kept in the pages'
// storage; this resolves them in the background while their applicant stays
// signed in, by the same read-back as the page: once no request in doubt can
// arrive any more, the attempt's stored answers are read back, a kept answer
// the back end holds is forgotten, and the others go again (one request per
// question at a time), round after round, spaced. An attempt whose exam page
// is open again is left to that page. A run belongs to the session it began
// in: it goes on while a sign-out of that session waits for it (`hold`), and
// sends nothing once that session has begun to end or another applicant is
// signed in.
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
  /**
   * The session a run begins in: the run sends nothing once it is no longer
   * live; once its end is asked for (no longer open) it only resolves a doubt
   * (one round after the last doubt is over) and leaves the rest to the next
   * sign-in.
   */
  session?(): { readonly live: boolean; readonly open: boolean };
  /** A sign-out of the session waits for the run (within its bound). */
  hold?(run: Promise<void>): void;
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
    this.deps.hold?.(run);
    return run;
  }

  async #run(owner: string, attempt: string): Promise<void> {
    const { pending, unknownWaitMs } = this.deps;
    const wait = this.deps.wait ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
    const session = this.deps.session?.();
    const current = () => this.deps.stillCurrent(owner) && (session?.live ?? true);
    const live = () => current() && !this.deps.attemptIsOpen(attempt);
    const kept = () => pending.list(owner, attempt).filter((entry) => !PendingAnswers.held(entry));
    let doubted = false;
    for (let round = 1; live(); round++) {
      // A request of the attempt still on its way (the left page's last save) first ends, or falls in doubt.
      const idle = pending.attemptIdle(owner, attempt);
      if (idle) {
        await idle;
        continue;
      }
      const entries = kept();
      if (entries.length === 0) return;
      // The read-back comes once no request in doubt can land after it.
      const unsure = Math.max(0, ...entries.map((entry) => pending.unsureFor(entry, unknownWaitMs)));
      if (unsure > 0) {
        doubted = true;
        await wait(unsure + 1);
        continue;
      }
      // Signing out: only a doubt is resolved now; what was merely refused waits for the next sign-in.
      if (session && !session.open && !doubted) return;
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
        stillCurrent: current,
        unsureAtMostMs: unknownWaitMs,
        wait
      });
      if (kept().length === 0) return;
      // Signing out: what the back end still lacks is sent at the next sign-in.
      if (session && !session.open) return;
      await wait(roundDelayMs(round));
    }
  }
}
