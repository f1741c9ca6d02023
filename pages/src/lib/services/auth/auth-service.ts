// Sign-in against the user pool (USER_PASSWORD_AUTH through the user-pool
// library), the session record every page reads, the forced new-password
// challenge, the guards' refresh rule and sign-out.
import {
  AuthenticationDetails,
  CognitoRefreshToken,
  CognitoUser,
  CognitoUserPool,
  type CognitoUserSession,
  type ICognitoStorage
} from 'amazon-cognito-identity-js';
import { get, writable, type Readable } from 'svelte/store';
import { settings } from '$lib/config/settings';
import { DEFAULT_REQUEST_TIMEOUT_MS, timeoutSignal } from '$lib/services/net/timed-fetch';
import { OperativeSystemService } from '$lib/services/native/operative-system-service';
import { TelemetryService } from '$lib/services/telemetry';
import type { TelemetryUser } from '$lib/services/telemetry/errors';
import { TelemetryEvent } from '$lib/services/telemetry/events';
import { waitForAllUploadsToDrainAndFlush } from '$lib/services/upload/drain';
import { ResultCode, SuccessCode } from './codes';
import { GatedStorage, pageStorage } from './gated-storage';
import { SessionScope, type SessionMark } from './session-scope';
import { connectShellSession } from './shell-session';
import { connectSessionStores } from './session-stores';
import { pageWakeEvents, type WakeEvents } from './wake-events';
import {
  DELTA_REFRESH_EXPIRES,
  needsRefresh,
  renewalDelaySeconds,
  RENEWAL_RETRY_SECONDS,
  userDataFromTokens,
  type UserData
} from './session-rules';

export type LoginCode =
  | typeof SuccessCode.LOGIN_SUCCESS
  | typeof ResultCode.REQUIRE_NEW_PASSWORD
  | typeof ResultCode.INVALID_CREDENTIALS
  | typeof ResultCode.USER_NOT_FOUND
  | typeof ResultCode.FEAT_NOT_SUPPORTED;

export type NewPasswordCode =
  | typeof SuccessCode.PASSWORD_RESET
  | typeof ResultCode.PASSWORD_CONSTRAINTS
  | typeof ResultCode.SESSION_EXPIRED
  | typeof ResultCode.INVALID_ACTION;

/** What the service reports to analytics: the telemetry service's shape. */
export interface AuthTelemetry {
  log(event: string, properties?: Record<string, unknown>): void;
  logError(error: unknown, options?: Record<string, unknown>): void;
  identifyUser(user: TelemetryUser | null | undefined): void;
}

export interface AuthServiceDeps {
  userPoolId: string;
  clientId: string;
  /** The user pool's address; the library's own when absent. */
  endpoint?: string;
  /** Where the library keeps tokens; the page's local storage when absent. */
  storage?: Pick<ICognitoStorage, 'getItem' | 'setItem' | 'removeItem'>;
  telemetry: AuthTelemetry;
  /** Resolves once every recording uploader has drained and flushed. */
  waitForUploads: () => Promise<void>;
  /** The machine facts for `user_login`; null outside the desktop shell. */
  systemInfo: (() => Promise<Record<string, unknown>>) | null;
  /** Current Unix time in whole seconds. */
  nowSeconds?: () => number;
  /** Monotonic milliseconds for durations. */
  monotonicMs?: () => number;
  /** The timers of the renewals; the page's own when absent. */
  timers?: SessionTimers;
  /** When the page may have slept; the window's own when absent. */
  wakeEvents?: WakeEvents;
  /** How long a user-pool request waits for its answer (20 s when absent). */
  requestTimeoutMs?: number;
}

export interface SessionTimers {
  set(run: () => void, delayMs: number): unknown;
  clear(id: unknown): void;
}

const pageTimers: SessionTimers = {
  set: (run, delayMs) => setTimeout(run, delayMs),
  clear: (id) => clearTimeout(id as ReturnType<typeof setTimeout>)
};

interface PendingChallenge {
  user: CognitoUser;
  userAttrs: Record<string, string>;
}

/** The name of `user_login`'s property that tells whether the pages run inside the desktop shell. */
export const USER_LOGIN_SHELL_PROPERTY = 'insideShell';

