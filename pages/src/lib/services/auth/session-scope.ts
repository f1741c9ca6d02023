// One signed-in session of the pages, from the sign-in (or the start-up
// restore) to its end. Every piece of work the session starts (a renewal, a
// request, a subscription, a timer) takes the scope that is current when it
// starts and checks `live` before it changes anything: an answer that arrives
// after its session has ended changes nothing, whatever session is open then.
import type { GatedStorage } from './gated-storage';

/** What work outside the sign-in service needs of its session: whether it still lasts. */
export interface SessionMark {
  readonly live: boolean;
}

let lastId = 0;

export class SessionScope implements SessionMark {
  readonly id = ++lastId;
  private ending = false;
  private over = false;
  private readonly endRuns = new Set<() => void>();

  /** `storage`: the user-pool library's storage as this session sees it. */
  constructor(readonly storage: GatedStorage) {}

  /** True until the session starts to end: its work may still change what the pages hold. */
  get live(): boolean {
    return !this.ending && !this.over;
  }

  get ended(): boolean {
    return this.over;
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
