import { describe, expect, test } from 'vitest';
import { institutionColors } from './institution-colors';
import { UnconventionalError } from '@apollo/client/errors';
import { DEFAULT_WARNING, hasMessage, parseRemoteAction, subscriptionFailureReason, warningText } from './remote-actions';

const message = (data: unknown) => ({ onAccionCliente: { data } });

describe('parseRemoteAction', () => {
  test.each([
    ['{"tipo":"LOG_OUT"}', { tipo: 'LOG_OUT' }],
    ['{"tipo":"ALERT","mensaje":"Mira a la cámara"}', { tipo: 'ALERT', mensaje: 'Mira a la cámara' }],
    ['{"tipo":"ALERT","mensaje":null}', { tipo: 'ALERT', mensaje: null }]
  ])('%s', (text, action) => {
    expect(parseRemoteAction(message(text))).toEqual(action);
  });

  test.each([
    ['not JSON', message('esto no es JSON')],
    ['JSON that is not an object', message('"LOG_OUT"')],
    ['null', message('null')],
    ['a list', message('[]')],
    ['no data field', { onAccionCliente: {} }],
    ['no message', undefined]
  ])('rejects %s', (_, data) => {
    expect(() => parseRemoteAction(data)).toThrow();
  });
});

describe('warningText', () => {
  test.each([
    [{ tipo: 'ALERT' }, DEFAULT_WARNING],
    [{ tipo: 'ALERT', mensaje: null }, DEFAULT_WARNING],
    [{ tipo: 'ALERT', mensaje: '' }, ''],
    [{ tipo: 'ALERT', mensaje: 'Hola' }, 'Hola'],
    [{ tipo: 'OTHER', mensaje: '' }, DEFAULT_WARNING],
    [{ tipo: 'OTHER' }, DEFAULT_WARNING],
    [{ tipo: 'OTHER', mensaje: 'Atención' }, 'Atención']
  ])('%j shows %j', (action, text) => {
    expect(warningText(action)).toBe(text);
  });

  test('hasMessage is true only for a non-empty text', () => {
    expect([{ tipo: 'A', mensaje: 'x' }, { tipo: 'A', mensaje: '' }, { tipo: 'A' }].map(hasMessage)).toEqual([
      true,
      false,
      false
    ]);
  });
});

describe('institutionColors', () => {
  const colors = '{"colors":{"primary":"#111","secondary":"#222","tertiary":"#333","neutral":"#444"}}';
  test.each([
    ['all four colours', { config: colors, color: '#999' }, { primary: '#111', secondary: '#222', tertiary: '#333', neutral: '#444' }],
    ['only secondary', { config: '{"colors":{"secondary":"#222","primary":""}}', color: '#999' }, { secondary: '#222' }],
    ['config without colours', { config: '{"logo":"x"}', color: '#999' }, {}],
    ['config not JSON, colour set', { config: '{nope', color: '#999' }, { primary: '#999' }],
    ['config not JSON, no colour', { config: '{nope', color: '' }, {}],
    ['no config, colour set', { config: null, color: '#999' }, { primary: '#999' }],
    ['empty config, colour set', { config: '', color: '#999' }, { primary: '#999' }],
    ['nothing', {}, {}]
  ])('%s', (_, institution, expected) => {
    expect(institutionColors(institution)).toEqual(expected);
  });

  test('an invalid configuration is reported', () => {
    const seen: unknown[] = [];
    institutionColors({ config: '{nope', color: '#999' }, (e) => seen.push(e));
    expect(seen).toHaveLength(1);
  });
});

describe('subscriptionFailureReason', () => {
  const linkReport = { errors: [{ message: 'Connection failed: handshake refused' }, { message: 'timeout' }] };
  test.each([
    ['the client wrapping the link report', new UnconventionalError(linkReport), 'Connection failed: handshake refused; timeout'],
    ['the link report itself', linkReport, 'Connection failed: handshake refused; timeout'],
    ['the client wrapping an Error', new UnconventionalError(new TypeError('socket closed')), 'socket closed'],
    ['the client wrapping a text', new UnconventionalError('keep-alive lost'), 'keep-alive lost']
  ])('%s', (_, error, message) => {
    expect((subscriptionFailureReason(error) as Error).message).toBe(message);
  });

  test('an error of its own shape is reported as it is', () => {
    const own = new Error('GraphQL error');
    expect(subscriptionFailureReason(own)).toBe(own);
    const wrapped = new UnconventionalError(42);
    expect(subscriptionFailureReason(wrapped)).toBe(wrapped);
  });
});
