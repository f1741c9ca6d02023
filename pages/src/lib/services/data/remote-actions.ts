// Remote actions of a supervisor, as they arrive in the realtime messages:
// parsing, the warning text and the reason of a failed subscription. Pure, so
// the rules can be tested as tables.
import { UnconventionalError } from '@apollo/client/errors';

export const RemoteActionType = {
  LOG_OUT: 'LOG_OUT',
  BLOCK_EXAM: 'BLOCK_EXAM',
  ENTER_FULLSCREEN: 'ENTER_FULLSCREEN',
  EXIT_FULLSCREEN: 'EXIT_FULLSCREEN',
  ALERT: 'ALERT'
} as const;

export interface RemoteAction {
  tipo: string;
  mensaje?: string | null;
}

export const DEFAULT_WARNING = 'Advertencia!!!';

/**
 * The remote action carried by one subscription message (`onAccionCliente.data`
 * of its data). Throws when the field is missing, is not JSON, or holds JSON
 * that is not an object.
 */
export function parseRemoteAction(messageData: unknown): RemoteAction {
  const text = (messageData as { onAccionCliente?: { data?: unknown } } | null | undefined)?.onAccionCliente?.data;
  if (typeof text !== 'string') throw new Error('remote action message has no onAccionCliente.data');
  const value: unknown = JSON.parse(text);
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error('remote action is not a JSON object');
  }
  const action = value as { tipo?: unknown; mensaje?: unknown };
  return {
    tipo: typeof action.tipo === 'string' ? action.tipo : String(action.tipo ?? ''),
    ...(action.mensaje === undefined ? {} : { mensaje: action.mensaje as string | null })
  };
}

export function hasMessage(action: RemoteAction): boolean {
  return typeof action.mensaje === 'string' && action.mensaje !== '';
}

/**
 * The warning text of an action that is not one of the four commands: for
 * "ALERT" the message as given (an empty one stays empty), the default only
 * when it is absent or null; for any other type the message when it is a
 * non-empty text, else the default.
 */
export function warningText(action: RemoteAction): string {
  if (action.tipo === RemoteActionType.ALERT) {
    return action.mensaje === undefined || action.mensaje === null ? DEFAULT_WARNING : String(action.mensaje);
  }
  return hasMessage(action) ? (action.mensaje as string) : DEFAULT_WARNING;
}

/**
 * The reason of a subscription failure as the realtime link gave it. The
 * GraphQL client wraps what the link reports when it is not an `Error` (the
 * link reports `{errors: [{message}]}`) into an error whose own message says
 * only that its shape was unexpected; the link's messages are the reason.
 */
export function subscriptionFailureReason(error: unknown): unknown {
  const cause = UnconventionalError.is(error) ? error.cause : error;
  if (cause instanceof Error) return cause;
  const messages = errorMessages(cause);
  if (messages.length > 0) {
    return Object.assign(new Error(messages.join('; '), { cause: error }), { name: 'SubscriptionError' });
  }
  if (typeof cause === 'string' && cause !== '') return new Error(cause, { cause: error });
  return error;
}

function errorMessages(value: unknown): string[] {
  const errors = (value as { errors?: unknown } | null | undefined)?.errors;
  if (!Array.isArray(errors)) return [];
  return errors
    .map((e) => (typeof e === 'string' ? e : (e as { message?: unknown } | null)?.message))
    .filter((m): m is string => typeof m === 'string' && m !== '');
}
