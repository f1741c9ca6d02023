// The one telemetry service of the pages: every event, error report, page view
// and user identification goes through it. No operation throws to its caller.
import { isInternalBucket, settings } from '$lib/config/settings';
import { createPosthogClient, type AnalyticsClient } from './analytics-client';
import {
  ErrorDeduplicator,
  errorFingerprint,
  errorForCapture,
  normalizeError,
  personProperties,
  type TelemetryUser
} from './errors';
import { TelemetryEvent } from './events';

export const EVENT_SCHEMA_VERSION = '1.0.0';

export interface LogErrorOptions {
  tag?: string;
  source?: string;
  [key: string]: unknown;
}

export interface TelemetryDeps {
  client: AnalyticsClient;
  now: () => number;
  internalUser: boolean;
  /** The page window whose errors are reported; absent outside a browser. */
  window?: Window;
}

export class TelemetryService {
  private static instance: TelemetryService | undefined;

  /** Fingerprint → when it was last seen; entries are never removed. */
  readonly recentErrorFingerprints: Map<string, number>;
  private readonly dedup = new ErrorDeduplicator();

  constructor(private readonly deps: TelemetryDeps) {
    this.recentErrorFingerprints = this.dedup.lastSeen;
    const win = deps.window;
    if (win) {
      win.addEventListener('unhandledrejection', (event) => {
        this.logError(event.reason, {
          tag: TelemetryEvent.PROMISE_EXCEPTION,
          source: 'window_unhandledrejection'
        });
      });
      win.addEventListener('error', (event) => {
        this.logError(event.error ?? event.message, { tag: TelemetryEvent.EXCEPTION, source: 'window_error' });
      });
    }
  }

  static getInstance(): TelemetryService {
    if (!TelemetryService.instance) {
      TelemetryService.instance = new TelemetryService({
        client: createPosthogClient({ token: settings.posthogToken, apiHost: settings.posthogHost }),
        now: () => Date.now(),
        internalUser: isInternalBucket(settings.applicantObjectsBucket),
        window: typeof window === 'undefined' ? undefined : window
      });
    }
    return TelemetryService.instance;
  }

  static factory(): TelemetryService {
    return TelemetryService.getInstance();
  }

  private baseContext(): Record<string, unknown> {
    const location = this.deps.window?.location;
    return {
      eventSchemaVersion: EVENT_SCHEMA_VERSION,
      timestampMs: this.deps.now(),
      path: location?.pathname ?? '',
      search: location?.search ?? '',
      hash: location?.hash ?? '',
      userAgent: this.deps.window?.navigator.userAgent ?? ''
    };
  }

  private guard(action: () => void): void {
    try {
      action();
    } catch (e) {
      console.warn('telemetry:', e);
    }
  }

  log(event: string, properties: Record<string, unknown> = {}): void {
    this.guard(() => this.deps.client.capture(event, { ...this.baseContext(), ...properties }));
  }

  logError(error: unknown, options: LogErrorOptions = {}): void {
    this.guard(() => {
      const normalized = normalizeError(error);
      const captured = errorForCapture(error, normalized);
      const tag = options.tag ?? TelemetryEvent.EXCEPTION;
      const source = options.source ?? 'runtime';
      if (!this.dedup.shouldReport(errorFingerprint(tag, source, normalized), this.deps.now())) return;
      this.deps.client.captureException(captured, {
        ...this.baseContext(),
        ...normalized,
        ...options,
        tag,
        source
      });
      this.log(TelemetryEvent.OPERATION_FAILED, { tag, source, ...normalized, ...options });
    });
  }

  identifyUser(user: TelemetryUser | null | undefined): void {
    this.guard(() => {
      if (!user) {
        this.deps.client.reset();
        return;
      }
      this.deps.client.identify(user.id, { ...personProperties(user, this.deps.internalUser) });
    });
  }

  groupByApplication(id: string): void {
    this.guard(() => this.deps.client.group('application', id));
  }

  groupByOrganization(id: string): void {
    this.guard(() => this.deps.client.group('organization', id));
  }

  resetGroups(): void {
    this.guard(() => this.deps.client.resetGroups());
  }

  logPageView(): void {
    this.guard(() => this.deps.client.capture('$pageview'));
  }

  logPageLeave(): void {
    this.guard(() => this.deps.client.capture('$pageleave'));
  }
}
