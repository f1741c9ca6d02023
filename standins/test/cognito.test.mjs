// Sign-in outcomes through the real user-pool library, tokens and JWKS, and the identity pool
// through the AWS SDK, with object storage reached by the credentials it hands out.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { AuthenticationDetails, CognitoRefreshToken, CognitoUser, CognitoUserPool } from 'amazon-cognito-identity-js';
import { CognitoIdentityClient, GetCredentialsForIdentityCommand, GetIdCommand } from '@aws-sdk/client-cognito-identity';
import { GetObjectCommand, PutObjectCommand, S3Client } from '@aws-sdk/client-s3';
import { decodeJwt } from '../lib/jwt.mjs';
import { admin, MemoryStorage, postJson, READY, startForTest, TEMPORARY } from '../testing/helpers.mjs';

let s;
let pool;
before(async () => {
  s = await startForTest();
  pool = new CognitoUserPool({
    UserPoolId: s.endpoints.userPool.id, ClientId: s.endpoints.userPool.clientId,
    endpoint: s.endpoints.userPool.endpoint, Storage: new MemoryStorage(),
  });
});
after(() => s.close());

function userOf(username, storage = new MemoryStorage()) {
  const p = new CognitoUserPool({
    UserPoolId: s.endpoints.userPool.id, ClientId: s.endpoints.userPool.clientId, endpoint: s.endpoints.userPool.endpoint, Storage: storage,
  });
  const user = new CognitoUser({ Username: username, Pool: p, Storage: storage });
  user.setAuthenticationFlowType('USER_PASSWORD_AUTH');
  return user;
}

/** Runs authenticateUser and tells which callback fired, with its arguments. */
function authenticate(user, password) {
  return new Promise((resolve) => {
    const done = (outcome) => (...args) => resolve({ outcome, args });
    user.authenticateUser(new AuthenticationDetails({ Username: user.getUsername(), Password: password }), {
      onSuccess: done('success'), onFailure: done('failure'), newPasswordRequired: done('newPasswordRequired'),
      mfaRequired: done('mfa'), totpRequired: done('totp'), selectMFAType: done('selectMFA'), mfaSetup: done('mfaSetup'),
      customChallenge: done('custom'),
    });
  });
}

function completeChallenge(user, password, attributes) {
  return new Promise((resolve) => {
    user.completeNewPasswordChallenge(password, attributes, {
      onSuccess: (session) => resolve({ outcome: 'success', session }),
      onFailure: (error) => resolve({ outcome: 'failure', error }),
    });
  });
}

const promisify = (fn) => new Promise((resolve, reject) => fn((err, v) => (err ? reject(err) : resolve(v))));

