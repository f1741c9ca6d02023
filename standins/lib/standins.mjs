// Starts every stand-in on 127.0.0.1 and describes where they listen.
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import S3rver from 's3rver';
import { createAdminServer } from './admin.mjs';
import { AnalyticsCapture, REACHABILITY_PATH } from './analytics.mjs';
import { GraphqlApi } from './api.mjs';
import { openDatabase } from './db.mjs';
import { closeServer, HOST, listen } from './http.mjs';
import { IdentityPool, S3_ACCESS_KEY, S3_SECRET_KEY } from './identitypool.mjs';
import { objectStoreGuard } from './objectguard.mjs';
import { S3Front } from './s3front.mjs';
import { TokenSigner } from './jwt.mjs';
import { BUCKET, CLIENT_ID, IDENTITY_POOL_ID, POSTHOG_TOKEN, REGION, USER_POOL_ID } from './seed.mjs';
import { UserPool } from './userpool.mjs';

export const SERVICES = ['s3', 'userPool', 'identityPool', 'graphql', 'admin', 'analytics'];
export const DEFAULT_PORTS = { s3: 9320, userPool: 9321, identityPool: 9322, graphql: 9323, admin: 9324, analytics: 9325 };

// Browser uploads and downloads from the pages: any origin, the methods of PUT/GET/HEAD and
// multipart uploads, every header, and the ETag visible to the SDK.
const CORS_XML = `<CORSConfiguration>
  <CORSRule>
    <AllowedOrigin>*</AllowedOrigin>
    <AllowedMethod>GET</AllowedMethod>
    <AllowedMethod>PUT</AllowedMethod>
    <AllowedMethod>POST</AllowedMethod>
    <AllowedMethod>HEAD</AllowedMethod>
    <AllowedMethod>DELETE</AllowedMethod>
    <AllowedHeader>*</AllowedHeader>
    <ExposeHeader>ETag</ExposeHeader>
    <ExposeHeader>x-amz-request-id</ExposeHeader>
    <ExposeHeader>x-amz-version-id</ExposeHeader>
    <MaxAgeSeconds>3000</MaxAgeSeconds>
  </CORSRule>
</CORSConfiguration>`;

/**
 * @param {object} [o]
 * @param {string} o.dataDir where the store, the signing key and the objects live
 * @param {Partial<Record<string, number>>} [o.ports] per service; 0 picks a free port
 * @param {number} [o.tokenLifetime] seconds of access and ID tokens (3600)
 * @param {number} [o.refreshLifetime] seconds of refresh tokens (30 days)
 * @param {number} [o.challengeLifetime] seconds a new-password challenge stays open (180)
 * @param {number} [o.clockOffset] seconds the cloud's clock runs ahead of this machine's (0; negative: behind)
 * @param {number} [o.keepAliveMs] interval of realtime keep-alive messages (60000)
 * @param {boolean} [o.quiet] silence the object store's request log (true)
 * @param {string} [o.realtimePath] path of the realtime WebSocket ("/graphql/realtime")
 */
