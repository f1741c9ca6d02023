// Outcome codes of sign-in and the password change. The pages pass them around
// (also as the sign-in page's `code` query parameter) and turn them into toasts.
import * as m from '$lib/paraglide/messages';

export const ResultCode = {
  INVALID_CREDENTIALS: '2497d62ce11946fd',
  USER_NOT_FOUND: '83349eeb9d887f0b',
  REQUIRE_NEW_PASSWORD: 'b7379a0f1d5c2296',
  UNKNOWN_ERROR: 'deaf163c1860469f',
  INVALID_ACTION: '176195584f30956e',
  REQUIRED_FIELDS: '588fb0d989c6f4f7',
  PASSWORDS_NOT_MATCH: '48ccad5353030a6f',
  PASSWORD_CONSTRAINTS: '6160fd233403138b',
  SESSION_EXPIRED: 'ee13a2be3c537ba9',
  UNHANDLED_REJECTION: 'ce356cfb682a2799',
  UNHANDLED_EXCEPTION: '3f7b936fe7fac219',
  FEAT_NOT_SUPPORTED: '72a45649160e931b',
  REFRESH_TOKEN_EXPIRED: '5b054e2c15591b16',
  RECORDING_ERROR: '1f9e4fd3b464e8cd',
  MEDIA_DEVICES_ERROR: 'dd998124f43ea43d'
} as const;

export const SuccessCode = {
  PASSWORD_RESET: '8b33383c9eedccbe',
  LOGIN_SUCCESS: '6e731a6139775fe5'
} as const;

export type ResultCodeValue = (typeof ResultCode)[keyof typeof ResultCode];
export type SuccessCodeValue = (typeof SuccessCode)[keyof typeof SuccessCode];
export type AuthCode = ResultCodeValue | SuccessCodeValue;

const ALL_CODES: ReadonlySet<string> = new Set([...Object.values(ResultCode), ...Object.values(SuccessCode)]);

/** The code itself when `value` is exactly one of the seventeen codes, else null. */
export function parseAuthCode(value: string | null | undefined): AuthCode | null {
  return value != null && ALL_CODES.has(value) ? (value as AuthCode) : null;
}

export interface CodeToast {
  kind: 'error' | 'success';
  message: () => string;
}

/** Toasts of the sign-in page; codes without an entry show nothing. */
export const LOGIN_TOASTS: Partial<Record<AuthCode, CodeToast>> = {
  [ResultCode.INVALID_CREDENTIALS]: { kind: 'error', message: m.invalid_credentials },
  [ResultCode.USER_NOT_FOUND]: { kind: 'error', message: m.user_not_found_message },
  [ResultCode.UNKNOWN_ERROR]: { kind: 'error', message: m.unknown_error_contact_support },
  [ResultCode.INVALID_ACTION]: { kind: 'error', message: m.action_not_allowed },
  [ResultCode.SESSION_EXPIRED]: { kind: 'error', message: m.session_expired_message },
  // The pool refused to renew the session: the applicant signs in again.
  [ResultCode.REFRESH_TOKEN_EXPIRED]: { kind: 'error', message: m.session_ended_message },
  [ResultCode.FEAT_NOT_SUPPORTED]: { kind: 'error', message: m.auth_challenge_not_supported },
  [SuccessCode.PASSWORD_RESET]: { kind: 'success', message: m.password_changed }
};

/** Toasts of the new-password page. */
export const NEW_PASSWORD_TOASTS: Partial<Record<AuthCode, CodeToast>> = {
  [ResultCode.UNKNOWN_ERROR]: { kind: 'error', message: m.unknown_error_message },
  [ResultCode.REQUIRED_FIELDS]: { kind: 'error', message: m.required_fields_empty },
  [ResultCode.PASSWORDS_NOT_MATCH]: { kind: 'error', message: m.passwords_do_not_match },
  [ResultCode.PASSWORD_CONSTRAINTS]: { kind: 'error', message: m.password_constraints_not_met }
};