const UNSUPPORTED_CHALLENGE = {
  mfa: 'Cognito MFA challenge is not supported by this client',
  totp: 'Cognito TOTP challenge is not supported by this client',
  selectMfa: 'Cognito MFA selection challenge is not supported by this client',
  mfaSetup: 'Cognito MFA setup challenge is not supported by this client',
  custom: 'Cognito custom challenge is not supported by this client'
} as const;

function errorCode(error: unknown): string | undefined {
  return typeof error === 'object' && error !== null ? (error as { code?: string }).code : undefined;
}

/** The pool refused the refresh token itself (expired, revoked or unknown): no renewal can follow. */
function refreshRefused(error: unknown): boolean {
  return errorCode(error) === 'NotAuthorizedException';
}

/** The pool's own answers that another try cannot change: the library must not repeat the request. */
const FINAL_POOL_ANSWERS = new Set([
  'NotAuthorizedException',
  'UserNotFoundException',
  'InvalidParameterException',
  'ResourceNotFoundException'
]);

type PoolCallback = (error: unknown, data?: unknown) => void;
interface PoolClient {
  fetchOptions: Record<string, unknown>;
  request(operation: string, params: unknown, callback: PoolCallback): void;
}

/**
 * Two rules for every request of the user-pool library: it has a time limit
 * (the library merges these options into each of its fetches, and each read
 * of `signal` starts a new limit), and a refusal by the pool (a refresh token
 * that expired or was revoked) is final: the library's own retries, meant for
 * a network that failed, do not send it again.
 */
function tunePoolRequests(pool: CognitoUserPool, timeoutMs: number): void {
  const client = (pool as unknown as { client: PoolClient }).client;
  // The limit's timer is left to run out after an answer: aborting a finished fetch does nothing.
  client.fetchOptions = Object.defineProperty({ ...client.fetchOptions }, 'signal', {
    enumerable: true,
    get: () => timeoutSignal('user pool', timeoutMs).signal
  });
  const request = client.request.bind(client);
  client.request = (operation, params, callback) =>
    request(operation, params, (error, data) => {
      if (FINAL_POOL_ANSWERS.has(errorCode(error) ?? '')) (error as { nonRetryable?: boolean }).nonRetryable = true;
      callback(error, data);
    });
}

export class AuthService {
  private static instance: AuthService | undefined;

  static readonly DELTA_REFRESH_EXPIRES = DELTA_REFRESH_EXPIRES;

  readonly pool: CognitoUserPool;
  private readonly store = writable<UserData | null>(null);
  private dataForNewPasswordChallenge: PendingChallenge | null = null;
  /**
   * Set from the moment a log-out is asked for until the session has ended:
   * through the pages' steps before leaving, the wait for uploads and the
   * sign-out itself. Meanwhile nobody counts as signed in.
   */
  private signingOut: Promise<void> | null = null;
  /**
   * The current session: begun at start-up, at every sign-in, and by the first
   * guard after a session ended; ended by a sign-out or a refused renewal.
   * Every piece of work takes the scope it started in and writes nothing once
   * that scope is no longer live.
   */
  private scope: SessionScope;
  private readonly everySessionEnd = new Set<() => void>();
  /** The renewal in flight and its session; the session's callers share it (one refresh request). */
  private renewal: { scope: SessionScope; promise: Promise<boolean> } | null = null;
  /** When the current tokens arrived, on the tokens' clock, the monotonic clock and the wall clock. */
  private arrival = { tokenSeconds: 0, monoMs: 0, wallSeconds: 0 };
  private readonly ended = writable(false);
  private readonly keys: Pick<ICognitoStorage, 'getItem' | 'setItem' | 'removeItem'>;
  private readonly keyPrefix: string;
  private readonly wakeEvents: WakeEvents;
  private readonly timers: SessionTimers;
  private readonly nowSeconds: () => number;
  private readonly monotonicMs: () => number;

  constructor(private readonly deps: AuthServiceDeps) {
    this.keys = deps.storage ?? pageStorage();
    this.keyPrefix = `CognitoIdentityServiceProvider.${deps.clientId}.`;
    this.pool = new CognitoUserPool({
      UserPoolId: deps.userPoolId,
      ClientId: deps.clientId,
      ...(deps.endpoint ? { endpoint: deps.endpoint } : {}),
      // The pool only reads who signed in last; every write goes through a session's own view.
      Storage: new GatedStorage(this.keys, this.keyPrefix, 'closed')
    });
    this.scope = this.newScope();
    tunePoolRequests(this.pool, deps.requestTimeoutMs ?? DEFAULT_REQUEST_TIMEOUT_MS);
    this.nowSeconds = deps.nowSeconds ?? (() => Math.floor(Date.now() / 1000));
    this.monotonicMs = deps.monotonicMs ?? (() => performance.now());
    this.timers = deps.timers ?? pageTimers;
    this.wakeEvents = deps.wakeEvents ?? pageWakeEvents;

    // The empty initial value resets the analytics identity at every start.
    this.store.subscribe((user) => deps.telemetry.identifyUser(user));
    this.restore();
  }

