// RS256 JSON Web Tokens for the user pool: one signing key per data dir, a JWKS, signing and checking.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

const b64url = (buf) => Buffer.from(buf).toString('base64url');

export class TokenSigner {
  /** Loads the signing key from `dir`, creating it on first use so tokens survive a restart. */
  constructor(dir) {
    fs.mkdirSync(dir, { recursive: true });
    const file = path.join(dir, 'signing-key.pem');
    let pem;
    if (fs.existsSync(file)) {
      pem = fs.readFileSync(file, 'utf8');
    } else {
      const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
      pem = privateKey.export({ type: 'pkcs8', format: 'pem' });
      fs.writeFileSync(file, pem, { mode: 0o600 });
    }
    this.privateKey = crypto.createPrivateKey(pem);
    this.publicKey = crypto.createPublicKey(this.privateKey);
    const jwk = this.publicKey.export({ format: 'jwk' });
    this.kid = crypto.createHash('sha256').update(jwk.n).digest('base64url').slice(0, 22);
    this.jwk = { alg: 'RS256', e: jwk.e, kid: this.kid, kty: 'RSA', n: jwk.n, use: 'sig' };
  }

  jwks() {
    return { keys: [this.jwk] };
  }

  sign(payload) {
    const header = b64url(JSON.stringify({ kid: this.kid, alg: 'RS256' }));
    const body = b64url(JSON.stringify(payload));
    const signature = crypto.sign('RSA-SHA256', Buffer.from(`${header}.${body}`), this.privateKey);
    return `${header}.${body}.${b64url(signature)}`;
  }

  /**
   * Checks a token's signature and expiry and answers its claims, or throws an Error whose `reason`
   * is "malformed", "signature" or "expired".
   */
  verify(token, now = Math.floor(Date.now() / 1000)) {
    const fail = (reason, message) => {
      throw Object.assign(new Error(message), { reason });
    };
    if (typeof token !== 'string') fail('malformed', 'token is not a string');
    const parts = token.split('.');
    if (parts.length !== 3) fail('malformed', 'token is not a JWT');
    let header;
    let claims;
    try {
      header = JSON.parse(Buffer.from(parts[0], 'base64url').toString('utf8'));
      claims = JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8'));
    } catch {
      fail('malformed', 'token is not a JWT');
    }
    if (header.alg !== 'RS256' || header.kid !== this.kid) fail('signature', 'token was not signed by this pool');
    const ok = crypto.verify(
      'RSA-SHA256',
      Buffer.from(`${parts[0]}.${parts[1]}`),
      this.publicKey,
      Buffer.from(parts[2], 'base64url'),
    );
    if (!ok) fail('signature', 'token signature does not match');
    if (typeof claims.exp !== 'number' || claims.exp <= now) fail('expired', 'token has expired');
    return claims;
  }
}

/** Decodes a JWT payload without checking it (for tests and diagnostics). */
export function decodeJwt(token) {
  return JSON.parse(Buffer.from(String(token).split('.')[1] || '', 'base64url').toString('utf8'));
}
