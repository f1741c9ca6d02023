import { describe, expect, it } from 'vitest';
import { ResultCode, SuccessCode, parseAuthCode } from './codes';
import {
  DELTA_REFRESH_EXPIRES,
  needsRefresh,
  renewalDelaySeconds,
  userDataFromTokens,
  type SessionTokens
} from './session-rules';

describe('needsRefresh: a guard refreshes an access token with less than 180 s left', () => {
  const now = 1_760_000_000;
  it.each([
    [now + 179, true],
    [now + 180, false],
    [now + 181, false],
    [now + 1, true],
    [now, true],
    [now - 30, true],
    [now + 3600, false]
  ])('exp %d', (exp, expected) => {
    expect(needsRefresh(exp, now)).toBe(expected);
  });

  it('uses 180 seconds', () => {
    expect(DELTA_REFRESH_EXPIRES).toBe(180);
  });
});

describe('renewalDelaySeconds: renewals come before the access token expires', () => {
  const now = 1_760_000_000;
  it.each([
    ['the default hour', now + 3600, 3420],
    ['a lifetime just above the margin', now + 185, 92.5],
    ['a lifetime below the margin', now + 60, 30],
    ['one second left', now + 1, 0.5],
    ['expired', now - 10, 0],
    ['expiring now', now, 0]
  ])('%s', (_, exp, delay) => {
    expect(renewalDelaySeconds(exp, now)).toBe(delay);
  });
});

describe('userDataFromTokens', () => {
  const base: SessionTokens = {
    valid: true,
    idToken: 'id.jwt',
    idClaims: { sub: 'sub-1', name: 'Luis', email: 'luis@example.test', picture: 'https://x/p.png' },
    accessToken: 'access.jwt',
    accessExpires: 1_760_000_000,
    refreshToken: 'refresh'
  };

  it('takes every field from the session', () => {
    expect(userDataFromTokens(base, 'aspirante.listo')).toEqual({
      id: 'sub-1',
      idToken: 'id.jwt',
      username: 'aspirante.listo',
      name: 'Luis',
      email: 'luis@example.test',
      image: 'https://x/p.png',
      accessToken: 'access.jwt',
      accessTokenExpires: 1_760_000_000,
      refreshToken: 'refresh'
    });
  });

  it('an ID token without name, email and picture gives "N/A", "N/A" and no image', () => {
    const data = userDataFromTokens({ ...base, idClaims: { sub: 'sub-2' } }, null);
    expect(data).toMatchObject({ id: 'sub-2', name: 'N/A', email: 'N/A', username: '' });
    expect(data).not.toHaveProperty('image');
  });

  it('an invalid session gives no record', () => {
    expect(userDataFromTokens({ ...base, valid: false }, 'x')).toBeNull();
  });
});

describe('parseAuthCode', () => {
  it.each([
    [SuccessCode.PASSWORD_RESET, SuccessCode.PASSWORD_RESET],
    [ResultCode.REQUIRE_NEW_PASSWORD, ResultCode.REQUIRE_NEW_PASSWORD],
    [ResultCode.RECORDING_ERROR, ResultCode.RECORDING_ERROR],
    ['8B33383C9EEDCCBE', null],
    [' 8b33383c9eedccbe', null],
    ['deadbeefdeadbeef', null],
    ['', null],
    [null, null]
  ])('%j', (value, expected) => {
    expect(parseAuthCode(value)).toBe(expected);
  });

  it('knows seventeen distinct codes of 16 lower-case hex digits', () => {
    const all = [...Object.values(ResultCode), ...Object.values(SuccessCode)];
    expect(new Set(all).size).toBe(17);
    for (const code of all) expect(code).toMatch(/^[0-9a-f]{16}$/);
  });
});
