// Storage credentials from the identity pool (AWS SDK v3), for the signed-in
// user's ID token, and the identity id that names the user's folder in every
// object key the pages upload.
import {
  CognitoIdentityClient,
  GetCredentialsForIdentityCommand,
  GetIdCommand
} from '@aws-sdk/client-cognito-identity';
import type { AwsCredentialIdentity, AwsCredentialIdentityProvider } from '@aws-sdk/types';
import { settings } from '$lib/config/settings';
import { DEFAULT_REQUEST_TIMEOUT_MS, timeoutSignal } from '$lib/services/net/timed-fetch';
import { AuthService } from './auth-service';

/** A localStorage-like store. */
export interface KeyValueStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export const LAST_USER_SUB_KEY_PREFIX = 'aws.cognito.last-user-sub.';
/** Where the credentials keep the identity id per identity pool, and the login providers that used it. */
export const IDENTITY_ID_KEY_PREFIX = 'aws.cognito.identity-id.';
export const IDENTITY_PROVIDERS_KEY_PREFIX = 'aws.cognito.identity-providers.';

/** Credentials are fetched again this long before they expire. */
const EXPIRY_MARGIN_MS = 5 * 60 * 1000;

function errorName(error: unknown): string | undefined {
  if (typeof error !== 'object' || error === null) return undefined;
  const e = error as { name?: string; code?: string; __type?: string };
  return e.name ?? e.code;
}

/**
 * Federated credentials for one set of logins. The identity id is known
 * without a request when one for this pool and one of these login providers
 * is kept in storage; a fetch gets an identity id when none is known (GetId)
 * and then the credentials (GetCredentialsForIdentity). An identity pool that
 * refuses the logins (NotAuthorizedException) also drops the kept identity id.
 */
export class FederatedCredentials {
  identityId: string | null = null;
  accessKeyId: string | undefined;
  private current: AwsCredentialIdentity | undefined;
  private inFlight: Promise<AwsCredentialIdentity> | null = null;

  constructor(
    readonly identityPoolId: string,
    readonly logins: Record<string, string>,
    private readonly client: CognitoIdentityClient,
    private readonly storage: KeyValueStorage,
    private readonly timeoutMs = DEFAULT_REQUEST_TIMEOUT_MS
  ) {
    this.loadCachedId();
  }

  private get idKey(): string {
    return IDENTITY_ID_KEY_PREFIX + this.identityPoolId;
  }

  private get providersKey(): string {
    return IDENTITY_PROVIDERS_KEY_PREFIX + this.identityPoolId;
  }

  private loadCachedId(): void {
    const id = this.storage.getItem(this.idKey);
    if (!id) return;
    const cachedProviders = (this.storage.getItem(this.providersKey) ?? '').split(',');
    if (Object.keys(this.logins).some((p) => cachedProviders.includes(p))) this.identityId = id;
  }

  private cacheId(id: string): void {
    this.identityId = id;
    this.storage.setItem(this.idKey, id);
    this.storage.setItem(this.providersKey, Object.keys(this.logins).join(','));
  }

  /** Forgets the identity id, here and in storage. */
  clearCachedId(): void {
    this.identityId = null;
    this.storage.removeItem(this.idKey);
    this.storage.removeItem(this.providersKey);
  }

  /** True when credentials have been fetched and are not about to expire. */
  get fresh(): boolean {
    const expiration = this.current?.expiration;
    return this.current !== undefined && (!expiration || expiration.getTime() - Date.now() > EXPIRY_MARGIN_MS);
  }

  /** Fetches new credentials (one fetch at a time). */
  refresh(): Promise<AwsCredentialIdentity> {
    if (!this.inFlight) {
      this.inFlight = this.fetch().finally(() => {
        this.inFlight = null;
      });
    }
    return this.inFlight;
  }

  /** One request to the identity pool, failing with `RequestTimeoutError` when it is not answered in time. */
  private async timed<T>(send: (abortSignal: AbortSignal) => Promise<T>): Promise<T> {
    const { signal, done } = timeoutSignal('identity pool', this.timeoutMs);
    try {
      return await send(signal);
    } catch (error) {
      throw signal.aborted ? signal.reason : error;
    } finally {
      done();
    }
  }

  private async fetch(): Promise<AwsCredentialIdentity> {
    try {
      if (!this.identityId) {
        const { IdentityId } = await this.timed((abortSignal) =>
          this.client.send(new GetIdCommand({ IdentityPoolId: this.identityPoolId, Logins: this.logins }), { abortSignal })
        );
        if (!IdentityId) throw new Error('the identity pool answered no identity id');
        this.cacheId(IdentityId);
      }
      const { Credentials: c, IdentityId } = await this.timed((abortSignal) =>
        this.client.send(new GetCredentialsForIdentityCommand({ IdentityId: this.identityId!, Logins: this.logins }), {
          abortSignal
        })
      );
      if (!c?.AccessKeyId || !c.SecretKey) throw new Error('the identity pool answered no credentials');
      if (IdentityId && IdentityId !== this.identityId) this.cacheId(IdentityId);
      this.current = {
        accessKeyId: c.AccessKeyId,
        secretAccessKey: c.SecretKey,
        sessionToken: c.SessionToken,
        expiration: c.Expiration
      };
      this.accessKeyId = c.AccessKeyId;
      return this.current;
    } catch (error) {
      if (errorName(error) === 'NotAuthorizedException') this.clearCachedId();
      throw error;
    }
  }

