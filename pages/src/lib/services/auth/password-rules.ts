// The new-password rules: the five conditions the form ticks off as the
// applicant types, and the checks made when the form is sent.
import * as m from '$lib/paraglide/messages';
import { ResultCode, type ResultCodeValue } from './codes';

export const PASSWORD_PATTERN = /^(?=.*?[A-Z])(?=.*?[a-z])(?=.*?[0-9])(?=.*?[#?!@$%^&*-]).{8,}$/;

export interface PasswordRule {
  id: 'length' | 'uppercase' | 'lowercase' | 'digit' | 'special';
  label: () => string;
  test: (password: string) => boolean;
}

export const PASSWORD_RULES: readonly PasswordRule[] = [
  { id: 'length', label: () => 'Mínimo 8 caracteres', test: (p) => p.length >= 8 },
  { id: 'uppercase', label: m.password_rule_uppercase, test: (p) => /[A-Z]/.test(p) },
  { id: 'lowercase', label: m.password_rule_lowercase, test: (p) => /[a-z]/.test(p) },
  { id: 'digit', label: () => 'Mínimo 1 número', test: (p) => /[0-9]/.test(p) },
  { id: 'special', label: m.password_rule_special, test: (p) => /[#?!@$%^&*-]/.test(p) }
];

/**
 * The checks of the new-password form, in order: both fields filled, both
 * equal, the password pattern. Null when the form may be sent.
 */
export function checkNewPasswordForm(password: string, confirmation: string): ResultCodeValue | null {
  if (password === '' || confirmation === '') return ResultCode.REQUIRED_FIELDS;
  if (password !== confirmation) return ResultCode.PASSWORDS_NOT_MATCH;
  if (!PASSWORD_PATTERN.test(password)) return ResultCode.PASSWORD_CONSTRAINTS;
  return null;
}
