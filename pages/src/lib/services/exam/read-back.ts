// Checking what the back end holds instead of assuming it. A confirmed save
// does not mean the back end still holds that answer: an older request of the
// same question (one whose reply was lost, or a copy a link repeated) may land
// after it. The attempt's stored answers are read back (`GetRespuestasCompletadas`)
// and compared with the newest answer known of each question; every question
// whose stored answer differs is sent again.
import type { ExamAnswer, SavedAnswerRecord } from './types';

/**
 * The answer's meaning: its pairs of ids, in no particular order, each id as
 * text (the back end may hand an option's number back as text, or keep the
 * pairs in another order). Null when `value` is no answer record.
 */
function answerKey(value: unknown): string | null {
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const entries = (value as { respuestas?: unknown }).respuestas;
  if (!Array.isArray(entries)) return null;
  const pairs: string[] = [];
  for (const entry of entries) {
    if (typeof entry !== 'object' || entry === null) return null;
    const { idRespuesta, idRespuestaSeleccionada } = entry as Record<string, unknown>;
    pairs.push(JSON.stringify([String(idRespuesta), String(idRespuestaSeleccionada)]));
  }
  return JSON.stringify(pairs.sort());
}

/** Whether a stored `detalle` holds the same answer as `newest` (other keys, such as a grade, do not count). */
export function holdsAnswer(detalle: string | null | undefined, newest: ExamAnswer): boolean {
  if (typeof detalle !== 'string') return false;
  let stored: unknown;
  try {
    stored = JSON.parse(detalle);
  } catch {
    return false;
  }
  const key = answerKey(stored);
  return key !== null && key === answerKey(newest);
}

export interface ReadBackComparison {
  /** Questions whose stored answer is the newest. */
  matching: string[];
  /** Questions whose stored answer is missing, unreadable or another one: the newest goes again. */
  differing: string[];
}

/**
 * Compares what the back end holds (the reply of `GetRespuestasCompletadas`)
 * with the newest answer of each question in `newest`; questions the back end
 * holds but `newest` does not name are none of this comparison's business.
 * When the back end lists a question more than once, its last record counts.
 */
export function compareReadBack(
  saved: readonly SavedAnswerRecord[] | null | undefined,
  newest: ReadonlyMap<string, ExamAnswer>
): ReadBackComparison {
  const stored = new Map<string, string | null | undefined>();
  for (const record of saved ?? []) if (record && typeof record.idPregunta === 'string') stored.set(record.idPregunta, record.detalle);
  const comparison: ReadBackComparison = { matching: [], differing: [] };
  for (const [id, answer] of newest) {
    (stored.has(id) && holdsAnswer(stored.get(id), answer) ? comparison.matching : comparison.differing).push(id);
  }
  return comparison;
}
