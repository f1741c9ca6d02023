import { describe, expect, it } from 'vitest';
import type { ColumnItem, ExamAnswer, QuestionOption } from '$lib/services/exam/types';
import {
  chipNumber,
  chipState,
  clickOption,
  curvePath,
  derivePairs,
  isOptionChosen,
  openAnswerText,
  optionBadge,
  pairItems,
  pairRows,
  removePair,
  resolveReference,
  typeOpenAnswer
} from './logic';

const answerOf = (...entries: [unknown, unknown][]): ExamAnswer => ({
  respuestas: entries.map(([a, b]) => ({ idRespuesta: a as string, idRespuestaSeleccionada: b as string })),
  acierto: null
});
const pairsOf = (answer: ExamAnswer) => derivePairs(answer, LEFT, RIGHT).map((p) => `${p.leftId}-${p.rightId}`);

const LEFT: ColumnItem[] = [{ id: 'A1', text: 'a1' }, { id: 'A2', text: 'a2' }, { id: 'A3', text: 'a3' }];
const RIGHT: ColumnItem[] = [{ id: 'B1', text: 'b1' }, { id: 'B2', text: 'b2' }, { id: 'B3', text: '' }];

describe('multiple choice', () => {
  it.each([
    [0, 'A'], [9, 'J'], [10, '11'], [11, '12']
  ])('option %i shows %s', (index, badge) => expect(optionBadge(index)).toBe(badge));

  const one: QuestionOption = { id: '1', answerId: 1, text: 'uno' };
  const two: QuestionOption = { id: 'b', answerId: 'b', text: 'dos' };

  it.each([
    ['single: a first click chooses', answerOf(), one, false, answerOf([1, 1])],
    ['single: another option replaces', answerOf([1, 1]), two, false, answerOf(['b', 'b'])],
    ['single: a second click keeps the choice', answerOf([1, 1]), one, false, answerOf([1, 1])],
    ['multiple: a click appends', answerOf([1, 1]), two, true, answerOf([1, 1], ['b', 'b'])],
    ['multiple: a second click removes every matching entry', answerOf([1, 1], ['b', 'b'], ['1', '1']), one, true, answerOf(['b', 'b'])]
  ])('%s', (_what, answer, option, multiple, expected) => {
    expect(clickOption(answer, option, multiple)).toEqual(expected);
  });

  it('compares entries as text and keeps other keys of the record', () => {
    const answer = { ...answerOf(['1', '1']), extra: true } as ExamAnswer;
    expect(isOptionChosen(answer, one)).toBe(true);
    expect(clickOption(answer, two, true)).toMatchObject({ extra: true, acierto: null });
  });
});

describe('open answer', () => {
  it.each([
    ['blanks only', '   \n ', answerOf()],
    ['nothing', '', answerOf()],
    ['a letter between blanks, kept as typed', ' a ', answerOf(['q7', ' a '])]
  ])('%s', (_what, value, expected) => expect(typeOpenAnswer(answerOf(['q7', 'old']), 'q7', value)).toEqual(expected));

  it.each([
    [answerOf(['q', 'texto']), 'texto'],
    [answerOf(['q', 5]), ''],
    [answerOf(), '']
  ])('shows the first entry text of %j', (answer, text) => expect(openAnswerText(answer)).toBe(text));
});

describe('column relation', () => {
  const numbered: ColumnItem[] = [{ id: 'x', text: '' }, { id: '5', text: '' }];
  it.each([
    ['an equal id', 'x', 'x'],
    ['an id before a position', 5, '5'],
    ['a number position', 0, 'x'],
    ['a text position', '1', '5'],
    ['a position past the end', 2, null],
    ['a fraction', 0.5, null],
    ['a negative number', -1, null],
    ['an empty text', '', null],
    ['null', null, null],
    ['an unknown text', 'zz', null]
  ])('resolves %s', (_what, reference, expected) => expect(resolveReference(reference, numbered)).toBe(expected));

  it('re-pairing A1 with B2 over A1-B1 and A2-B2 leaves one pair', () => {
    const answer = pairItems(answerOf(['A1', 'B1'], ['A2', 'B2']), LEFT, RIGHT, 'A1', 'B2');
    expect(answer).toEqual(answerOf(['A1', 'B2']));
    expect(pairsOf(answer)).toEqual(['A1-B2']);
  });

  it('resolves numeric references by position when no id matches', () => {
    expect(pairsOf(answerOf([0, '1']))).toEqual(['A1-B2']);
  });

  it('keeps unresolvable entries in the answer but shows no pair for them', () => {
    const answer = answerOf(['nope', 'B1'], ['A2', 'B2']);
    expect(pairsOf(answer)).toEqual(['A2-B2']);
    expect(pairItems(answer, LEFT, RIGHT, 'A3', 'B3').respuestas).toHaveLength(3);
  });

  it('lets later entries win on either side', () => {
    expect(pairsOf(answerOf(['A1', 'B1'], ['A1', 'B2'], ['A2', 'B2']))).toEqual(['A2-B2']);
  });

  it('pairing drops entries that resolve to either item, whatever their form', () => {
    expect(pairItems(answerOf([0, 0], ['A2', 'B1']), LEFT, RIGHT, 'A1', 'B3')).toEqual(answerOf(['A2', 'B1'], ['A1', 'B3']));
  });

  it('removing drops every entry of that left item', () => {
    expect(removePair(answerOf(['A1', 'B1'], [0, 2], ['A2', 'B2']), LEFT, 'A1')).toEqual(answerOf(['A2', 'B2']));
  });

  it('lists rows in left-column order, skipping partners without text', () => {
    const rows = pairRows(derivePairs(answerOf(['A3', 'B1'], ['A1', 'B2'], ['A2', 'B3']), LEFT, RIGHT), LEFT, RIGHT);
    expect(rows.map((r) => `${r.left.id}-${r.right.id}`)).toEqual(['A1-B2', 'A3-B1']);
  });

  it('draws the curve with control points 64 px out', () => {
    expect(curvePath(10, 20, 300, 40)).toBe('M 10 20 C 74 20, 236 40, 300 40');
  });
});

describe('question map', () => {
  const sections = [
    { id: 's1', reactivos: [{ idReactivo: 'a' }, { idReactivo: 'b' }, { idReactivo: 'c' }] },
    { id: 's2', reactivos: [{ idReactivo: 'd' }, { idReactivo: 'e' }, { idReactivo: 'f' }, { idReactivo: 'g' }] }
  ];
  it('numbers chips across sections', () => {
    const numbers = sections.map((s, si) => s.reactivos.map((_, qi) => chipNumber(sections, si, qi)));
    expect(numbers).toEqual([[1, 2, 3], [4, 5, 6, 7]]);
  });

  it.each([
    ['the current question in any state', 3, 'a', 'current'],
    ['solved', 3, 'x', 'solved'],
    ['seen', 2, 'x', 'seen'],
    ['unsolved', 1, null, 'unsolved'],
    ['a numeric text', '3', 'x', 'solved'],
    ['an unknown state', 4, 'x', null],
    ['no state', null, 'x', null],
    ['an empty text', '', 'x', null]
  ])('gives %s its class', (_what, idEstado, current, expected) => {
    expect(chipState({ idReactivo: 'a', idEstado }, current)).toBe(expected);
  });
});
