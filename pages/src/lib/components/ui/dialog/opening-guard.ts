/**
 * The longest usual double-click time (Windows' default; GNOME's is 400 ms):
 * a press this soon after a dialog opened may be the second half of the double
 * click whose first half opened it.
 */
export const DOUBLE_CLICK_MS = 500;

/**
 * Keeps the second click of a double click on a button that opens a dialog
 * from acting on that dialog. The dialog and its overlay cover the button as
 * soon as the first click has opened it, so the second press lands on them:
 * outside the dialog it would close it at once, and on one of its buttons it
 * would press that button unseen. While the dialog is just opening, a press
 * outside it does not dismiss it and a repeated click (the `detail` of a
 * double click's second click is 2) does not reach its buttons; a single
 * click, the keyboard and Escape act as always.
 */
export class OpeningGuard {
  #openedAt = Number.NEGATIVE_INFINITY;
  readonly #now: () => number;

  constructor(now: () => number = () => performance.now()) {
    this.#now = now;
  }

  /** The dialog's content has just been shown. */
  opened(): void {
    this.#openedAt = this.#now();
  }

  #opening(): boolean {
    return this.#now() - this.#openedAt < DOUBLE_CLICK_MS;
  }

  /** For the dialog content's `onInteractOutside`. */
  readonly onInteractOutside = (event: Event): void => {
    if (this.#opening()) event.preventDefault();
  };

  /** For the dialog content's `onclickcapture`. */
  readonly onClickCapture = (event: MouseEvent): void => {
    if (event.detail > 1 && this.#opening()) {
      event.preventDefault();
      event.stopPropagation();
    }
  };
}