export async function startStandins(o) {
  const opts = {
    tokenLifetime: 3600, refreshLifetime: 30 * 24 * 3600, challengeLifetime: 180, clockOffset: 0, keepAliveMs: 60000, quiet: true,
    realtimePath: '/graphql/realtime',
    ...Object.fromEntries(Object.entries(o || {}).filter(([, v]) => v !== undefined)),
  };
  if (!opts.dataDir) throw new Error('dataDir is required');
  const dataDir = path.resolve(opts.dataDir);
  fs.mkdirSync(path.join(dataDir, 's3'), { recursive: true });
  const ports = { ...DEFAULT_PORTS, ...(opts.ports || {}) };

  const db = openDatabase(dataDir);
  const signer = new TokenSigner(path.join(dataDir, 'keys'));
  const userPool = new UserPool({
    db, signer, userPoolId: USER_POOL_ID, clientId: CLIENT_ID,
    tokenLifetime: opts.tokenLifetime, refreshLifetime: opts.refreshLifetime, challengeLifetime: opts.challengeLifetime,
    clockOffset: opts.clockOffset,
  });
  const identityPool = new IdentityPool({ db, userPool, identityPoolId: IDENTITY_POOL_ID, region: REGION, credentialsLifetime: 3600 });
  const api = new GraphqlApi({ db, userPool, keepAliveMs: opts.keepAliveMs, realtimePath: opts.realtimePath });
  const analytics = new AnalyticsCapture({ db, token: POSTHOG_TOKEN });

  // The admin endpoint's token: new at every start, known only to whoever can read the
  // endpoints document (or the printed output).
  const adminToken = crypto.randomBytes(32).toString('base64url');
  const servers = [];
  const bound = {};
  let s3 = null;
  let s3Front = null;
  let endpointsValue = null;
  const stop = async () => {
    api.close();
    await Promise.all(servers.map(closeServer));
    if (s3Front) await s3Front.close();
    if (s3) await s3.close().catch(() => {});
    if (db.open) db.close();
  };

  try {
    // The store listens on a port of its own; its public port is the front that tests can break.
    s3 = new S3rver({
      address: HOST, port: 0, silent: opts.quiet, directory: path.join(dataDir, 's3'), vhostBuckets: false,
      configureBuckets: [{ name: BUCKET, configs: [CORS_XML] }],
    });
    // Signatures and key paths are checked before the store's own routes see the request.
    const guard = objectStoreGuard({
      root: path.join(dataDir, 's3'), region: REGION, secretFor: (key) => (key === S3_ACCESS_KEY ? S3_SECRET_KEY : undefined),
    });
    s3.middleware.splice(s3.middleware.length - 1, 0, guard);
    s3Front = new S3Front({ backendPort: (await s3.run()).port, rateKbit: opts.s3RateKbit });
    bound.s3 = await s3Front.listen(ports.s3);

    const named = { userPool: userPool.server(), identityPool: identityPool.server(), graphql: api.server(), analytics: analytics.server() };
    for (const [name, server] of Object.entries(named)) {
      servers.push(server);
      bound[name] = await listen(server, ports[name]);
    }
    const admin = createAdminServer({ db, api, userPool, endpoints: () => endpointsValue, token: adminToken, s3Front });
    servers.push(admin);
    bound.admin = await listen(admin, ports.admin);
  } catch (e) {
    await stop();
    throw e;
  }

  const base = (name) => `http://${HOST}:${bound[name]}`;
  userPool.issuer = `${base('userPool')}/${USER_POOL_ID}`;
  const providerName = `${HOST}:${bound.userPool}/${USER_POOL_ID}`;
  identityPool.providerNames = [providerName, `cognito-idp.${REGION}.amazonaws.com/${USER_POOL_ID}`];

  endpointsValue = {
    host: HOST,
    dataDir,
    ports: bound,
    region: REGION,
    userPool: {
      id: USER_POOL_ID, clientId: CLIENT_ID, endpoint: `${base('userPool')}/`, issuer: userPool.issuer,
      jwks: `${userPool.issuer}/.well-known/jwks.json`, providerName,
    },
    identityPool: { id: IDENTITY_POOL_ID, endpoint: `${base('identityPool')}/` },
    s3: { endpoint: base('s3'), bucket: BUCKET, forcePathStyle: true, accessKeyId: S3_ACCESS_KEY, secretAccessKey: S3_SECRET_KEY },
    graphql: { endpoint: `${base('graphql')}/graphql`, realtimeEndpoint: `ws://${HOST}:${bound.graphql}${opts.realtimePath}` },
    analytics: { host: base('analytics'), token: POSTHOG_TOKEN, events: `${base('analytics')}/_test/events` },
    admin: { endpoint: base('admin'), actions: `${base('admin')}/actions`, token: adminToken },
    // The pages' build-time settings that point a build at these stand-ins.
    env: {
      PUBLIC_APPSYNC_ENDPOINT: `${base('graphql')}/graphql`,
      PUBLIC_APPSYNC_REALTIME_ENDPOINT: `ws://${HOST}:${bound.graphql}/graphql`,
      PUBLIC_POSTHOG_TOKEN: POSTHOG_TOKEN,
      PUBLIC_COGNITO_USER_POOL_ID: USER_POOL_ID,
      PUBLIC_COGNITO_CLIENT_ID: CLIENT_ID,
      PUBLIC_REGION: REGION,
      PUBLIC_IDENTITY_POOL_ID: IDENTITY_POOL_ID,
      PUBLIC_USER_POOL_URL: providerName,
      PUBLIC_APPLICANT_OBJECTS_BUCKET: BUCKET,
      PUBLIC_COGNITO_USER_POOL_ENDPOINT: `${base('userPool')}/`,
      PUBLIC_COGNITO_IDENTITY_ENDPOINT: `${base('identityPool')}/`,
      PUBLIC_S3_ENDPOINT: base('s3'),
      PUBLIC_POSTHOG_HOST: base('analytics'),
      PUBLIC_REACHABILITY_URL: `${base('analytics')}${REACHABILITY_PATH}`,
    },
  };
  const endpointsFile = path.join(dataDir, 'standins-endpoints.json');
  fs.rmSync(endpointsFile, { force: true }); // created afresh, so the mode below holds from the start
  fs.writeFileSync(endpointsFile, `${JSON.stringify(endpointsValue, null, 2)}\n`, { mode: 0o600, flag: 'wx' });

  return { endpoints: endpointsValue, db, api, userPool, identityPool, analytics, s3Front, close: stop };
}