  /** The one instance of the pages, made on first use from the build-time settings. */
  static getInstance(): AuthService {
    if (!AuthService.instance) {
      const created = new AuthService({
        userPoolId: settings.cognitoUserPoolId,
        clientId: settings.cognitoClientId,
        endpoint: settings.cognitoUserPoolEndpoint,
        telemetry: TelemetryService.getInstance(),
        waitForUploads: waitForAllUploadsToDrainAndFlush,
        requestTimeoutMs: settings.requestTimeoutMs,
        systemInfo: OperativeSystemService.getInstance()
          ? () => OperativeSystemService.getInstance()!.getSystemInfo()
          : null
      });
      AuthService.instance = created;
      connectShellSession(created);
      connectSessionStores(created);
    }
    return AuthService.instance;
  }

  /** The current session record, or null when nobody is signed in. */
  get userData(): UserData | null {
    return get(this.store);
  }

  /** Delivers the current record at once and every later change. */
  get onUserDataChange(): Readable<UserData | null> {
    return { subscribe: this.store.subscribe };
  }

  hasPendingNewPasswordChallenge(): boolean {
    return this.dataForNewPasswordChallenge !== null;
  }

  /**
   * True from the moment the pool refused to renew the session (its refresh
   * token expired or was revoked) until the next sign-in: the signed-in area
   * then sends the applicant to the sign-in page with a notice.
   */
  get onSessionEnded(): Readable<boolean> {
    return { subscribe: this.ended.subscribe };
  }

  get sessionEnded(): boolean {
    return get(this.ended);
  }

  /** The session open now; work that belongs to it keeps it and checks `live` before it writes. */
  get session(): SessionMark {
    return this.scope;
  }

  /** Runs `run` whenever a session ends (sign-out or refused renewal); the returned function stops that. */
  onEverySessionEnd(run: () => void): () => void {
    this.everySessionEnd.add(run);
    return () => this.everySessionEnd.delete(run);
  }

  private newScope(): SessionScope {
    const scope = new SessionScope(new GatedStorage(this.keys, this.keyPrefix));
    scope.onEnd(() => {
      for (const run of [...this.everySessionEnd]) run();
    });
    return scope;
  }

  /** Ends the current session, if it still lasts, and begins a new one. */
  private beginScope(): SessionScope {
    const previous = this.scope;
    this.scope = this.newScope();
    if (this.userData !== null) this.store.set(null);
    previous.end();
    return this.scope;
  }

  /** The user the library signed in last, as `scope` sees the storage; null when there is none. */
  private userOf(scope: SessionScope, username = this.pool.getCurrentUser()?.getUsername()): CognitoUser | null {
    return username ? new CognitoUser({ Username: username, Pool: this.pool, Storage: scope.storage }) : null;
  }

  /**
   * Now, in Unix seconds on the clock that issued the tokens, counted on the
   * monotonic clock from the moment they arrived: a change of the wall clock
   * in either direction moves nothing.
   */
  private tokenNowSeconds(): number {
    return this.arrival.tokenSeconds + (this.monotonicMs() - this.arrival.monoMs) / 1000;
  }

  /**
   * The later of `tokenNowSeconds` and the same count on the wall clock. The
   * two part when the wall clock is changed or when the machine sleeps (the
   * monotonic clock may stand still while it is suspended), and the pages
   * cannot tell which happened: renewals read the later one, so a sleep never
   * leaves expired tokens in use and a wall clock set ahead costs one early
   * renewal at most, while one set back changes nothing.
   */
  private latestTokenNowSeconds(): number {
    const byWall = this.arrival.tokenSeconds + (this.nowSeconds() - this.arrival.wallSeconds);
    return Math.max(this.tokenNowSeconds(), byWall);
  }

