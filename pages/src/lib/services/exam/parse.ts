// Turns a question's stored description into one of the three question kinds,
// and the older question record into a multiple-choice question.
import {
  QuestionType,
  type ColumnItem,
  type ExamQuestion,
  type PreguntaRecord,
  type QuestionOption
} from './types';

type Json = Record<string, unknown>;

const isPresent = (value: unknown): boolean => value !== undefined && value !== null;
const isObject = (value: unknown): value is Json =>
  typeof value === 'object' && value !== null && !Array.isArray(value);

/** The first of `keys` that is present on `source`, taken only when it is a text. */
function firstText(source: Json, keys: string[]): string {
  for (const key of keys) {
    if (isPresent(source[key])) return typeof source[key] === 'string' ? (source[key] as string) : '';
  }
  return '';
}

function columnItems(value: unknown, side: 'left' | 'right'): ColumnItem[] {
  if (!Array.isArray(value)) return [];
  return value.map((item, i) => {
    const fallbackId = `${side}_${i}`;
    if (typeof item === 'string') return { id: fallbackId, text: item };
    if (!isObject(item)) return { id: fallbackId, text: '' };
    const id = item.id;
    const usableId = (typeof id === 'string' && id !== '') || (typeof id === 'number' && id !== 0 && !Number.isNaN(id));
    return { id: usableId ? String(id) : fallbackId, text: firstText(item, ['texto', 'cuerpo', 'contenido']) };
  });
}

function choiceOptions(value: unknown): QuestionOption[] {
  if (!Array.isArray(value)) return [];
  const options = value.map((raw, i): QuestionOption => {
    const item = isObject(raw) ? raw : {};
    const hasId = isPresent(item.id);
    return {
      id: hasId ? String(item.id) : String(i),
      answerId: hasId ? (item.id as string | number) : i,
      text: firstText(item, ['contenido', 'texto', 'cuerpo'])
    };
  });
  // Blank options are dropped after numbering, so the rest keep their received positions.
  return options.filter((option) => option.text.trim() !== '');
}

/**
 * Parses the `detalle` text of a question description. Returns null when it
 * gives no usable question (absent, not JSON, or not a JSON object); the
 * caller then falls back to the older question record.
 */
export function parseQuestionDetail(idReactivo: string, detalle: string | null | undefined): ExamQuestion | null {
  if (typeof detalle !== 'string') return null;
  let parsed: unknown;
  try {
    parsed = JSON.parse(detalle);
  } catch {
    return null;
  }
  // A bare number, text or list describes no question either.
  if (!isObject(parsed)) return null;

  const type = isPresent(parsed.tipo) ? parsed.tipo : QuestionType.multipleChoice;
  const rawAnchor = parsed.preguntaAncla;
  const anchor =
    typeof rawAnchor === 'string'
      ? rawAnchor
      : isObject(rawAnchor) && typeof rawAnchor.cuerpo === 'string'
        ? rawAnchor.cuerpo
        : '';
  const body = typeof parsed.cuerpo === 'string' ? parsed.cuerpo : '';
  const base = { id: idReactivo, anchor, body };

  if (type === QuestionType.openAnswer) return { ...base, type: QuestionType.openAnswer };
  if (type === QuestionType.columnRelation) {
    return {
      ...base,
      type: QuestionType.columnRelation,
      leftColumn: columnItems(parsed.columna1, 'left'),
      rightColumn: columnItems(parsed.columna2, 'right')
    };
  }
  return {
    ...base,
    type: QuestionType.multipleChoice,
    options: choiceOptions(parsed.respuestas),
    multiple: Boolean(parsed.masDeUnaRespuesta ?? false)
  };
}

/** The older question record as a multiple-choice question; blank options are kept here. */
export function questionFromPregunta(record: PreguntaRecord): ExamQuestion {
  const entries = (record.respuestas ?? []).filter((entry) => entry !== null && entry !== undefined);
  return {
    id: record.id,
    type: QuestionType.multipleChoice,
    anchor: record.preguntaAncla?.cuerpo ?? '',
    body: record.cuerpo ?? '',
    multiple: Boolean(record.masDeUnaRespuesta ?? false),
    options: entries.map((entry, i) => {
      const hasId = isPresent(entry!.id);
      return {
        id: hasId ? String(entry!.id) : String(i),
        answerId: hasId ? (entry!.id as string | number) : i,
        text: entry!.cuerpo ?? ''
      };
    })
  };
}
