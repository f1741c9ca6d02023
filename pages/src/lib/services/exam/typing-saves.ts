// A typed answer is kept while it is typed: about a second after the typing pauses it is kept in
// the pages' journal (on disk), and a few seconds after the pause it is saved (sent), newest-wins
// like every other answer; losing the focus saves at once. Never a request per keystroke: every
// keystroke only moves the two waits on.

/** After this pause in typing the text is kept on disk. */
export const KEEP_AFTER_TYPING_MS = 1000;
/** After this pause in typing the text is saved. */
export const SAVE_AFTER_TYPING_MS = 3000;

export interface TypingSavesOptions {
  /** Keeps the answer of `questionId` without sending it. */
  keep(questionId: string): void;
  /** Saves the answer of `questionId`. */
  save(questionId: string): void;
  keepAfterMs?: number;
  saveAfterMs?: number;
}

export class TypingSaves {
  #keep: ReturnType<typeof setTimeout> | null = null;
  #save: ReturnType<typeof setTimeout> | null = null;

  constructor(private readonly options: TypingSavesOptions) {}

  /** The applicant typed into the answer of `questionId`. */
  typed(questionId: string): void {
    this.cancel();
    this.#keep = setTimeout(() => {
      this.#keep = null;
      this.options.keep(questionId);
    }, this.options.keepAfterMs ?? KEEP_AFTER_TYPING_MS);
    this.#save = setTimeout(() => {
      this.#save = null;
      this.options.save(questionId);
    }, this.options.saveAfterMs ?? SAVE_AFTER_TYPING_MS);
  }

  /** Nothing more to do for what was typed: it was saved otherwise (focus lost, another question). */
  cancel(): void {
    if (this.#keep !== null) clearTimeout(this.#keep);
    if (this.#save !== null) clearTimeout(this.#save);
    this.#keep = this.#save = null;
  }
}