  private setSession(session: CognitoUserSession): void {
    // The library measures the drift when the tokens arrive (and keeps it with them).
    const drift = (session as unknown as { getClockDrift(): number }).getClockDrift() ?? 0;
    const wallSeconds = this.nowSeconds();
    this.arrival = { tokenSeconds: wallSeconds - drift, monoMs: this.monotonicMs(), wallSeconds };
    this.store.set(this.recordOf(session));
  }

  private recordOf(session: CognitoUserSession): UserData | null {
    const idToken = session.getIdToken();
    const accessToken = session.getAccessToken();
    return userDataFromTokens(
      {
        valid: session.isValid(),
        idToken: idToken.getJwtToken(),
        idClaims: idToken.decodePayload(),
        accessToken: accessToken.getJwtToken(),
        accessExpires: accessToken.getExpiration(),
        refreshToken: session.getRefreshToken().getToken()
      },
      this.pool.getCurrentUser()?.getUsername()
    );
  }

  private since(start: number): number {
    return this.monotonicMs() - start;
  }

  private completed(operation: string, start: number, context: Record<string, unknown> = {}): void {
    this.deps.telemetry.log(TelemetryEvent.OPERATION_COMPLETED, {
      operation,
      durationMs: this.since(start),
      ...context
    });
  }

  /** Start-up: a user the library still knows gets their stored (or refreshed) session back. */
  private restore(): void {
    const scope = this.scope;
    const user = this.userOf(scope);
    if (!user) return;
    try {
      user.getSession((error: Error | null, session: CognitoUserSession | null) => {
        if (!error && session && scope.live) this.setSession(session);
      });
    } catch {
      // Nothing to restore.
    }
  }

  async login(username: string, password: string): Promise<LoginCode> {
    // A sign-out still waiting for uploads ends before a new session begins,
    // so that it cannot end the new one.
    if (this.signingOut) await this.signingOut;
    // The sign-in begins a session of its own: nothing started before it writes into it.
    const scope = this.beginScope();
    this.ended.set(false);
    return this.authenticate(username, password, scope);
  }

  private authenticate(username: string, password: string, scope: SessionScope): Promise<LoginCode> {
    const start = this.monotonicMs();
    const { telemetry } = this.deps;
    telemetry.log(TelemetryEvent.OPERATION_COMPLETED, { operation: 'auth.login_attempt', username });

    const user = new CognitoUser({ Username: username, Pool: this.pool, Storage: scope.storage });
    user.setAuthenticationFlowType('USER_PASSWORD_AUTH');

    return new Promise<LoginCode>((resolve, reject) => {
      const unsupported = (message: string) => () => {
        telemetry.logError(new Error(message));
        resolve(ResultCode.FEAT_NOT_SUPPORTED);
      };
      user.authenticateUser(new AuthenticationDetails({ Username: username, Password: password }), {
        onSuccess: (session) => {
          if (!scope.live) {
            reject(new Error('The sign-in was ended by a sign-out before the user pool answered'));
            return;
          }
          this.setSession(session);
          this.reportLogin();
          this.completed('auth.login', start, { username });
          resolve(SuccessCode.LOGIN_SUCCESS);
        },
        onFailure: (error: unknown) => {
          const code = errorCode(error);
          if (code === 'NotAuthorizedException' || code === 'UserNotFoundException') {
            telemetry.log(code === 'NotAuthorizedException' ? TelemetryEvent.PASSWORD_WRONG : TelemetryEvent.USER_NOT_FOUND, {});
            telemetry.log(TelemetryEvent.OPERATION_FAILED, {
              operation: 'auth.login',
              durationMs: this.since(start),
              username,
              errorCode: code
            });
            resolve(code === 'NotAuthorizedException' ? ResultCode.INVALID_CREDENTIALS : ResultCode.USER_NOT_FOUND);
            return;
          }
          telemetry.logError(error, {
            tag: TelemetryEvent.OPERATION_FAILED,
            source: 'auth.login',
            durationMs: this.since(start),
            username
          });
          reject(error);
        },
        mfaRequired: unsupported(UNSUPPORTED_CHALLENGE.mfa),
        totpRequired: unsupported(UNSUPPORTED_CHALLENGE.totp),
        selectMFAType: unsupported(UNSUPPORTED_CHALLENGE.selectMfa),
        mfaSetup: unsupported(UNSUPPORTED_CHALLENGE.mfaSetup),
        customChallenge: unsupported(UNSUPPORTED_CHALLENGE.custom),
        newPasswordRequired: (userAttributes: Record<string, string>) => {
          const userAttrs = { ...userAttributes };
          delete userAttrs.email_verified;
          this.dataForNewPasswordChallenge = { user, userAttrs };
          telemetry.log(TelemetryEvent.NEW_PASS_REQ_CHALLENGE_START, {});
          resolve(ResultCode.REQUIRE_NEW_PASSWORD);
        }
      });
    });
  }