  /** The credentials, fetched again when missing or about to expire. */
  async get(): Promise<AwsCredentialIdentity> {
    return this.fresh ? this.current! : this.refresh();
  }

  /** For the storage clients' `credentials` option: renews expired credentials itself. */
  readonly provider: AwsCredentialIdentityProvider = () => this.get();
}

/**
 * The cloud SDK's global settings for storage clients: every S3 client the
 * pages make takes its region and credentials from here, e.g.
 * `new S3Client({ region: awsGlobal.region, credentials: awsGlobal.credentialsProvider(), ... })`.
 */
export const awsGlobal: {
  region: string;
  credentials: FederatedCredentials | null;
  credentialsProvider(): AwsCredentialIdentityProvider;
} = {
  region: '',
  credentials: null,
  credentialsProvider() {
    return () => {
      const creds = awsGlobal.credentials;
      return creds ? creds.get() : Promise.reject(new Error('no storage credentials: nobody is signed in'));
    };
  }
};

export interface IdentityCredentialsConfig {
  region: string;
  identityPoolId: string;
  /** The user pool's provider name: the login key of the federated credentials. */
  userPoolProviderName: string;
  /** The identity pool's address; the SDK's own when absent. */
  endpoint?: string;
  storage: KeyValueStorage;
  /** The signed-in user's `sub` and ID token, or null. */
  currentUser: () => { id: string; idToken: string } | null;
  /** How long an identity-pool request waits for its answer (20 s when absent). */
  requestTimeoutMs?: number;
}

/** One run's identity credentials: made on the first ID token and remade when it changes. */
export class IdentityCredentialsState {
  cachedCreds: FederatedCredentials | null = null;
  lastIdToken = '';
  private client: CognitoIdentityClient | null = null;

  constructor(private readonly config: IdentityCredentialsConfig) {}

  private identityClient(): CognitoIdentityClient {
    this.client ??= new CognitoIdentityClient({
      region: this.config.region,
      ...(this.config.endpoint ? { endpoint: this.config.endpoint } : {})
    });
    return this.client;
  }

  get lastUserKey(): string {
    return LAST_USER_SUB_KEY_PREFIX + this.config.identityPoolId;
  }

  /** Makes or reuses the credentials, installs them globally and answers their identity id (or ''). */
  refresh(): string {
    const { storage } = this.config;
    awsGlobal.region = this.config.region;
    const user = this.config.currentUser();
    const sub = user?.id ?? '';
    const idToken = user?.idToken ?? '';
    if (idToken === '') return '';

    if (!this.cachedCreds || idToken !== this.lastIdToken) {
      const storedSub = storage.getItem(this.lastUserKey);
      const existing = this.cachedCreds;
      // Another user within this run: the previous user's identity id must not be reused.
      if (existing && ((storedSub && storedSub !== sub) || (!storedSub && existing.identityId))) {
        existing.clearCachedId();
      }
      if (sub !== '') storage.setItem(this.lastUserKey, sub);
      this.cachedCreds = new FederatedCredentials(
        this.config.identityPoolId,
        { [this.config.userPoolProviderName]: idToken },
        this.identityClient(),
        storage,
        this.config.requestTimeoutMs
      );
      this.lastIdToken = idToken;
    }
    awsGlobal.credentials = this.cachedCreds;
    return this.cachedCreds.identityId ?? '';
  }

  /** The identity id once the credentials have been fetched once; rejects when the pool refuses. */
  async refreshAndGetIdentityId(): Promise<string> {
    this.refresh();
    const creds = awsGlobal.credentials;
    if (!creds) return '';
    if (!creds.accessKeyId) await creds.refresh();
    return creds.identityId ?? '';
  }
}

let state: IdentityCredentialsState | null = null;

/** The process-wide identity credentials of the pages, for the signed-in user of `AuthService`. */
export const IdentityCredentials = {
  state(): IdentityCredentialsState {
    state ??= new IdentityCredentialsState({
      region: settings.region,
      identityPoolId: settings.identityPoolId,
      userPoolProviderName: settings.userPoolUrl,
      endpoint: settings.cognitoIdentityEndpoint,
      storage: localStorage,
      requestTimeoutMs: settings.requestTimeoutMs,
      currentUser: () => AuthService.getInstance().userData
    });
    return state;
  },
  refresh(): string {
    return IdentityCredentials.state().refresh();
  },
  refreshAndGetIdentityId(): Promise<string> {
    return IdentityCredentials.state().refreshAndGetIdentityId();
  }
};

/**
 * Fetches new storage credentials for the signed-in user: the store or the identity pool refused
 * the ones in use. The session is renewed first (through its one renewal, shared with every other
 * caller), since an expired ID token is what the identity pool refuses most.
 */
export async function renewStorageCredentials(): Promise<void> {
  await AuthService.getInstance().renewSession();
  IdentityCredentials.refresh();
  await awsGlobal.credentials?.refresh();
}
