// Remote supervision: while the signed-in area is open, the realtime
// subscription `AccionesClienteSub` delivers a supervisor's actions for this
// user (log out, block the exam, full screen on or off, warnings).
//
// After an error of the subscription the dead subscription stays the active
// one, so nothing resubscribes until the signed-in area has been left and is
// entered again.
//
// Leaving the signed-in area while its session lasts (a step back to the
// sign-in page, which sends the applicant home again) keeps a live
// subscription: the next entry of the same session and applicant takes it
// over, so no action sent in between is lost (an action sent while no
// subscription exists reaches nobody: the realtime service keeps nothing for
// later). It ends when the session ends; a dead one is replaced by the next
// entry.
//
// A subscription belongs to the session it was started in: none starts once
// that session's end has been asked for, and once the session has ended its
// actions change nothing (a block arriving late does not block the next
// applicant's exam, a log-out does not end the next session).
import type { ApolloClient } from '@apollo/client';
import { toast } from 'svelte-sonner';
import { AuthService } from '$lib/services/auth/auth-service';
import type { SessionMark } from '$lib/services/auth/session-scope';
import { ACCIONES_CLIENTE_SUB } from '$lib/services/graphql/documents';
import { GraphQLClient } from '$lib/services/graphql/graphql-client';
import { setCurrentWindowFullscreen } from '$lib/services/native/shell';
import { TelemetryEvent, TelemetryService } from '$lib/services/telemetry';
import { runBeforeLeaving } from '$lib/shell/before-leaving';
import { ExamBlockedStore } from '$lib/stores/exam-blocked';
import { SessionClosedDialogStore } from '$lib/stores/session-closed-dialog';
import {
  hasMessage,
  parseRemoteAction,
  RemoteActionType,
  subscriptionFailureReason,
  warningText,
  type RemoteAction
} from './remote-actions';

export interface RemoteActionDeps {
  client: ApolloClient;
  telemetry: Pick<TelemetryService, 'log' | 'logError'>;
  /** Monotonic milliseconds. */
  now: () => number;
  /** The session open now. */
  session: () => SessionMark;
  /**
   * Ends `session` (nothing when it has already ended): from the call on nothing new of it
   * starts; `beforeLeaving` runs first, then the sign-out.
   */
  logout: (session: SessionMark, beforeLeaving: () => Promise<void>) => Promise<unknown>;
  openSessionClosedDialog: () => void;
  blockExam: () => void;
  setFullscreen: (value: boolean) => Promise<void>;
  warn: (text: string) => void;
  /** Runs `run` whenever a session ends; the returned function stops that. */
  onSessionEnd: (run: () => void) => () => void;
}

interface Unsubscribable {
  unsubscribe(): void;
}

interface Subscription {
  sub: string;
  session: SessionMark;
  handle: Unsubscribable;
  /** False once it reported an error: it delivers nothing more. */
  alive: boolean;
  /** Set while the signed-in area is left: stops waiting for the session's end. */
  parked: (() => void) | null;
}

function defaultDeps(): RemoteActionDeps {
  return {
    client: GraphQLClient.getInstance().client,
    telemetry: TelemetryService.getInstance(),
    now: () => performance.now(),
    session: () => AuthService.getInstance().session,
    logout: (session, beforeLeaving) => AuthService.getInstance().logout(session, beforeLeaving),
    openSessionClosedDialog: () => SessionClosedDialogStore.open(),
    blockExam: () => ExamBlockedStore.blockExam(),
    setFullscreen: (value) => setCurrentWindowFullscreen(value),
    warn: (text) => toast.warning(text),
    onSessionEnd: (run) => AuthService.getInstance().onEverySessionEnd(run)
  };
}

export class RemoteActionListener {
  /** The active subscription of the page context, dead or alive. */
  private static active: Subscription | null = null;
  private static deps: RemoteActionDeps | undefined;

  /** Replaces the collaborators (tests). */
  static useDeps(deps: RemoteActionDeps | undefined): void {
    RemoteActionListener.deps = deps;
  }

  static get isActive(): boolean {
    return RemoteActionListener.active !== null;
  }