  /** `user_login`, with the machine facts inside the desktop shell; not waited for. */
  private reportLogin(): void {
    const { telemetry, systemInfo } = this.deps;
    if (!systemInfo) {
      telemetry.log(TelemetryEvent.LOGIN, { [USER_LOGIN_SHELL_PROPERTY]: false });
      return;
    }
    systemInfo().then(
      (info) => telemetry.log(TelemetryEvent.LOGIN, { [USER_LOGIN_SHELL_PROPERTY]: true, ...info }),
      // The native bridge reports its own failures; the sign-in has succeeded.
      () => {}
    );
  }

  newPasswordChallenge(newPassword: string): Promise<NewPasswordCode> {
    const start = this.monotonicMs();
    const { telemetry } = this.deps;
    const pending = this.dataForNewPasswordChallenge;
    if (!pending) {
      telemetry.log(TelemetryEvent.INVALID_ACTION, {});
      return Promise.resolve(ResultCode.INVALID_ACTION);
    }
    // Every attempt consumes the challenge, whatever its outcome.
    this.dataForNewPasswordChallenge = null;
    const { user, userAttrs } = pending;

    return new Promise<NewPasswordCode>((resolve, reject) => {
      user.completeNewPasswordChallenge(newPassword, userAttrs, {
        onSuccess: () => {
          // The applicant signs in again with the new password: end the session the answer opened.
          user.signOut(() => {
            telemetry.log(TelemetryEvent.NEW_PASS_REQ_CHALLENGE_END, {});
            this.completed('auth.new_password_challenge', start);
            resolve(SuccessCode.PASSWORD_RESET);
          });
        },
        onFailure: (error: unknown) => {
          const code = errorCode(error);
          if (code === 'InvalidPasswordException') {
            telemetry.log(TelemetryEvent.PASSWORD_MALFORMED, {});
            resolve(ResultCode.PASSWORD_CONSTRAINTS);
          } else if (code === 'NotAuthorizedException') {
            telemetry.log(TelemetryEvent.SESSION_EXPIRED, {});
            resolve(ResultCode.SESSION_EXPIRED);
          } else {
            telemetry.logError(error, {
              tag: TelemetryEvent.OPERATION_FAILED,
              source: 'auth.new_password_challenge',
              durationMs: this.since(start)
            });
            reject(error);
          }
        }
      });
    });
  }

  /** True when a usable session exists, refreshing it when needed. Never rejects. */
  async isAuthenticatedAndRefreshIfNeeded(): Promise<boolean> {
    // A sign-out in progress counts as signed out: its tokens are about to be revoked.
    if (this.signingOut) return false;
    // After a session ended, whatever the library still holds is a new session.
    if (this.scope.ended) this.beginScope();
    const scope = this.scope;
    const record = this.userData;
    return record ? this.checkRecord(scope, record) : this.restoreFromLibrary(scope);
  }

  /**
   * The signed-in record's tokens, read on the session's own clock: expired
   * (or possibly expired after a sleep) waits for a renewal, close to the
   * expiry starts one in the background.
   */
  private async checkRecord(scope: SessionScope, record: UserData): Promise<boolean> {
    const expires = record.accessTokenExpires;
    if (expires - this.latestTokenNowSeconds() <= 0) {
      if (await this.renewSession(scope)) return true;
      // Not renewed: a refusal has ended the session; otherwise (no answer) the
      // tokens still count while the monotonic clock says they have not expired.
      return scope.live && this.userData === record && expires - this.tokenNowSeconds() > 0;
    }
    if (needsRefresh(expires, this.latestTokenNowSeconds())) void this.renewSession(scope);
    return true;
  }

