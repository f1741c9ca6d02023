// The network test of the system check: one GET of a small file on a public
// content-delivery network. Any HTTP answer (404 and 500 included) means the
// network reaches the internet; only a request that gets no answer fails it.
import { settings } from '$lib/config/settings';
import { TelemetryEvent, TelemetryService } from '$lib/services/telemetry';

export interface NetworkCheckDeps {
  url: string;
  fetch: (url: string) => Promise<{ status: number }>;
  now: () => number;
  log: (event: string, properties: Record<string, unknown>) => void;
  logError: (error: unknown, options: Record<string, unknown>) => void;
}

const SOURCE = 'network.isInternetReachable';

export class NetworkCheckService {
  private static readonly instance = new NetworkCheckService({
    url: settings.reachabilityUrl,
    fetch: (url) => fetch(url),
    now: () => performance.now(),
    log: (event, properties) => TelemetryService.getInstance().log(event, properties),
    logError: (error, options) => TelemetryService.getInstance().logError(error, options)
  });

  constructor(private readonly deps: NetworkCheckDeps) {}

  static getInstance(): NetworkCheckService {
    return NetworkCheckService.instance;
  }

  /** True when the reachability file answered at all; never rejects. */
  async isInternetReachable(): Promise<boolean> {
    const started = this.deps.now();
    try {
      const response = await this.deps.fetch(this.deps.url);
      this.deps.log(TelemetryEvent.NETWORK_REACHABILITY_CHECK, {
        reachable: true,
        status: response.status,
        durationMs: this.deps.now() - started
      });
      return true;
    } catch (error) {
      try {
        this.deps.log(TelemetryEvent.NETWORK_REACHABILITY_CHECK, {
          reachable: false,
          durationMs: this.deps.now() - started
        });
        this.deps.logError(error, { tag: TelemetryEvent.NETWORK_REACHABILITY_CHECK, source: SOURCE });
      } catch {
        // Reporting must not turn the answer into a rejection.
      }
      return false;
    }
  }
}