  /** The signed-in area is entered by the applicant `sub`. */
  static start(sub: string): void {
    const current = RemoteActionListener.active;
    // A second start while the area is open does nothing.
    if (!sub || (current && !current.parked)) return;
    const deps = (RemoteActionListener.deps ??= defaultDeps());
    const session = deps.session();
    if (!session.open) return;
    if (current && current.alive && current.sub === sub && current.session === session) {
      // Entered again in the same session: the subscription goes on.
      current.parked?.();
      current.parked = null;
      return;
    }
    RemoteActionListener.stop();
    RemoteActionListener.active = RemoteActionListener.subscribe(deps, session, sub);
  }

  /**
   * The signed-in area is left. A live subscription of a session that lasts is
   * kept for the next entry (see above); any other ends now.
   */
  static leave(): void {
    const current = RemoteActionListener.active;
    if (!current || current.parked) return;
    if (!current.alive || !current.session.open) return RemoteActionListener.stop();
    const deps = (RemoteActionListener.deps ??= defaultDeps());
    current.parked = deps.onSessionEnd(() => {
      if (RemoteActionListener.active === current) RemoteActionListener.stop();
    });
  }

  /** Ends the active subscription, whatever its state. */
  static stop(): void {
    const active = RemoteActionListener.active;
    RemoteActionListener.active = null;
    if (active) RemoteActionListener.end(active);
  }

  private static end(subscription: Subscription): void {
    subscription.parked?.();
    subscription.parked = null;
    subscription.handle.unsubscribe();
  }

  private static subscribe(deps: RemoteActionDeps, session: SessionMark, sub: string): Subscription {
    const startedAt = deps.now();
    const subscription: Subscription = { sub, session, handle: { unsubscribe: () => {} }, alive: true, parked: null };
    const onError = (error: unknown) => {
      if (!subscription.alive) return;
      subscription.alive = false;
      const reason = subscriptionFailureReason(error);
      console.error('sub_err=', reason);
      deps.telemetry.logError(reason, {
        tag: TelemetryEvent.MONITOR_SUBSCRIPTION_ERROR,
        source: 'monitor.subscription'
      });
    };
    subscription.handle = deps.client
      .subscribe({ query: ACCIONES_CLIENTE_SUB, variables: { cognitoSub: sub } })
      .subscribe({
        next: (result: { data?: unknown; error?: unknown }) => {
          if (result.error) {
            onError(result.error);
            return;
          }
          if (session.live) void RemoteActionListener.handle(deps, session, sub, startedAt, result.data);
        },
        error: onError
      });
    return subscription;
  }

  private static async handle(
    deps: RemoteActionDeps,
    session: SessionMark,
    sub: string,
    startedAt: number,
    data: unknown
  ): Promise<void> {
    let action: RemoteAction;
    try {
      action = parseRemoteAction(data);
    } catch (error) {
      deps.telemetry.logError(error, {
        tag: TelemetryEvent.MONITOR_SUBSCRIPTION_ERROR,
        source: 'monitor.subscription.parse'
      });
      return;
    }
    deps.telemetry.log(TelemetryEvent.MONITOR_ACTION_RECEIVED, {
      cognitoSub: sub,
      action: action.tipo,
      hasMessage: hasMessage(action),
      durationSinceSubscriptionMs: deps.now() - startedAt
    });
    switch (action.tipo) {
      case RemoteActionType.LOG_OUT:
        RemoteActionListener.stop();
        deps.openSessionClosedDialog();
        // The session's end starts now, so that the dialog's way to the sign-in page
        // meets nobody signed in; an open exam first settles its answers and keeps
        // what is not stored yet.
        void deps.logout(session, () => runBeforeLeaving());
        return;
      case RemoteActionType.BLOCK_EXAM:
        deps.blockExam();
        return;
      case RemoteActionType.ENTER_FULLSCREEN:
        await deps.setFullscreen(true);
        return;
      case RemoteActionType.EXIT_FULLSCREEN:
        await deps.setFullscreen(false);
        return;
      default:
        deps.warn(warningText(action));
    }
  }
}
