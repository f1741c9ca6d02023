// Sends what an earlier run of the program left waiting on disk (waiting-store.ts) once the same
// applicant has signed in again: camera chunks, screen pictures and detection snapshots under the
// keys they were taken with (so nothing is stored twice), then the detection events whose chunks
// are all stored. Runs in the background; every request passes the store's gate, so a store that
// still fails is probed at the gate's pace. Entries of other applicants are neither sent nor read,
// and nothing more goes once the applicant is no longer the one signed in.
import { RETRY_DELAYS_MS, STALL_LIMIT_MS, storeWithRetries } from './attempt';
import { chunkObjectKey, type ChunkPathType } from './keys';
import type { IdentityIdSource, PutObject } from './storage';
import { storeGate, type StoreGate } from './store-probe';
import { waitingStore, waitingTally, type WaitingStore, type WaitingTally } from './waiting-store';

export interface ResendDeps {
  waiting: WaitingStore;
  /** What this run took itself: its own uploaders send it. */
  tally: Pick<WaitingTally, 'has' | 'hasEvent'>;
  gate: StoreGate;
  identityId: IdentityIdSource;
  putObject: PutObject;
  renewCredentials(): Promise<void>;
  /** Saves a detection event's record (SaveEventoIA); resolves true when saved. */
  saveEvent(record: Record<string, unknown>): Promise<boolean>;
  /** False once the owner's session is over: nothing more is sent, what waits stays on disk. */
  stillCurrent?: () => boolean;
  stallLimitMs?: number;
  retryDelaysMs?: readonly number[];
}

export interface ResendReport {
  stored: number;
  rejected: number;
  events: number;
}

/** The key of a camera chunk named by its progress id (`<uuid>/<pathType>/<index>`). */
function cameraChunkKey(id: string, record: Record<string, unknown>, identityId: string): string | null {
  const [uuid, pathType, index] = id.split('/');
  if (!uuid || !pathType || !/^\d+$/.test(index ?? '')) return null;
  return chunkObjectKey({
    orgId: String(record.idInstitucion ?? ''),
    appId: String(record.idAplicacion ?? ''),
    identityId,
    uuid,
    pathType: pathType as ChunkPathType,
    fileName: `${index}.webm`
  });
}

export async function resendWaiting(owner: string, deps: ResendDeps): Promise<ResendReport> {
  const report: ResendReport = { stored: 0, rejected: 0, events: 0 };
  if (!owner) return report;
  const stillCurrent = deps.stillCurrent ?? (() => true);
  const policy = {
    stallLimitMs: deps.stallLimitMs ?? STALL_LIMIT_MS,
    retryDelaysMs: deps.retryDelaysMs ?? RETRY_DELAYS_MS,
    renewCredentials: () => deps.renewCredentials(),
    stillWanted: stillCurrent,
    gate: deps.gate
  };
  const objects = (await deps.waiting.list(owner)).filter((o) => !deps.tally.has(o.id));
  for (const [turn, o] of objects.entries()) {
    // An object that cannot be read is reported and forgotten before it waits for the store's
    // turn: it never holds the line.
    if (!(await deps.waiting.load(o.id))) {
      console.error('Resending a waiting recording: it cannot be read from disk', o.id);
      report.rejected++;
      await deps.waiting.remove(o.id);
      continue;
    }
    const outcome = await storeWithRetries(
      policy,
      { kind: o.kind === 'chunk' ? 'camera' : o.kind, order: turn },
      async (signal, progressed) => {
        const identityId = await deps.identityId();
        signal.throwIfAborted();
        if (!identityId) throw new Error('missing_identity_id');
        const key = o.key ?? (o.plan ? chunkObjectKey({ ...o.plan, identityId }) : '');
        const image = await deps.waiting.load(o.id);
        // Gone from disk: another run of the pages stored it meanwhile.
        if (!image || !key) return;
        const body = new Uint8Array(await image.arrayBuffer());
        signal.throwIfAborted();
        await deps.putObject(key, body, signal, { progressed });
      },
      (error, kind, tries) => console.error('Resending a waiting recording failed', o.id, kind, tries, error)
    );
    // The applicant's session is over: what waits stays on disk for their next sign-in.
    if (outcome === 'stopped') return report;
    if (outcome === 'stored') report.stored++;
    else report.rejected++;
    await deps.waiting.remove(o.id);
  }

  const stillWaiting = new Set((await deps.waiting.list(owner)).map((o) => o.id));
  const events = (await deps.waiting.listEvents(owner)).filter((e) => !deps.tally.hasEvent(e.id));
  if (events.length === 0) return report;
  const identityId = await deps.identityId().catch(() => '');
  if (!identityId) return report;
  for (const e of events) {
    if (!stillCurrent()) return report;
    if (e.chunkIds.some((id) => stillWaiting.has(id))) continue;
    const keys = e.chunkIds.map((id) => cameraChunkKey(id, e.record, identityId)).filter((k): k is string => k !== null);
    try {
      if (await deps.saveEvent({ ...e.record, chunkKeys: JSON.stringify(keys) })) {
        report.events++;
        await deps.waiting.removeEvent(e.id);
      }
    } catch (error) {
      // Kept for the next start.
      console.error('SaveEventoIA= Error logging AI event', e.record, error);
    }
  }
  return report;
}

let running: { owner: string; done: Promise<ResendReport> } | undefined;

/**
 * Sends in the background what the signed-in applicant left waiting in an earlier run; one run
 * at a time (another applicant's run, which stops once their session is over, is waited for).
 */
export function resendWaitingRecordings(owner: string): Promise<ResendReport> {
  if (running?.owner === owner) return running.done;
  const before = running?.done.catch(() => undefined);
  const done = (async () => {
    await before;
    const [storage, { EventLogger }, { currentUserId }] = await Promise.all([
      import('./storage'),
      import('$lib/services/data/event-logger'),
      import('$lib/services/data/application-service')
    ]);
    return resendWaiting(owner, {
      waiting: waitingStore(),
      tally: waitingTally,
      gate: storeGate,
      identityId: storage.defaultIdentityId,
      putObject: storage.defaultPutObject,
      renewCredentials: storage.defaultRenewCredentials,
      saveEvent: (record) => EventLogger.getInstance().logAI(record as never),
      stillCurrent: () => currentUserId() === owner
    });
  })().finally(() => {
    if (running?.done === done) running = undefined;
  });
  running = { owner, done };
  return done;
}
