import { describe, expect, it } from 'vitest';
import { applicantFullName } from './session';

describe('applicantFullName', () => {
  it.each([
    [{ nombre: 'Ana', primerApellido: 'Ruiz', segundoApellido: 'Paz' }, 'Ana Ruiz Paz'],
    [{ nombre: 'Ana' }, 'Ana'],
    [{ nombre: 'Ana', primerApellido: '', segundoApellido: null }, 'Ana'],
    [{ nombre: '', primerApellido: 'Ruiz', segundoApellido: 'Paz' }, 'Ruiz Paz'],
    [{ nombre: '  ', primerApellido: null }, '']
  ])('%o', (card, expected) => {
    expect(applicantFullName(card)).toBe(expected);
  });
});
