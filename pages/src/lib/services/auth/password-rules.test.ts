import { describe, expect, it } from 'vitest';
import { ResultCode } from './codes';
import { PASSWORD_PATTERN, PASSWORD_RULES, checkNewPasswordForm } from './password-rules';

const met = (password: string) =>
  Object.fromEntries(PASSWORD_RULES.map((rule) => [rule.id, rule.test(password)]));

describe('password rules', () => {
  it.each([
    ['', { length: false, uppercase: false, lowercase: false, digit: false, special: false }],
    ['abcdefgh', { length: true, uppercase: false, lowercase: true, digit: false, special: false }],
    ['ABCDEFG1', { length: true, uppercase: true, lowercase: false, digit: true, special: false }],
    ['Aa1#', { length: false, uppercase: true, lowercase: true, digit: true, special: true }],
    ['Nueva#2025', { length: true, uppercase: true, lowercase: true, digit: true, special: true }],
    // Only the ten listed characters count as special.
    ['Nueva_2025', { length: true, uppercase: true, lowercase: true, digit: true, special: false }],
    ['Nueva-2025', { length: true, uppercase: true, lowercase: true, digit: true, special: true }],
    ['ÁÉÍÓÚáéí1#', { length: true, uppercase: false, lowercase: false, digit: true, special: true }]
  ])('%j', (password, expected) => {
    expect(met(password)).toEqual(expected);
  });

  it('the five rules together are the pattern', () => {
    for (const password of ['', 'Nueva#2025', 'nueva#2025', 'Nueva#20', 'Nueva#2', 'Nu3va?!x', 'NUEVA#2025a']) {
      expect(PASSWORD_PATTERN.test(password)).toBe(PASSWORD_RULES.every((rule) => rule.test(password)));
    }
  });

  it('labels: fixed texts and translated messages', () => {
    expect(PASSWORD_RULES.map((rule) => rule.label())).toEqual([
      'Mínimo 8 caracteres',
      'Mínimo 1 mayúscula',
      'Mínimo 1 minúscula',
      'Mínimo 1 número',
      'Mínimo 1 carácter especial ( #?!@$%^&*- )'
    ]);
  });
});

describe('checkNewPasswordForm: checks in order', () => {
  it.each([
    ['', '', ResultCode.REQUIRED_FIELDS],
    ['Nueva#2025', '', ResultCode.REQUIRED_FIELDS],
    ['', 'Nueva#2025', ResultCode.REQUIRED_FIELDS],
    ['corta', 'otra', ResultCode.PASSWORDS_NOT_MATCH],
    ['Nueva#2025', 'Nueva#2026', ResultCode.PASSWORDS_NOT_MATCH],
    ['corta', 'corta', ResultCode.PASSWORD_CONSTRAINTS],
    ['nueva#2025', 'nueva#2025', ResultCode.PASSWORD_CONSTRAINTS],
    // Blanks count as typed: nothing is trimmed.
    [' Nueva#2025', 'Nueva#2025', ResultCode.PASSWORDS_NOT_MATCH],
    ['Nueva#2025', 'Nueva#2025', null]
  ])('%j / %j', (password, confirmation, expected) => {
    expect(checkNewPasswordForm(password, confirmation)).toBe(expected);
  });
});
