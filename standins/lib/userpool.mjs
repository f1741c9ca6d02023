// User-pool stand-in: the calls the pages make through the user-pool library (USER_PASSWORD_AUTH,
// REFRESH_TOKEN_AUTH, the NEW_PASSWORD_REQUIRED challenge, RevokeToken), RS256 tokens and a JWKS.
import crypto from 'node:crypto';
import { AwsError, createAwsJsonServer } from './awsjson.mjs';
import { checkSecret, hashSecret, tokenHash } from './db.mjs';
import { sendJson } from './http.mjs';

/** The pool's password policy (the usual default): what is missing, or null when it passes. */
export function passwordPolicyFailure(password) {
  if (typeof password !== 'string' || password.length < 8) return 'Password not long enough';
  if (!/[A-Z]/.test(password)) return 'Password must have uppercase characters';
  if (!/[a-z]/.test(password)) return 'Password must have lowercase characters';
  if (!/[0-9]/.test(password)) return 'Password must have numeric characters';
  if (!/[\^$*.[\]{}()?"!@#%&/\\,><':;|_~`=+\- ]/.test(password)) return 'Password must have symbol characters';
  return null;
}

// Attributes an applicant may give while answering the new-password challenge.
const WRITABLE_ATTRIBUTES = new Set(['name', 'email', 'picture']);

export class UserPool {
  /**
   * @param {object} o
   * @param {import('better-sqlite3').Database} o.db
   * @param {import('./jwt.mjs').TokenSigner} o.signer
   * @param {string} o.userPoolId
   * @param {string} o.clientId
   * @param {number} o.tokenLifetime seconds of access and ID tokens
   * @param {number} o.refreshLifetime seconds of refresh tokens
   * @param {number} o.challengeLifetime seconds a challenge session stays usable
   * @param {number} [o.clockOffset] seconds the pool's clock runs ahead of this machine's (0)
   */
  constructor(o) {
    this.clockOffset = 0;
    Object.assign(this, o);
    this.issuer = ''; // set once the port is known
    this.challenges = new Map();
  }

  /** The pool's clock: this machine's, moved by `clockOffset` (a client whose clock is wrong). */
  now() {
    return Math.floor(Date.now() / 1000) + this.clockOffset;
  }

  user(username) {
    return this.db.prepare('SELECT * FROM users WHERE username = ?').get(String(username ?? ''));
  }

  userBySub(sub) {
    return this.db.prepare('SELECT * FROM users WHERE sub = ?').get(String(sub ?? ''));
  }

  checkClient(clientId) {
    if (clientId !== this.clientId) throw new AwsError('ResourceNotFoundException', `User pool client ${clientId} does not exist.`);
  }

  /** Issues an ID and access token pair for `user` on the refresh-token family `originJti`. */
  issueTokens(user, originJti, authTime) {
    const iat = this.now();
    const exp = iat + this.tokenLifetime;
    const eventId = crypto.randomUUID();
    const id = {
      sub: user.sub,
      email_verified: Boolean(user.email_verified),
      iss: this.issuer,
      'cognito:username': user.username,
      origin_jti: originJti,
      aud: this.clientId,
      event_id: eventId,
      token_use: 'id',
      auth_time: authTime,
      exp,
      iat,
      jti: crypto.randomUUID(),
    };
    if (user.name != null) id.name = user.name;
    if (user.email != null) id.email = user.email;
    else delete id.email_verified;
    if (user.picture != null) id.picture = user.picture;
    const access = {
      sub: user.sub,
      iss: this.issuer,
      client_id: this.clientId,
      origin_jti: originJti,
      event_id: eventId,
      token_use: 'access',
      scope: 'aws.cognito.signin.user.admin',
      auth_time: authTime,
      exp,
      iat,
      jti: crypto.randomUUID(),
      username: user.username,
    };
    return { IdToken: this.signer.sign(id), AccessToken: this.signer.sign(access), ExpiresIn: this.tokenLifetime, TokenType: 'Bearer' };
  }

  /** Starts a new refresh-token family and answers the full authentication result. */
  signIn(user) {
    const originJti = crypto.randomUUID();
    const refreshToken = crypto.randomBytes(48).toString('base64url');
    const now = this.now();
    this.db
      .prepare('INSERT INTO refresh_tokens (token_hash, username, origin_jti, issued_at, expires_at) VALUES (?, ?, ?, ?, ?)')
      .run(tokenHash(refreshToken), user.username, originJti, now, now + this.refreshLifetime);
    return { AuthenticationResult: { ...this.issueTokens(user, originJti, now), RefreshToken: refreshToken } };
  }

  async InitiateAuth(input) {
    this.checkClient(input.ClientId);
    const params = input.AuthParameters || {};
    if (input.AuthFlow === 'USER_PASSWORD_AUTH') {
      if (!params.USERNAME) throw new AwsError('InvalidParameterException', 'Missing required parameter USERNAME');
      if (!params.PASSWORD) throw new AwsError('InvalidParameterException', 'Missing required parameter PASSWORD');
      const user = this.user(params.USERNAME);
      if (!user) throw new AwsError('UserNotFoundException', 'User does not exist.');
      if (!checkSecret(params.PASSWORD, user.password_hash)) {
        throw new AwsError('NotAuthorizedException', 'Incorrect username or password.');
      }
      if (user.status === 'FORCE_CHANGE_PASSWORD') {
        const session = crypto.randomBytes(64).toString('base64url');
        this.challenges.set(session, { username: user.username, expiresAt: Date.now() + this.challengeLifetime * 1000 });
        const attributes = {};
        if (user.email != null) {
          attributes.email_verified = user.email_verified ? 'true' : 'false';
          attributes.email = user.email;
        }
        if (user.name != null) attributes.name = user.name;
        return {
          ChallengeName: 'NEW_PASSWORD_REQUIRED',
          Session: session,
          ChallengeParameters: {
            USER_ID_FOR_SRP: user.username,
            requiredAttributes: '[]',
            userAttributes: JSON.stringify(attributes),
          },
        };
      }
      return { ChallengeParameters: {}, ...this.signIn(user) };
    }
    if (input.AuthFlow === 'REFRESH_TOKEN_AUTH' || input.AuthFlow === 'REFRESH_TOKEN') {
      const row = this.db.prepare('SELECT * FROM refresh_tokens WHERE token_hash = ?').get(tokenHash(params.REFRESH_TOKEN ?? ''));
      if (!row) throw new AwsError('NotAuthorizedException', 'Invalid Refresh Token');
      if (row.revoked_at) throw new AwsError('NotAuthorizedException', 'Refresh Token has been revoked');
      if (row.expires_at <= this.now()) throw new AwsError('NotAuthorizedException', 'Refresh Token has expired');
      const user = this.user(row.username);
      if (!user) throw new AwsError('NotAuthorizedException', 'Invalid Refresh Token');
      return { ChallengeParameters: {}, AuthenticationResult: this.issueTokens(user, row.origin_jti, row.issued_at) };
    }
    throw new AwsError('InvalidParameterException', `Auth flow ${input.AuthFlow} is not enabled for this client.`);
  }

  async RespondToAuthChallenge(input) {
    this.checkClient(input.ClientId);
    if (input.ChallengeName !== 'NEW_PASSWORD_REQUIRED') {
      throw new AwsError('InvalidParameterException', `Challenge ${input.ChallengeName} is not supported by this pool.`);
    }
    const pending = this.challenges.get(String(input.Session ?? ''));
    if (pending && pending.expiresAt <= Date.now()) this.challenges.delete(input.Session);
    const responses = input.ChallengeResponses || {};
    if (!pending || pending.expiresAt <= Date.now() || pending.username !== responses.USERNAME) {
      throw new AwsError('NotAuthorizedException', 'Invalid session for the user, session is expired.');
    }
    const updates = {};
    for (const [key, value] of Object.entries(responses)) {
      if (!key.startsWith('userAttributes.')) continue;
      const attribute = key.slice('userAttributes.'.length);
      if (!WRITABLE_ATTRIBUTES.has(attribute)) {
        throw new AwsError('InvalidParameterException', `Cannot modify the non-mutable attribute ${attribute}`);
      }
      updates[attribute] = String(value);
    }
    const failure = passwordPolicyFailure(responses.NEW_PASSWORD);
    if (failure) throw new AwsError('InvalidPasswordException', `Password does not conform to policy: ${failure}`);
    const user = this.user(pending.username);
    this.challenges.delete(input.Session);
    this.db
      .prepare(
        `UPDATE users SET password_hash = ?, status = 'CONFIRMED', name = COALESCE(?, name), email = COALESCE(?, email),
         picture = COALESCE(?, picture) WHERE username = ?`,
      )
      .run(hashSecret(responses.NEW_PASSWORD), updates.name ?? null, updates.email ?? null, updates.picture ?? null, user.username);
    return { ChallengeParameters: {}, ...this.signIn(this.user(user.username)) };
  }

  async RevokeToken(input) {
    this.checkClient(input.ClientId);
    if (!input.Token) throw new AwsError('InvalidParameterException', 'Missing required parameter Token');
    const row = this.db.prepare('SELECT * FROM refresh_tokens WHERE token_hash = ?').get(tokenHash(input.Token));
    if (!row) throw new AwsError('UnsupportedTokenTypeException', 'The token is not a refresh token of this pool.');
    // Revoking ends the whole family: its refresh token and every token issued from it.
    this.db.prepare('UPDATE refresh_tokens SET revoked_at = ? WHERE origin_jti = ? AND revoked_at IS NULL').run(this.now(), row.origin_jti);
    return {};
  }

  /** Checks an access (or ID) token of this pool: its claims, or an Error with a user-facing message. */
  verifyToken(token, use) {
    const claims = this.signer.verify(token, this.now());
    if (claims.iss !== this.issuer) throw Object.assign(new Error('token issuer does not match'), { reason: 'issuer' });
    if (use && claims.token_use !== use) throw Object.assign(new Error(`not an ${use} token`), { reason: 'use' });
    const client = claims.token_use === 'access' ? claims.client_id : claims.aud;
    if (client !== this.clientId) throw Object.assign(new Error('token was issued to another client'), { reason: 'client' });
    return claims;
  }

  /** Creates a user (admin endpoint); `temporary` makes sign-in ask for a new password first. */
  createUser({ username, password, temporary = false, name = null, email = null, picture = null, sub = crypto.randomUUID() }) {
    if (!username || !password) throw Object.assign(new Error('username and password are required'), { status: 400 });
    if (this.user(username)) throw Object.assign(new Error(`user ${username} exists already`), { status: 409 });
    this.db
      .prepare(
        `INSERT INTO users (username, sub, password_hash, status, name, email, email_verified, picture, created_at)
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)`,
      )
      .run(username, sub, hashSecret(password), temporary ? 'FORCE_CHANGE_PASSWORD' : 'CONFIRMED', name, email,
        email ? 1 : 0, picture, this.now());
    return { username, sub };
  }

  server() {
    const ops = {
      InitiateAuth: (i) => this.InitiateAuth(i),
      RespondToAuthChallenge: (i) => this.RespondToAuthChallenge(i),
      RevokeToken: (i) => this.RevokeToken(i),
    };
    return createAwsJsonServer('AWSCognitoIdentityProviderService', ops, async (req, res) => {
      const path = new URL(req.url, 'http://x').pathname;
      if (req.method === 'GET' && path === `/${this.userPoolId}/.well-known/jwks.json`) {
        sendJson(req, res, 200, this.signer.jwks());
        return true;
      }
      if (req.method === 'GET' && path === `/${this.userPoolId}/.well-known/openid-configuration`) {
        sendJson(req, res, 200, { issuer: this.issuer, jwks_uri: `${this.issuer}/.well-known/jwks.json` });
        return true;
      }
      return false;
    });
  }
}
