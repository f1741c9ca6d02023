// Where the exam's kept entries live in the journal of what is kept (the same
// keys earlier versions used in local storage).
export const KEPT_ANSWER_PREFIX = 'zelvane.kept-answer.';
/** Entries written before answers had an owner. */
export const LEGACY_ANSWER_PREFIX = 'zelvane.pending-answer.';
export const KEPT_FINISH_PREFIX = 'zelvane.kept-finish.';
