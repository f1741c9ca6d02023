// The answer rules of the question views and the numbering and states of the
// question map, as plain functions over the engine's records.
import type {
  AnswerEntry,
  ColumnItem,
  ExamAnswer,
  ExamStructureQuestion,
  ExamStructureSection,
  QuestionOption
} from '$lib/services/exam/types';

/** Every change copies the record and replaces only its entries, so other keys survive. */
function withEntries(answer: ExamAnswer, entries: AnswerEntry[]): ExamAnswer {
  return { ...answer, respuestas: entries };
}

const entriesOf = (answer: ExamAnswer): AnswerEntry[] => (Array.isArray(answer?.respuestas) ? answer.respuestas : []);

// Multiple choice.

/** "A" to "J" for the first ten options, then the position counted from 1. */
export function optionBadge(index: number): string {
  return index < 10 ? String.fromCharCode(65 + index) : String(index + 1);
}

export function isOptionChosen(answer: ExamAnswer, option: QuestionOption): boolean {
  return entriesOf(answer).some((entry) => String(entry.idRespuesta) === option.id);
}

export function clickOption(answer: ExamAnswer, option: QuestionOption, multiple: boolean): ExamAnswer {
  const entry: AnswerEntry = { idRespuesta: option.answerId, idRespuestaSeleccionada: option.answerId };
  if (!multiple) return withEntries(answer, [entry]);
  const entries = entriesOf(answer);
  if (isOptionChosen(answer, option)) {
    return withEntries(answer, entries.filter((e) => String(e.idRespuesta) !== option.id));
  }
  return withEntries(answer, [...entries, entry]);
}

// Open answer.

export function openAnswerText(answer: ExamAnswer): string {
  const first = entriesOf(answer)[0]?.idRespuestaSeleccionada;
  return typeof first === 'string' ? first : '';
}

/** Blanks only give no entries; anything else is kept exactly as typed. */
export function typeOpenAnswer(answer: ExamAnswer, questionId: string, value: string): ExamAnswer {
  if (value.trim() === '') return withEntries(answer, []);
  return withEntries(answer, [{ idRespuesta: questionId, idRespuestaSeleccionada: value }]);
}

// Column relation.

export interface ColumnPair {
  leftId: string;
  rightId: string;
}

/** An item id by equal text first, then by a whole-number position; null when neither fits. */
export function resolveReference(reference: unknown, items: ColumnItem[]): string | null {
  if (reference === null || reference === undefined) return null;
  const text = String(reference);
  const byId = items.find((item) => item.id === text);
  if (byId) return byId.id;
  if (typeof reference !== 'number' && (typeof reference !== 'string' || text.trim() === '')) return null;
  const position = Number(reference);
  if (Number.isInteger(position) && position >= 0 && position < items.length) return items[position].id;
  return null;
}

/** The pairs an answer shows: later entries win, and each item is in at most one pair. */
export function derivePairs(answer: ExamAnswer, left: ColumnItem[], right: ColumnItem[]): ColumnPair[] {
  let pairs: ColumnPair[] = [];
  for (const entry of entriesOf(answer)) {
    const leftId = resolveReference(entry.idRespuesta, left);
    const rightId = resolveReference(entry.idRespuestaSeleccionada, right);
    if (leftId === null || rightId === null) continue;
    pairs = pairs.filter((p) => p.leftId !== leftId);
    pairs = pairs.filter((p) => p.rightId !== rightId);
    pairs.push({ leftId, rightId });
  }
  return pairs;
}

export function pairItems(
  answer: ExamAnswer,
  left: ColumnItem[],
  right: ColumnItem[],
  leftId: string,
  rightId: string
): ExamAnswer {
  const kept = entriesOf(answer).filter(
    (e) => resolveReference(e.idRespuesta, left) !== leftId && resolveReference(e.idRespuestaSeleccionada, right) !== rightId
  );
  return withEntries(answer, [...kept, { idRespuesta: leftId, idRespuestaSeleccionada: rightId }]);
}

export function removePair(answer: ExamAnswer, left: ColumnItem[], leftId: string): ExamAnswer {
  return withEntries(
    answer,
    entriesOf(answer).filter((e) => resolveReference(e.idRespuesta, left) !== leftId)
  );
}

/** The rows of the pairs list: left items in column order whose partner has a non-empty text. */
export function pairRows(
  pairs: ColumnPair[],
  left: ColumnItem[],
  right: ColumnItem[]
): { left: ColumnItem; right: ColumnItem }[] {
  const rows: { left: ColumnItem; right: ColumnItem }[] = [];
  for (const item of left) {
    const pair = pairs.find((p) => p.leftId === item.id);
    const partner = pair ? right.find((r) => r.id === pair.rightId) : undefined;
    if (partner && partner.text !== '') rows.push({ left: item, right: partner });
  }
  return rows;
}

/** The cubic curve between two marker centres, its control points 64 px out horizontally. */
export function curvePath(x1: number, y1: number, x2: number, y2: number): string {
  return `M ${x1} ${y1} C ${x1 + 64} ${y1}, ${x2 - 64} ${y2}, ${x2} ${y2}`;
}

// Question map.

/** Questions of all earlier sections, plus the position in the section, plus 1. */
export function chipNumber(sections: ExamStructureSection[], sectionIndex: number, questionIndex: number): number {
  let before = 0;
  for (let i = 0; i < sectionIndex; i++) before += sections[i]?.reactivos?.length ?? 0;
  return before + questionIndex + 1;
}

export type ChipState = 'current' | 'solved' | 'seen' | 'unsolved';

const STATE_CLASSES: Record<number, ChipState> = { 1: 'unsolved', 2: 'seen', 3: 'solved' };

/**
 * `current` for the current question whatever its state, else the class of
 * its stored state; a state the back end sends as a numeric text counts too.
 */
export function chipState(question: ExamStructureQuestion, currentId: string | null | undefined): ChipState | null {
  if (currentId !== null && currentId !== undefined && question.idReactivo === currentId) return 'current';
  const raw = question.idEstado;
  const state = typeof raw === 'number' ? raw : typeof raw === 'string' && raw.trim() !== '' ? Number(raw) : NaN;
  return STATE_CLASSES[state] ?? null;
}
