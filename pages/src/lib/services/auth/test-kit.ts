// Test support (imported by tests only): the sign-in service against the
// in-process stand-ins, timers fired by hand, and a proxy before the user pool
// that counts refresh requests and can hold their answers.
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { vi } from 'vitest';
import { standinsHelpers } from '$lib/services/graphql/test-standins';
import { AuthService, type AuthServiceDeps, type AuthTelemetry } from './auth-service';

export const helpers = await standinsHelpers();

export interface Standins {
  endpoints: {
    region: string;
    userPool: { id: string; clientId: string; endpoint: string };
    graphql: { endpoint: string };
    admin: { endpoint: string };
  };
  userPool: { clockOffset: number; refreshLifetime: number };
  close(): Promise<void>;
}

export class RecordingTelemetry implements AuthTelemetry {
  events: { event: string; props: Record<string, unknown> }[] = [];
  errors: { error: unknown; options: Record<string, unknown> }[] = [];
  /** The user ids identified, null for each reset. */
  identified: (string | null)[] = [];
  log(event: string, props: Record<string, unknown> = {}) {
    this.events.push({ event, props });
  }
  logError(error: unknown, options: Record<string, unknown> = {}) {
    this.errors.push({ error, options });
  }
  identifyUser(user: { id: string } | null | undefined) {
    this.identified.push(user ? user.id : null);
  }
  /** The properties of every event of that name, in order. */
  named(name: string) {
    return this.events.filter((e) => e.event === name).map((e) => e.props);
  }
}

export function makeAuth(standins: Standins, over: Partial<AuthServiceDeps> = {}) {
  const telemetry = new RecordingTelemetry();
  const storage = (over.storage as InstanceType<typeof helpers.MemoryStorage>) ?? new helpers.MemoryStorage();
  const auth = new AuthService({
    userPoolId: standins.endpoints.userPool.id,
    clientId: standins.endpoints.userPool.clientId,
    endpoint: standins.endpoints.userPool.endpoint,
    telemetry,
    waitForUploads: async () => {},
    systemInfo: null,
    ...over,
    storage
  });
  return { auth, telemetry, storage };
}

/** Timers the test fires by hand; the delays are recorded. */
export class ManualTimers {
  private readonly queue = new Map<number, { run: () => void; delayMs: number }>();
  private next = 1;
  set = (run: () => void, delayMs: number): number => {
    const id = this.next++;
    this.queue.set(id, { run, delayMs });
    return id;
  };
  clear = (id: unknown): void => {
    this.queue.delete(id as number);
  };
  pending(): number {
    return this.queue.size;
  }
  pendingDelayS(): number {
    const [only] = [...this.queue.values()];
    if (this.queue.size !== 1) throw new Error(`${this.queue.size} timers pending`);
    return only.delayMs / 1000;
  }
  fire(): void {
    const [[id, { run }]] = [...this.queue.entries()];
    this.queue.delete(id);
    run();
  }
}

/** Wake-ups the test sends by hand. */
export class ManualWake {
  private runs = new Set<() => void>();
  subscribe = (run: () => void) => {
    this.runs.add(run);
    return () => this.runs.delete(run);
  };
  wake(): void {
    for (const run of this.runs) run();
  }
}

let movedMs = 0;
/** Moves the wall clock of this process (the page's and the stand-ins') forward. */
export function passSeconds(seconds: number): void {
  movedMs += seconds * 1000;
  vi.useFakeTimers({ toFake: ['Date'], now: Date.now() + seconds * 1000 });
}

export function restoreClock(): void {
  if (movedMs) vi.useRealTimers();
  movedMs = 0;
}

export async function waitUntil(what: string, check: () => boolean, timeoutMs = 10000): Promise<void> {
  const deadline = performance.now() + timeoutMs;
  while (!check()) {
    if (performance.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/**
 * A proxy before the user pool: counts REFRESH_TOKEN_AUTH requests and, while
 * `holdRefreshReplies` is set, keeps each refresh answer (the pool has already
 * answered) until `release` is called; while `holdRefreshRequests` is set, it
 * keeps each refresh request itself (the pool answers it only at `release`).
 */
export async function poolProxy(target: string) {
  const held: (() => void)[] = [];
  const state = { refreshRequests: 0, holdRefreshReplies: false, holdRefreshRequests: false };
  const server = createServer((req, res) => {
    const chunks: Buffer[] = [];
    req.on('data', (c: Buffer) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      const isRefresh = /"AuthFlow":"REFRESH_TOKEN(_AUTH)?"/.test(body.toString());
      if (isRefresh) state.refreshRequests++;
      const headers = Object.fromEntries(
        Object.entries(req.headers).filter(([k]) => k.startsWith('x-amz') || k === 'content-type')
      ) as Record<string, string>;
      const forward = async () => {
        const answer = await fetch(target, { method: 'POST', headers, body });
        const reply = Buffer.from(await answer.arrayBuffer());
        const send = () => {
          res.statusCode = answer.status;
          res.setHeader('content-type', answer.headers.get('content-type') ?? 'application/json');
          res.end(reply);
        };
        if (isRefresh && state.holdRefreshReplies) held.push(send);
        else send();
      };
      if (isRefresh && state.holdRefreshRequests) held.push(() => void forward());
      else await forward();
    });
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address() as AddressInfo;
  return {
    endpoint: `http://127.0.0.1:${port}/`,
    state,
    heldCount: () => held.length,
    release() {
      for (const send of held.splice(0)) send();
    },
    close: () => new Promise<void>((r) => server.close(() => r()))
  };
}

/** The HTTP status of a GraphQL request made with `accessToken`. */
export async function graphqlStatus(standins: Standins, accessToken: string): Promise<number> {
  const r = await helpers.postJson(
    standins.endpoints.graphql.endpoint,
    { query: '{ __typename }' },
    { authorization: accessToken, 'content-type': 'application/json' }
  );
  return r.status;
}

/** The keys the user-pool library keeps in `storage`. */
export function libraryKeys(storage: { items: Map<string, string> }): string[] {
  return [...storage.items.keys()].filter((k) => k.startsWith('CognitoIdentityServiceProvider.'));
}
