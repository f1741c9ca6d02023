import { CombinedGraphQLErrors, ServerError } from '@apollo/client/errors';
import { describe, expect, it } from 'vitest';
import { RequestTimeoutError } from '$lib/services/net/timed-fetch';
import { outcomeUnknown, refusedByBackEnd, requireStored, WriteRefusedError } from './save-outcome';

const status = (code: number) =>
  new ServerError('Response not successful', { response: new Response('', { status: code }), bodyText: '' });

describe('what a write ended with', () => {
  it.each([
    ['a time-out', new RequestTimeoutError('GraphQL', 20_000), true, false],
    ['a broken connection', new TypeError('Failed to fetch'), true, false],
    ['HTTP 500', status(500), true, false],
    ['HTTP 502', status(502), true, false],
    ['HTTP 504', status(504), true, false],
    ['HTTP 503', status(503), false, false],
    ['HTTP 401', status(401), false, false],
    ['HTTP 429', status(429), false, false],
    ['HTTP 400', status(400), false, true],
    ['HTTP 403', status(403), false, true],
    ['a GraphQL error', new CombinedGraphQLErrors({ errors: [{ message: 'closed' }] }), false, true],
    ['a reply of false', new WriteRefusedError('SaveRespuesta', false), false, true]
  ])('%s: outcome unknown %s, refused by the back end %s', (_, error, unknown, refused) => {
    expect(outcomeUnknown(error)).toBe(unknown);
    expect(refusedByBackEnd(error)).toBe(refused);
  });

  it.each([[true, true], [false, false], [null, false], [undefined, false], ['true', false], [1, false]])(
    'a reply of %s stores the write: %s',
    (reply, stored) => {
      if (stored) expect(() => requireStored('SaveRespuesta', reply)).not.toThrow();
      else expect(() => requireStored('SaveRespuesta', reply)).toThrow(WriteRefusedError);
    }
  );
});
