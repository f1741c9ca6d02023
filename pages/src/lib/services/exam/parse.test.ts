import { describe, expect, it } from 'vitest';
import { parseQuestionDetail, questionFromPregunta } from './parse';

const d = (value: unknown) => JSON.stringify(value);

describe('parseQuestionDetail', () => {
  it.each([
    ['absent', undefined],
    ['null', null],
    ['not JSON', '{tipo: open'],
    ['the JSON value null', 'null'],
    ['a bare number', '5'],
    ['a list', '[1, 2]']
  ])('gives no question for a description that is %s', (_what, detalle) => {
    expect(parseQuestionDetail('q1', detalle as string | null | undefined)).toBeNull();
  });

  it.each([
    ['no tipo', {}, 'multiple_choice'],
    ['tipo null', { tipo: null }, 'multiple_choice'],
    ['an unknown tipo', { tipo: 'essay' }, 'multiple_choice'],
    ['open_answer', { tipo: 'open_answer' }, 'open_answer'],
    ['column_relation', { tipo: 'column_relation' }, 'column_relation']
  ])('takes the kind from %s', (_what, value, type) => {
    const q = parseQuestionDetail('q1', d(value))!;
    expect(q.type).toBe(type);
    expect(q.id).toBe('q1');
  });

  it.each([
    ['a text', '<p>ctx</p>', '<p>ctx</p>'],
    ['an object with cuerpo', { cuerpo: '<b>ctx</b>' }, '<b>ctx</b>'],
    ['an object without a text cuerpo', { cuerpo: 5 }, ''],
    ['absent', undefined, ''],
    ['a number', 7, '']
  ])('reads preguntaAncla given as %s', (_what, preguntaAncla, anchor) => {
    expect(parseQuestionDetail('q', d({ tipo: 'open_answer', preguntaAncla, cuerpo: 'B' }))).toEqual({
      id: 'q', type: 'open_answer', anchor, body: 'B'
    });
  });

  it('takes the body only when it is a text', () => {
    expect(parseQuestionDetail('q', d({ cuerpo: { x: 1 } }))!.body).toBe('');
  });

  it.each([
    ['text ids', [{ id: 'a', contenido: 'A' }], [{ id: 'a', answerId: 'a', text: 'A' }]],
    ['number ids', [{ id: 7, contenido: 'A' }], [{ id: '7', answerId: 7, text: 'A' }]],
    ['id 0', [{ id: 0, texto: 'zero' }], [{ id: '0', answerId: 0, text: 'zero' }]],
    ['no id', [{ texto: 'A' }, { id: null, cuerpo: 'B' }], [
      { id: '0', answerId: 0, text: 'A' }, { id: '1', answerId: 1, text: 'B' }
    ]],
    ['contenido before texto before cuerpo', [{ id: 1, cuerpo: 'c', texto: 't', contenido: 'k' }, { id: 2, cuerpo: 'c', texto: 't' }],
      [{ id: '1', answerId: 1, text: 'k' }, { id: '2', answerId: 2, text: 't' }]],
    // The first present text field decides, even when it is not a text: the option is then blank and dropped.
    ['a present non-text contenido', [{ id: 1, contenido: 5, texto: 'x' }], []],
    ['a blank first and an id-less second', [{ id: 7, contenido: ' ' }, { texto: 'B' }], [{ id: '1', answerId: 1, text: 'B' }]],
    ['null and non-object entries', [null, 'x', { id: 3, texto: 'C' }], [{ id: '3', answerId: 3, text: 'C' }]]
  ])('builds options with %s', (_what, respuestas, options) => {
    const q = parseQuestionDetail('q', d({ respuestas }));
    expect(q).toMatchObject({ type: 'multiple_choice', options, multiple: false });
  });

  it.each([
    [true, true],
    [false, false],
    [null, false],
    [undefined, false]
  ])('reads masDeUnaRespuesta %s as %s', (masDeUnaRespuesta, multiple) => {
    expect(parseQuestionDetail('q', d({ masDeUnaRespuesta }))).toMatchObject({ multiple });
  });

  it('gives no options when respuestas is not a list', () => {
    expect(parseQuestionDetail('q', d({ respuestas: { id: 1 } }))).toMatchObject({ options: [] });
  });

  it.each([
    ['texts', ['x', 'y'], ['z'], [{ id: 'left_0', text: 'x' }, { id: 'left_1', text: 'y' }], [{ id: 'right_0', text: 'z' }]],
    ['objects', [{ id: 11, texto: 'H2O' }, { id: 'n', cuerpo: 'NaCl' }], [{ id: 21, contenido: 'Agua' }],
      [{ id: '11', text: 'H2O' }, { id: 'n', text: 'NaCl' }], [{ id: '21', text: 'Agua' }]],
    ['falsy ids named by position', [{ id: 0, texto: 'a' }, { id: '', texto: 'b' }, { texto: 'c' }], [],
      [{ id: 'left_0', text: 'a' }, { id: 'left_1', text: 'b' }, { id: 'left_2', text: 'c' }], []],
    ['texto before cuerpo before contenido; empty texts kept', [{ id: 1, contenido: 'k', cuerpo: 'c', texto: 't' }, { id: 2 }], [],
      [{ id: '1', text: 't' }, { id: '2', text: '' }], []],
    ['non-lists', 'x', null, [], []]
  ])('builds columns given as %s', (_what, columna1, columna2, leftColumn, rightColumn) => {
    const q = parseQuestionDetail('q', d({ tipo: 'column_relation', columna1, columna2 }));
    expect(q).toMatchObject({ type: 'column_relation', leftColumn, rightColumn });
  });
});

describe('questionFromPregunta', () => {
  it('gives a multiple-choice question that keeps blank options', () => {
    expect(
      questionFromPregunta({
        id: '7006',
        cuerpo: '<p>¿Cuántos lados?</p>',
        preguntaAncla: { id: '9', cuerpo: '<p>Geometría</p>' },
        masDeUnaRespuesta: true,
        respuestas: [null, { id: '1', cuerpo: '' }, { cuerpo: 'Seis' }, { id: 0, cuerpo: null }]
      })
    ).toEqual({
      id: '7006',
      type: 'multiple_choice',
      anchor: '<p>Geometría</p>',
      body: '<p>¿Cuántos lados?</p>',
      multiple: true,
      options: [
        { id: '1', answerId: '1', text: '' },
        { id: '1', answerId: 1, text: 'Seis' },
        { id: '0', answerId: 0, text: '' }
      ]
    });
  });

  it.each([
    ['no anchor', { id: 'p' }, { anchor: '', body: '', multiple: false, options: [] }],
    ['an anchor without cuerpo', { id: 'p', preguntaAncla: { id: '1' } }, { anchor: '' }]
  ])('handles %s', (_what, record, expected) => {
    expect(questionFromPregunta(record)).toMatchObject(expected);
  });
});
