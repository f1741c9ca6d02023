// Identity-pool stand-in: GetId and GetCredentialsForIdentity for users of the user pool. The
// credentials it hands out are the ones the local object storage accepts.
import crypto from 'node:crypto';
import { AwsError, createAwsJsonServer } from './awsjson.mjs';

export const S3_ACCESS_KEY = 'S3RVER';
export const S3_SECRET_KEY = 'S3RVER';

export class IdentityPool {
  /**
   * @param {object} o
   * @param {import('better-sqlite3').Database} o.db
   * @param {import('./userpool.mjs').UserPool} o.userPool
   * @param {string} o.identityPoolId
   * @param {string} o.region
   * @param {number} o.credentialsLifetime seconds
   */
  constructor(o) {
    Object.assign(this, o);
    this.providerNames = []; // login keys naming the user pool; set once the port is known
  }

  checkPool(id) {
    if (id !== this.identityPoolId) throw new AwsError('ResourceNotFoundException', `IdentityPool '${id}' not found.`);
  }

  /** The user-pool claims of the single login in `logins`, or NotAuthorizedException. */
  loginClaims(logins) {
    const entries = Object.entries(logins || {});
    if (entries.length === 0) {
      throw new AwsError('NotAuthorizedException', 'Unauthenticated access is not supported for this identity pool.');
    }
    for (const [provider, token] of entries) {
      if (!this.providerNames.includes(provider)) {
        throw new AwsError('NotAuthorizedException', `Invalid login token. Issuer doesn't match providerName`);
      }
      try {
        return this.userPool.verifyToken(token, 'id');
      } catch (e) {
        const detail = e.reason === 'expired' ? 'Token expired' : e.message;
        throw new AwsError('NotAuthorizedException', `Invalid login token. ${detail}`);
      }
    }
    return undefined;
  }

  async GetId(input) {
    this.checkPool(input.IdentityPoolId);
    const claims = this.loginClaims(input.Logins);
    let row = this.db.prepare('SELECT identity_id FROM identities WHERE sub = ?').get(claims.sub);
    if (!row) {
      row = { identity_id: `${this.region}:${crypto.randomUUID()}` };
      this.db.prepare('INSERT INTO identities (identity_id, sub, created_at) VALUES (?, ?, ?)')
        .run(row.identity_id, claims.sub, Math.floor(Date.now() / 1000));
    }
    return { IdentityId: row.identity_id };
  }

  async GetCredentialsForIdentity(input) {
    const row = this.db.prepare('SELECT * FROM identities WHERE identity_id = ?').get(String(input.IdentityId ?? ''));
    if (!row) throw new AwsError('ResourceNotFoundException', `Identity '${input.IdentityId}' not found.`);
    if (!input.Logins || Object.keys(input.Logins).length === 0) {
      throw new AwsError('NotAuthorizedException', 'Logins don\'t match. Please include at least one valid login for this identity or identity pool.');
    }
    const claims = this.loginClaims(input.Logins);
    if (claims.sub !== row.sub) {
      throw new AwsError('NotAuthorizedException', 'Logins don\'t match. Please include at least one valid login for this identity or identity pool.');
    }
    return {
      IdentityId: row.identity_id,
      Credentials: {
        AccessKeyId: S3_ACCESS_KEY,
        SecretKey: S3_SECRET_KEY,
        SessionToken: crypto.randomBytes(32).toString('base64'),
        Expiration: Math.floor(Date.now() / 1000) + this.credentialsLifetime,
      },
    };
  }

  server() {
    return createAwsJsonServer('AWSCognitoIdentityService', {
      GetId: (i) => this.GetId(i),
      GetCredentialsForIdentity: (i) => this.GetCredentialsForIdentity(i),
    });
  }
}