describe('user pool', () => {
  test('sign-in outcomes of USER_PASSWORD_AUTH', async () => {
    const cases = [
      { username: READY.username, password: 'Wrong#2025', code: 'NotAuthorizedException' },
      { username: 'nadie.existe', password: 'Whatever#1', code: 'UserNotFoundException' },
    ];
    for (const c of cases) {
      const { outcome, args } = await authenticate(userOf(c.username), c.password);
      assert.equal(outcome, 'failure', c.code);
      assert.equal(args[0].code, c.code);
    }
    const ok = await authenticate(userOf(READY.username), READY.password);
    assert.equal(ok.outcome, 'success');
    assert.ok(ok.args[0].isValid());
  });

  test('tokens carry the claims the pages read and verify against the JWKS', async () => {
    const { args: [session] } = await authenticate(userOf(READY.username), READY.password);
    const id = session.getIdToken().decodePayload();
    const access = session.getAccessToken().decodePayload();
    assert.equal(id.sub, '5b1f0c1e-7a3d-4c2e-9f4a-0d6e2a1b3c01');
    assert.equal(id.name, 'Luis Listo Pérez');
    assert.equal(id.email, 'luis.listo@example.test');
    assert.equal(id.token_use, 'id');
    assert.ok(id.origin_jti && id.origin_jti === access.origin_jti);
    assert.equal(access.token_use, 'access');
    assert.equal(access.client_id, s.endpoints.userPool.clientId);
    assert.equal(access.exp - access.iat, 3600);
    const jwks = await (await fetch(s.endpoints.userPool.jwks)).json();
    const token = session.getAccessToken().getJwtToken();
    const [h, p, sig] = token.split('.');
    const key = crypto.createPublicKey({ key: jwks.keys.find((k) => k.kid === JSON.parse(Buffer.from(h, 'base64url')).kid), format: 'jwk' });
    assert.ok(crypto.verify('RSA-SHA256', Buffer.from(`${h}.${p}`), key, Buffer.from(sig, 'base64url')));
  });

  test('a user without name and email gets neither claim', async () => {
    const { args: [session] } = await authenticate(userOf('aspirante.anonimo'), 'Anonimo#2025');
    const id = session.getIdToken().decodePayload();
    assert.equal(id.name, undefined);
    assert.equal(id.email, undefined);
  });

  test('temporary password: challenge, refused weak password, accepted strong one', async () => {
    s.userPool.createUser({ username: 'temporal.uno', password: 'Temporal#1', temporary: true, name: 'Temporal Uno', email: 't1@example.test' });
    const user = userOf('temporal.uno');
    const first = await authenticate(user, 'Temporal#1');
    assert.equal(first.outcome, 'newPasswordRequired');
    const attributes = first.args[0];
    assert.deepEqual(attributes, { email_verified: 'true', email: 't1@example.test', name: 'Temporal Uno' });

    // email_verified cannot be written back; the pages drop it before answering.
    const immutable = await completeChallenge(user, 'Nueva#2025', attributes);
    assert.equal(immutable.error.code, 'InvalidParameterException');
    delete attributes.email_verified;
    const weak = await completeChallenge(user, 'debil', attributes);
    assert.equal(weak.error.code, 'InvalidPasswordException');
    const noSymbol = await completeChallenge(user, 'Nueva2025x', attributes);
    assert.match(noSymbol.error.message, /symbol/);
    const strong = await completeChallenge(user, 'Nueva#2025', attributes);
    assert.equal(strong.outcome, 'success');

    assert.equal((await authenticate(userOf('temporal.uno'), 'Temporal#1')).args[0].code, 'NotAuthorizedException');
    assert.equal((await authenticate(userOf('temporal.uno'), 'Nueva#2025')).outcome, 'success');
  });

  test('seeded applicant with a temporary password is asked for a new one', async () => {
    const r = await authenticate(userOf(TEMPORARY.username), TEMPORARY.password);
    assert.equal(r.outcome, 'newPasswordRequired');
  });

  test('an expired challenge session is refused with NotAuthorizedException', async () => {
    s.userPool.createUser({ username: 'temporal.dos', password: 'Temporal#2', temporary: true });
    const user = userOf('temporal.dos');
    const saved = s.userPool.challengeLifetime;
    s.userPool.challengeLifetime = 0.05;
    try {
      assert.equal((await authenticate(user, 'Temporal#2')).outcome, 'newPasswordRequired');
      await new Promise((r) => setTimeout(r, 100));
      const late = await completeChallenge(user, 'Nueva#2025', {});
      assert.equal(late.error.code, 'NotAuthorizedException');
    } finally {
      s.userPool.challengeLifetime = saved;
    }
  });

  test('expired tokens are refreshed by getSession; sign-out revokes the refresh token', async () => {
    const storage = new MemoryStorage();
    const user = userOf(READY.username, storage);
    s.userPool.tokenLifetime = 1;
    let first;
    try {
      first = (await authenticate(user, READY.password)).args[0];
    } finally {
      s.userPool.tokenLifetime = 3600;
    }
    await new Promise((r) => setTimeout(r, 1100));
    const again = await promisify((cb) => user.getSession(cb));
    assert.notEqual(again.getAccessToken().getJwtToken(), first.getAccessToken().getJwtToken());
    assert.equal(again.getRefreshToken().getToken(), first.getRefreshToken().getToken());
    assert.ok(again.isValid());

    const refreshed = await promisify((cb) => user.refreshSession(new CognitoRefreshToken({ RefreshToken: first.getRefreshToken().getToken() }), cb));
    assert.equal(decodeJwt(refreshed.getAccessToken().getJwtToken()).origin_jti, decodeJwt(first.getAccessToken().getJwtToken()).origin_jti);

    await promisify((cb) => user.signOut((err) => cb(err)));
    assert.equal(storage.getItem(`CognitoIdentityServiceProvider.${s.endpoints.userPool.clientId}.LastAuthUser`), null);
    // The library retries a refused refresh for seconds; ask the pool directly.
    const refused = await postJson(s.endpoints.userPool.endpoint, {
      AuthFlow: 'REFRESH_TOKEN_AUTH', ClientId: s.endpoints.userPool.clientId,
      AuthParameters: { REFRESH_TOKEN: first.getRefreshToken().getToken() },
    }, { 'content-type': 'application/x-amz-json-1.1', 'x-amz-target': 'AWSCognitoIdentityProviderService.InitiateAuth' });
    assert.equal(refused.status, 400);
    assert.deepEqual(refused.body, { __type: 'NotAuthorizedException', message: 'Refresh Token has been revoked' });
  });

  test('the refresh token lifetime and the cloud clock are settings', async () => {
    const refresh = (token) => postJson(s.endpoints.userPool.endpoint, {
      AuthFlow: 'REFRESH_TOKEN_AUTH', ClientId: s.endpoints.userPool.clientId, AuthParameters: { REFRESH_TOKEN: token },
    }, { 'content-type': 'application/x-amz-json-1.1', 'x-amz-target': 'AWSCognitoIdentityProviderService.InitiateAuth' });
    const signIn = async () => (await postJson(s.endpoints.userPool.endpoint, {
      AuthFlow: 'USER_PASSWORD_AUTH', ClientId: s.endpoints.userPool.clientId,
      AuthParameters: { USERNAME: READY.username, PASSWORD: READY.password },
    }, { 'content-type': 'application/x-amz-json-1.1', 'x-amz-target': 'AWSCognitoIdentityProviderService.InitiateAuth' })).body.AuthenticationResult;
    try {
      assert.deepEqual((await admin(s.endpoints, '/_test/refresh-lifetime', 'POST', { seconds: 1 })), { refreshLifetime: 1 });
      const short = await signIn();
      await new Promise((r) => setTimeout(r, 1100));
      assert.deepEqual((await refresh(short.RefreshToken)).body, { __type: 'NotAuthorizedException', message: 'Refresh Token has expired' });

      // The cloud 6 h ahead of this machine: tokens are issued and checked on its clock.
      await admin(s.endpoints, '/_test/clock', 'POST', { offsetSeconds: 6 * 3600 });
      const ahead = await signIn();
      const { iat, exp } = decodeJwt(ahead.AccessToken);
      assert.ok(Math.abs(iat - (Math.floor(Date.now() / 1000) + 6 * 3600)) <= 1, `iat ${iat}`);
      assert.equal(exp - iat, 3600);
      const api = await postJson(s.endpoints.graphql.endpoint, { query: '{ __typename }' }, { authorization: ahead.AccessToken });
      assert.equal(api.status, 200);
    } finally {
      await admin(s.endpoints, '/_test/refresh-lifetime', 'POST', { seconds: 30 * 24 * 3600 });
      await admin(s.endpoints, '/_test/clock', 'POST', { offsetSeconds: 0 });
    }
  });

  test('browser preflight is allowed', async () => {
    const res = await fetch(s.endpoints.userPool.endpoint, {
      method: 'OPTIONS',
      headers: { origin: 'zelvane://app', 'access-control-request-method': 'POST', 'access-control-request-headers': 'content-type,x-amz-target,x-amz-user-agent,cache-control' },
    });
    assert.equal(res.status, 204);
    assert.equal(res.headers.get('access-control-allow-origin'), 'zelvane://app');
    assert.match(res.headers.get('access-control-allow-headers'), /x-amz-target/);
  });
});