  /** No record yet: the session the library keeps (refreshed by the library when expired) becomes it. */
  private restoreFromLibrary(scope: SessionScope): Promise<boolean> {
    const user = this.userOf(scope);
    if (!user) return Promise.resolve(false);
    const start = this.monotonicMs();
    return new Promise<boolean>((resolve) => {
      const failed = (error: unknown) => {
        console.error(error);
        this.deps.telemetry.logError(error, {
          tag: TelemetryEvent.OPERATION_FAILED,
          source: 'auth.is_authenticated_and_refresh',
          durationMs: this.since(start)
        });
        // The library's own renewal of expired tokens was refused: that session is over.
        if (refreshRefused(error) && scope.live) this.endRefusedSession(scope);
        resolve(false);
      };
      try {
        user.getSession((error: Error | null, session: CognitoUserSession | null) => {
          if (!scope.live) return resolve(false);
          if (error) return failed(error);
          if (!session) return resolve(false);
          if (session.isValid()) {
            this.setSession(session);
            if (needsRefresh(session.getAccessToken().getExpiration(), this.latestTokenNowSeconds())) {
              void this.renewSession(scope);
            }
            resolve(true);
          } else {
            resolve(this.refreshAccessToken(user, session));
          }
        });
      } catch (error) {
        failed(error);
      }
    });
  }

  /** Refreshes `session` with its refresh token; true when `userData` took the new session. Never rejects. */
  refreshAccessToken(user: CognitoUser, session: CognitoUserSession): Promise<boolean> {
    const scope = this.scope;
    const own = this.userOf(scope, user.getUsername());
    if (!scope.live || !own) return Promise.resolve(false);
    return this.shareRenewal(scope, () => this.refreshWith(scope, own, session.getRefreshToken()));
  }

  /**
   * Renews the session `session` (the current one when absent) now: the API
   * refused its token, or the schedule says so. True when the record took new
   * tokens; false at once when that session has ended, so a request of an
   * ended session is never renewed (nor sent again) under the next one. Calls
   * made while one renewal of the session runs share it. Never rejects.
   */
  renewSession(session: Pick<SessionMark, 'live'> = this.scope): Promise<boolean> {
    const scope = this.scope;
    const record = this.userData;
    const user = this.userOf(scope);
    // A session whose end was asked for is still renewed for the writes it has under way (its
    // steps before leaving); once its sign-out has begun it is not.
    if (session !== scope || !scope.live || !record || !user) return Promise.resolve(false);
    return this.shareRenewal(scope, () =>
      this.refreshWith(scope, user, new CognitoRefreshToken({ RefreshToken: record.refreshToken }))
    );
  }

  private shareRenewal(scope: SessionScope, start: () => Promise<boolean>): Promise<boolean> {
    if (this.renewal?.scope === scope) return this.renewal.promise;
    const promise = start().finally(() => {
      if (this.renewal?.promise === promise) this.renewal = null;
    });
    this.renewal = { scope, promise };
    return promise;
  }

  /**
   * One REFRESH_TOKEN_AUTH request for the session `scope`. Its answer counts
   * only while that session lasts: after a sign-out (or a refused renewal) it
   * is dropped, and the session's closed view of the storage keeps the library
   * from storing or removing anything. A refused refresh token ends the session.
   */
  private refreshWith(scope: SessionScope, user: CognitoUser, refreshToken: CognitoRefreshToken): Promise<boolean> {
    const start = this.monotonicMs();
    return new Promise<boolean>((resolve) => {
      const failed = (error: unknown) => {
        console.error(error);
        this.deps.telemetry.logError(error, {
          tag: TelemetryEvent.OPERATION_FAILED,
          source: 'auth.refresh_access_token',
          durationMs: this.since(start)
        });
        if (refreshRefused(error) && scope.live) this.endRefusedSession(scope);
        resolve(false);
      };
      try {
        user.refreshSession(refreshToken, (error: unknown, fresh: CognitoUserSession | null) => {
          if (!scope.live) return resolve(false);
          if (error || !fresh) return failed(error ?? new Error('no session after refresh'));
          this.setSession(fresh);
          this.completed('auth.refresh_access_token', start);
          resolve(true);
        });
      } catch (error) {
        failed(error);
      }
    });
  }

