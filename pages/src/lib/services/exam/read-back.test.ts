import { describe, expect, it } from 'vitest';
import { compareReadBack, holdsAnswer } from './read-back';
import type { ExamAnswer, SavedAnswerRecord } from './types';

const answerOf = (...entries: [string | number, string | number][]): ExamAnswer => ({
  respuestas: entries.map(([a, b]) => ({ idRespuesta: a, idRespuestaSeleccionada: b })),
  acierto: null
});
const detalle = (value: unknown) => JSON.stringify(value);

describe('whether the back end holds the newest answer', () => {
  it.each([
    // what the back end holds, the newest answer, same
    ['the same text', detalle(answerOf([2, 2])), answerOf([2, 2]), true],
    ['another option', detalle(answerOf([3, 3])), answerOf([2, 2]), false],
    ['an option id as text', detalle(answerOf(['2', '2'])), answerOf([2, 2]), true],
    ['the pairs in another order', detalle(answerOf(['a', 'a'], ['c', 'c'])), answerOf(['c', 'c'], ['a', 'a']), true],
    ['one pair fewer', detalle(answerOf(['a', 'a'])), answerOf(['a', 'a'], ['c', 'c']), false],
    ['a pair twice', detalle(answerOf(['a', 'a'], ['a', 'a'])), answerOf(['a', 'a']), false],
    ['the typed text with other blanks', detalle(answerOf(['7003', 'Hola '])), answerOf(['7003', 'Hola']), false],
    ['a grade and other keys besides', detalle({ ...answerOf([1, 1]), acierto: true, extra: 1 }), answerOf([1, 1]), true],
    ['other spacing', '{ "respuestas" : [ {"idRespuestaSeleccionada":1, "idRespuesta":1} ] }', answerOf([1, 1]), true],
    ['the empty answer, for a question only seen', detalle(answerOf()), answerOf(), true],
    ['the empty answer, for an answered question', detalle(answerOf()), answerOf([1, 1]), false],
    ['no record text', null, answerOf(), false],
    ['text that is not JSON', '{"respuestas": [', answerOf(), false],
    ['JSON null', 'null', answerOf(), false],
    ['a list', '[]', answerOf(), false],
    ['no list of entries', detalle({ acierto: null }), answerOf(), false],
    ['an entry that is no object', detalle({ respuestas: [1] }), answerOf([1, 1]), false]
  ])('%s', (_what, stored, newest, same) => {
    expect(holdsAnswer(stored, newest)).toBe(same);
  });
});

describe('comparing a read-back with the newest answers', () => {
  const newest = new Map<string, ExamAnswer>([
    ['7001', answerOf([2, 2])],
    ['7002', answerOf(['a', 'a'], ['c', 'c'])],
    ['7003', answerOf(['7003', 'texto'])],
    ['7004', answerOf()]
  ]);
  it.each<[string, SavedAnswerRecord[] | null | undefined, string[], string[]]>([
    [
      'everything stored',
      [...newest].map(([idPregunta, answer]) => ({ idPregunta, detalle: detalle(answer) })),
      ['7001', '7002', '7003', '7004'],
      []
    ],
    [
      'an older answer landed last, one missing, one unreadable',
      [
        { idPregunta: '7001', detalle: detalle(answerOf([1, 1])) },
        { idPregunta: '7002', detalle: detalle(answerOf(['c', 'c'], ['a', 'a'])) },
        { idPregunta: '7003', detalle: '{broken' }
      ],
      ['7002'],
      ['7001', '7003', '7004']
    ],
    [
      'a question listed twice: its last record counts',
      [
        { idPregunta: '7001', detalle: detalle(answerOf([2, 2])) },
        { idPregunta: '7001', detalle: detalle(answerOf([1, 1])) },
        { idPregunta: '7004', detalle: detalle(answerOf([1, 1])) },
        { idPregunta: '7004', detalle: detalle(answerOf()) }
      ],
      ['7004'],
      ['7001', '7002', '7003']
    ],
    ['questions the page knows nothing of are left alone', [{ idPregunta: '7999', detalle: 'x' }], [], ['7001', '7002', '7003', '7004']],
    ['no reply at all', null, [], ['7001', '7002', '7003', '7004']]
  ])('%s', (_what, saved, matching, differing) => {
    expect(compareReadBack(saved, newest)).toEqual({ matching, differing });
  });

  it('with no newest answers compares nothing', () => {
    expect(compareReadBack([{ idPregunta: '7001', detalle: '{}' }], new Map())).toEqual({ matching: [], differing: [] });
  });
});
