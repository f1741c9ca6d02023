// One signed-in session of the pages, from the sign-in (or the start-up
// restore) to its end. Every piece of work the session starts (a renewal, a
// request, a subscription, a timer) takes the scope that is current when it
// starts and checks `live` before it changes anything: an answer that arrives
// after its session has ended changes nothing, whatever session is open then.
//
// A session ends in three steps. Its end is asked for (a log-out, by the
// applicant or a supervisor): from then on it is no longer `open`, and nothing
// new of it starts (no entry into the signed-in area, no subscription, no
// record of an active session, no scheduled renewal), while what it has under
// way (the pages' steps before leaving) may still finish its writes. Then its
// sign-out begins (`beginEnding`): it writes nothing more. Then it is over.
import type { GatedStorage } from './gated-storage';

/** What work outside the sign-in service needs of its session. */
export interface SessionMark {
  /** True until the session starts to end: its work may still change what the pages and the back end hold. */
  readonly live: boolean;
  /** True until the session's end is asked for: only then may new work of the session start. */
  readonly open: boolean;
}

let lastId = 0;

export class SessionScope implements SessionMark {
  readonly id = ++lastId;
  private leaving = false;
  private ending = false;
  private over = false;
  private readonly endRuns = new Set<() => void>();

  /** `storage`: the user-pool library's storage as this session sees it. */
  constructor(readonly storage: GatedStorage) {}

  /** True until the session starts to end: its work may still change what the pages hold. */
  get live(): boolean {
    return !this.ending && !this.over;
  }

  get open(): boolean {
    return !this.leaving && this.live;
  }

  get ended(): boolean {
    return this.over;
  }

  /** The session's end was asked for: nothing new of it starts; its work under way may still write. */
  beginLeaving(): void {
    this.leaving = true;
  }

  /**
   * The session's sign-out has begun: from now on its work writes nothing, and
   * only the sign-out itself may still remove its stored tokens.
   */
  beginEnding(): void {
    if (this.over) return;
    this.ending = true;
    this.storage.narrow('removals');
  }

  /** The session is over: its view of the storage closes and every end step runs once. */
  end(): void {
    if (this.over) return;
    this.ending = true;
    this.over = true;
    this.storage.narrow('closed');
    const runs = [...this.endRuns];
    this.endRuns.clear();
    for (const run of runs) {
      try {
        run();
      } catch (error) {
        console.error('A step at the end of the session failed', error);
      }
    }
  }

  /** Runs `run` when the session ends (at once when it has). The returned function cancels it. */
  onEnd(run: () => void): () => void {
    if (this.over) {
      run();
      return () => {};
    }
    this.endRuns.add(run);
    return () => this.endRuns.delete(run);
  }
}