  /**
   * The pool will not renew this session any more: its tokens are removed and
   * the record emptied, and `onSessionEnded` tells the signed-in area. Only the
   * library's keys are removed; what the pages keep for later stays.
   */
  private endRefusedSession(scope: SessionScope): void {
    scope.beginEnding();
    const user = this.userOf(scope) as unknown as { clearCachedUser(): void } | null;
    try {
      user?.clearCachedUser();
    } catch {
      // Nothing stored to remove.
    }
    this.store.set(null);
    scope.end();
    this.ended.set(true);
  }

  /**
   * Ends the session `session` (the current one when absent). From this call
   * on nothing new of the session starts and nobody counts as signed in (the
   * guards send the window to the sign-in page); `beforeLeaving` (the pages'
   * own steps, such as an open exam settling its answers) runs first and may
   * still write, then every recording upload drains and the session signs
   * out: the refresh token is revoked and the stored tokens removed. A session
   * that has already ended is left alone, so a sign-out asked for by an ended
   * session never ends the next one. The sign-out's own outcome is not the
   * caller's concern; the record is emptied all the same.
   */
  logout(session: SessionMark = this.scope, beforeLeaving?: () => Promise<void>): Promise<void> {
    // A second call while one runs waits for the same sign-out.
    if (this.signingOut) return this.signingOut;
    const scope = this.scope;
    if (session !== scope || scope.ended) return Promise.resolve();
    scope.beginLeaving();
    const signingOut = this.signOutAfterUploads(scope, beforeLeaving).finally(() => {
      this.signingOut = null;
    });
    this.signingOut = signingOut;
    return signingOut;
  }

  private async signOutAfterUploads(scope: SessionScope, beforeLeaving?: () => Promise<void>): Promise<void> {
    if (beforeLeaving) {
      try {
        await beforeLeaving();
      } catch (error) {
        console.error('A step before signing out failed', error);
      }
    }
    // From here the session's work writes nothing: a renewal still in flight is dropped.
    scope.beginEnding();
    await this.deps.waitForUploads();
    const user = this.userOf(scope);
    if (user) {
      this.deps.telemetry.log(TelemetryEvent.LOGOUT, {});
      await new Promise<void>((resolve) => {
        try {
          user.signOut(() => resolve());
        } catch {
          resolve();
        }
      });
    }
    this.store.set(null);
    scope.end();
  }

  /**
   * Keeps the tokens of the signed-in session fresh until the returned
   * function is called: each renewal is scheduled ahead of the access token's
   * expiry, read on the session's own clock (see `latestTokenNowSeconds`), so a
   * wall clock that is hours off or changed neither starves nor floods the
   * renewals; a refused one is tried again, and the schedule follows every
   * change of the record. After the page may have slept (a wake-up event, or a
   * timer that fires late) the schedule is checked again and an overdue
   * renewal runs at once. Each renewal belongs to the session whose record
   * scheduled it: nothing is scheduled or renewed once that session's end has
   * been asked for.
   */
  keepSessionFresh(): () => void {
    let timer: unknown = null;
    let stopped = false;
    let scope: SessionScope | null = null;
    const cancel = () => {
      if (timer !== null) this.timers.clear(timer);
      timer = null;
    };
    const schedule = (delaySeconds: number) => {
      cancel();
      timer = this.timers.set(() => {
        timer = null;
        void renew();
      }, delaySeconds * 1000);
    };
    const active = () => !stopped && scope !== null && scope.open && this.userData !== null;
    const renew = async () => {
      if (!active()) return;
      const renewed = await this.renewSession(scope!);
      // A successful renewal changed the record, which scheduled the next one.
      if (!renewed && active()) schedule(RENEWAL_RETRY_SECONDS);
    };
    const unsubscribe = this.store.subscribe((record) => {
      if (stopped) return;
      if (!record) {
        scope = null;
        return cancel();
      }
      scope = this.scope;
      schedule(renewalDelaySeconds(record.accessTokenExpires, this.latestTokenNowSeconds()));
    });
    const onWake = () => {
      const record = this.userData;
      if (!active() || !record || this.renewal?.scope === scope) return;
      // Overdue after the sleep: renew now; otherwise the timer is set again from the clock.
      const now = this.latestTokenNowSeconds();
      if (needsRefresh(record.accessTokenExpires, now)) {
        cancel();
        void renew();
      } else {
        schedule(renewalDelaySeconds(record.accessTokenExpires, now));
      }
    };
    const stopWake = this.wakeEvents.subscribe(onWake);
    return () => {
      stopped = true;
      unsubscribe();
      stopWake();
      cancel();
    };
  }
}