describe('identity pool and object storage', () => {
  let idTokenA;
  let idTokenB;
  const client = () => new CognitoIdentityClient({
    region: s.endpoints.region, endpoint: s.endpoints.identityPool.endpoint, maxAttempts: 1,
  });
  const logins = (token) => ({ [s.endpoints.userPool.providerName]: token });

  before(async () => {
    idTokenA = (await authenticate(userOf(READY.username), READY.password)).args[0].getIdToken().getJwtToken();
    idTokenB = (await authenticate(userOf('aspirante.anonimo'), 'Anonimo#2025')).args[0].getIdToken().getJwtToken();
  });

  test('GetId is stable per user and GetCredentialsForIdentity checks the login', async () => {
    const c = client();
    const { IdentityId } = await c.send(new GetIdCommand({ IdentityPoolId: s.endpoints.identityPool.id, Logins: logins(idTokenA) }));
    assert.match(IdentityId, /^us-east-1:[0-9a-f-]{36}$/);
    const again = await c.send(new GetIdCommand({ IdentityPoolId: s.endpoints.identityPool.id, Logins: logins(idTokenA) }));
    assert.equal(again.IdentityId, IdentityId);
    const other = await c.send(new GetIdCommand({ IdentityPoolId: s.endpoints.identityPool.id, Logins: logins(idTokenB) }));
    assert.notEqual(other.IdentityId, IdentityId);

    const creds = await c.send(new GetCredentialsForIdentityCommand({ IdentityId, Logins: logins(idTokenA) }));
    assert.equal(creds.IdentityId, IdentityId);
    assert.ok(creds.Credentials.Expiration instanceof Date && creds.Credentials.Expiration > new Date());

    const refusals = [
      { name: 'token of another user', logins: logins(idTokenB) },
      { name: 'token that is not a JWT', logins: logins('not-a-token') },
      { name: 'access token instead of ID token', logins: logins(idTokenA.split('.').reverse().join('.')) },
      { name: 'no login at all', logins: {} },
    ];
    for (const r of refusals) {
      await assert.rejects(c.send(new GetCredentialsForIdentityCommand({ IdentityId, Logins: r.logins })),
        (e) => e.name === 'NotAuthorizedException', r.name);
    }
    await assert.rejects(c.send(new GetIdCommand({ IdentityPoolId: 'us-east-1:00000000-0000-0000-0000-000000000000', Logins: logins(idTokenA) })),
      (e) => e.name === 'ResourceNotFoundException');

    // Those credentials store and read objects in the bucket.
    const s3 = new S3Client({
      region: s.endpoints.region, endpoint: s.endpoints.s3.endpoint, forcePathStyle: true,
      credentials: { accessKeyId: creds.Credentials.AccessKeyId, secretAccessKey: creds.Credentials.SecretKey, sessionToken: creds.Credentials.SessionToken },
    });
    const Key = `1/10/${IdentityId}/files/acta_de_nacimiento.pdf`;
    await s3.send(new PutObjectCommand({ Bucket: s.endpoints.s3.bucket, Key, Body: Buffer.from('%PDF-1.4 prueba') }));
    const got = await s3.send(new GetObjectCommand({ Bucket: s.endpoints.s3.bucket, Key }));
    assert.equal(await got.Body.transformToString(), '%PDF-1.4 prueba');
  });

  test('the bucket answers browser preflights', async () => {
    const res = await fetch(`${s.endpoints.s3.endpoint}/${s.endpoints.s3.bucket}/x.webm`, {
      method: 'OPTIONS', headers: { origin: 'zelvane://app', 'access-control-request-method': 'PUT', 'access-control-request-headers': 'authorization,x-amz-date' },
    });
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('access-control-allow-origin'), '*');
  });
});
