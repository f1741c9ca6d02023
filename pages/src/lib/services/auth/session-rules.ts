// Pure rules of the session record: building it from the user-pool session,
// and when a guard starts a background refresh.

/** A guard refreshes the tokens when the access token has less than this left. */
export const DELTA_REFRESH_EXPIRES = 180;

/** True when an access token expiring at `expSeconds` should be refreshed at `nowSeconds`. */
export function needsRefresh(expSeconds: number, nowSeconds: number): boolean {
  return expSeconds - nowSeconds < DELTA_REFRESH_EXPIRES;
}

/** A refused renewal is tried again after this many seconds. */
export const RENEWAL_RETRY_SECONDS = 30;

/**
 * Seconds from `nowSeconds` until the tokens of an access token expiring at
 * `expSeconds` are renewed while the signed-in area is open: the guards'
 * margin before the expiry, or half the time left when that comes later
 * (short lifetimes), and at once when the token has expired.
 */
export function renewalDelaySeconds(expSeconds: number, nowSeconds: number): number {
  const left = expSeconds - nowSeconds;
  if (left <= 0) return 0;
  return Math.max(left - DELTA_REFRESH_EXPIRES, left / 2);
}

/** The signed-in session record that every page reads. */
export interface UserData {
  /** The ID token's `sub`; sent as `cognitoSub`. */
  id: string;
  idToken: string;
  username: string;
  name: string;
  email: string;
  image?: string;
  accessToken: string;
  accessTokenExpires: number;
  refreshToken: string;
}

/** What the record is made of: a session as the user-pool library hands it over. */
export interface SessionTokens {
  idToken: string;
  idClaims: Record<string, unknown>;
  accessToken: string;
  accessExpires: number;
  refreshToken: string;
  valid: boolean;
}

function claimText(value: unknown): string {
  return value === undefined || value === null ? 'N/A' : String(value);
}

/** The record of a valid session; null for an invalid one. */
export function userDataFromTokens(tokens: SessionTokens, username: string | null | undefined): UserData | null {
  if (!tokens.valid) return null;
  const claims = tokens.idClaims;
  const data: UserData = {
    id: String(claims.sub ?? ''),
    idToken: tokens.idToken,
    username: username ?? '',
    name: claimText(claims.name),
    email: claimText(claims.email),
    accessToken: tokens.accessToken,
    accessTokenExpires: tokens.accessExpires,
    refreshToken: tokens.refreshToken
  };
  if (claims.picture !== undefined && claims.picture !== null) data.image = String(claims.picture);
  return data;
}
