// Object indexes of one folder (a session's camera chunks or screen pictures). A recording's first
// index comes from the clock, but never at or below an index already given in that folder: a clock
// set back, or two recordings begun within one second, would otherwise overwrite stored objects.
// Index order is thus always the order in which the objects were taken.
import { indexBase } from './keys';

/** The highest index given per folder, for every allocator of this run of the pages. */
const lastGiven = new Map<string, number>();

export class IndexAllocator {
  private next: number;

  constructor(
    private readonly folder: string,
    private readonly now: () => number
  ) {
    this.next = this.base();
  }

  /** The index the next object will take. */
  get peek(): number {
    return this.next;
  }

  /** Gives the next index. */
  take(): number {
    const index = this.next++;
    lastGiven.set(this.folder, Math.max(lastGiven.get(this.folder) ?? -Infinity, index));
    return index;
  }

  /** A new recording begins: its indexes start from the clock, above every index given so far. */
  startRecording(): void {
    this.next = Math.max(this.base(), this.next);
  }

  private base(): number {
    return Math.max(indexBase(this.now()), (lastGiven.get(this.folder) ?? -Infinity) + 1);
  }
}

/** Forgets every folder's indexes (tests start each case from a clean run of the pages). */
export function forgetIndexesGiven(): void {
  lastGiven.clear();
}
