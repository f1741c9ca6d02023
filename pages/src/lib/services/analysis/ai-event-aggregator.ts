// Turns the exam page's analysis passes into timed detection events: no person
// in view, more than one person, an electronic device. An event opens at the
// first pass whose condition holds (a snapshot of the preview is taken then)
// and closes at the first pass where it no longer holds (the snapshot is
// stored then, on the line shared with the camera chunks and retried like them
// until the store has it). An event spans the camera chunks taken while it was
// open and the next one taken after it closed (or none, when the recording ends
// first); its record is saved through SaveEventoIA and reported as
// "ai_event_triggered" once every chunk it spans is stored, with all their
// keys, and once its snapshot is stored: `frameKey` names the stored snapshot,
// or is empty when there is none (no image, or the store refused it). The flush ends the recording: an event
// still open then is closed, so that nothing carries over into the next exam.
//
// Each event keeps its own opening counts, chunk-key list and snapshot, so two
// events of one type that overlap (one closed and waiting, the next already
// open) never share or overwrite each other's data.
//
// A closed event's record and its snapshot are kept on disk until they are
// saved and stored (waiting-store.ts), so that a restart sends them; snapshots
// are stored one at a time, each read back from disk for its attempt.
import {
  RETRY_DELAYS_MS,
  STALL_LIMIT_MS,
  storeWithRetries,
  type RetryPolicy
} from '$lib/services/upload/attempt';
import { fromCredentials } from '$lib/services/upload/failure-class';
import type { TransferHooks } from '$lib/services/upload/storage';
import type { TransferScheduler } from '$lib/services/upload/transfer-scheduler';
import type { ChunkProgress } from '$lib/services/upload/chunk-keys';
import { TIME_BASE_EPOCH_S } from '$lib/services/upload/keys';
import { storeGate, type StoreGate } from '$lib/services/upload/store-probe';
import {
  waitingOwner,
  waitingStore,
  waitingTally,
  type WaitingStore,
  type WaitingTally
} from '$lib/services/upload/waiting-store';
import type { AnalysisResult, ExamIds, PassMetrics } from './types';

export const AiEventType = {
  ElectronicDeviceFound: 'ELECTRONIC_DEVICE_FOUND',
  MultiplePeopleFound: 'MULTIPLE_PEOPLE_FOUND',
  NoPeopleFound: 'NO_PEOPLE_FOUND'
} as const;
export type AiEventType = (typeof AiEventType)[keyof typeof AiEventType];

export const OsEventType = {
  BlacklistedProcessDetected: 'BLACKLISTED_PROCESS_DETECTED'
} as const;
export type OsEventType = (typeof OsEventType)[keyof typeof OsEventType];

const DEVICE_LABELS = ['tv', 'laptop', 'remote', 'cell phone'] as const;
type DeviceLabel = (typeof DEVICE_LABELS)[number];

export interface ClassCounts {
  tv: number;
  laptop: number;
  remote: number;
  'cell phone': number;
  person: number;
}

export interface AggregatedMetrics {
  frames: number;
  invokeLatencyMsSum: number;
  spawnLatencyMsSum: number;
  spawnLatencySamples: number;
  inferenceLatencyMsSum: number;
  inferenceLatencySamples: number;
  totalLatencyMsSum: number;
  totalLatencySamples: number;
  fpsSum: number;
  confidenceSum: number;
  detectionsCount: number;
  detectionsByClass: Record<string, number>;
}

/** The `input` of SaveEventoIA and the payload of "ai_event_triggered", in this order. */
export interface EventoIA {
  cognitoSub: string;
  idAplicacion: string;
  idAplicanteExamen: string;
  idExamen: string;
  idInstitucion: string;
  detalles: { laptop: number; person: number; remote: number; tv: number; cellPhone: number };
  duracion: number;
  tipoEvento: AiEventType;
  frameKey: string;
  chunkKeys: string;
  latenciaInvokeMsec: number;
  latenciaSpawnMsec: number | null;
  latenciaInferenciaMsec: number | null;
  latenciaTotalMsec: number | null;
  fpsPromedio: number;
  confianzaPromedio: number;
  numDetecciones: number;
  deteccionesPorClase: string;
}

export interface AiEventAggregatorDeps {
  /** Unix time in milliseconds. */
  nowMs(): number;
  /** A PNG snapshot of the camera preview, or null. */
  captureFrame(): Promise<Blob | null>;
  /** The signed-in user's `sub`; "" when nobody is signed in. */
  userSub(): string;
  /** The identity id known now (IdentityCredentials.refresh); may be "". */
  identityId(): string;
  /** The identity id once the credentials were fetched; "" when none. */
  refreshAndGetIdentityId(): Promise<string>;
  /** Sends SaveEventoIA with the record as input. */
  logAI(input: EventoIA): Promise<unknown>;
  /**
   * One store of bucket, key and body into the applicant objects bucket; resolves with the
   * store's answer. `signal` ends the request and frees its connection.
   */
  putObject(key: string, body: Uint8Array, signal?: AbortSignal, hooks?: TransferHooks): Promise<unknown>;
  /** Renews the session and the storage credentials after a refusal. */
  renewCredentials?(): Promise<void>;
  /** The stall limit of one snapshot attempt (the camera chunks' by default). */
  stallLimitMs?: number;
  /** The line the snapshots wait on; the program's one line by default. */
  transfers?: TransferScheduler;
  /** Waits between snapshot attempts (the camera chunks' by default). */
  retryDelaysMs?: readonly number[];
  /** Analytics event. */
  log(event: string, properties: Record<string, unknown>): void;
  /** A random v4 UUID, lower case. */
  uuid(): string;
  /** Where closed records and snapshots wait on disk (the pages' one store by default). */
  waiting?: WaitingStore;
  /** What waits in this run, for the finish dialog. */
  tally?: WaitingTally;
  /** Lets one request probe the store while it fails. */
  gate?: StoreGate;
  /** The signed-in applicant, who owns what is kept. */
  owner?: () => string;
}

interface OpenEvent {
  start: number;
  details: ClassCounts;
  metrics: AggregatedMetrics;
  /** The camera chunks taken while the event is open. */
  chunkIds: string[];
  /** The capture taken when the event opened. */
  snapshot: Promise<Blob | null>;
  /** The exam of the passes. */
  ids: ExamIds;
}

interface WaitingRecord {
  /** Names the record on disk: its snapshot's key, which is unique. */
  id: string;
  record: EventoIA;
  chunkIds: string[];
  /** The chunk taken after the close has been counted (or the recording ended first). */
  complete: boolean;
  /** The key the snapshot was stored under, "" when none was; unset while it is being stored. */
  frameKey?: string;
}

/** Whole seconds since the pages' time base. */
export function timeBaseSeconds(nowMs: number): number {
  return Math.floor(nowMs / 1000) - TIME_BASE_EPOCH_S;
}

export function snapshotKey(ids: ExamIds, identityId: string, type: AiEventType, uuid: string): string {
  return `${ids.idInstitucion ?? ''}/${ids.idAplicacion ?? ''}/${identityId}/webcam_event_frames/${type}/${uuid}.png`;
}

export function countClasses(labels: readonly string[]): ClassCounts {
  const counts: ClassCounts = { tv: 0, laptop: 0, remote: 0, 'cell phone': 0, person: 0 };
  for (const label of labels) {
    if (label === 'person' || (DEVICE_LABELS as readonly string[]).includes(label)) counts[label as DeviceLabel | 'person']++;
  }
  return counts;
}

function passSums(m: PassMetrics): AggregatedMetrics {
  return {
    frames: 1,
    invokeLatencyMsSum: m.invokeLatencyMs,
    spawnLatencyMsSum: m.invokeSpawnMs ?? 0,
    spawnLatencySamples: m.invokeSpawnMs === null ? 0 : 1,
    inferenceLatencyMsSum: m.analyzerInferenceMs ?? 0,
    inferenceLatencySamples: m.analyzerInferenceMs === null ? 0 : 1,
    totalLatencyMsSum: m.analyzerTotalMs ?? 0,
    totalLatencySamples: m.analyzerTotalMs === null ? 0 : 1,
    fpsSum: m.fps,
    confidenceSum: m.averageConfidence,
    detectionsCount: m.detectionsCount,
    detectionsByClass: { ...m.detectionsByClass }
  };
}

function addPass(sums: AggregatedMetrics, m: PassMetrics): void {
  const p = passSums(m);
  sums.frames += 1;
  sums.invokeLatencyMsSum += p.invokeLatencyMsSum;
  sums.spawnLatencyMsSum += p.spawnLatencyMsSum;
  sums.spawnLatencySamples += p.spawnLatencySamples;
  sums.inferenceLatencyMsSum += p.inferenceLatencyMsSum;
  sums.inferenceLatencySamples += p.inferenceLatencySamples;
  sums.totalLatencyMsSum += p.totalLatencyMsSum;
  sums.totalLatencySamples += p.totalLatencySamples;
  sums.fpsSum += p.fpsSum;
  sums.confidenceSum += p.confidenceSum;
  sums.detectionsCount += p.detectionsCount;
  for (const [label, n] of Object.entries(p.detectionsByClass)) {
    sums.detectionsByClass[label] = (sums.detectionsByClass[label] ?? 0) + n;
  }
}

const mean = (sum: number, samples: number): number | null => (samples > 0 ? sum / samples : null);

export function buildEventRecord(
  type: AiEventType,
  event: Pick<OpenEvent, 'start' | 'details' | 'metrics'>,
  end: number,
  ids: ExamIds,
  cognitoSub: string,
  frameKey: string,
  chunkKeys: readonly string[]
): EventoIA {
  const m = event.metrics;
  const d = event.details;
  return {
    cognitoSub,
    idAplicacion: ids.idAplicacion ?? '',
    idAplicanteExamen: ids.idAplicanteExamen ?? '',
    idExamen: ids.idExamen ?? '',
    idInstitucion: ids.idInstitucion ?? '',
    detalles: { laptop: d.laptop, person: d.person, remote: d.remote, tv: d.tv, cellPhone: d['cell phone'] },
    duracion: end - event.start,
    tipoEvento: type,
    frameKey,
    chunkKeys: JSON.stringify(chunkKeys),
    latenciaInvokeMsec: m.invokeLatencyMsSum / m.frames,
    latenciaSpawnMsec: mean(m.spawnLatencyMsSum, m.spawnLatencySamples),
    latenciaInferenciaMsec: mean(m.inferenceLatencyMsSum, m.inferenceLatencySamples),
    latenciaTotalMsec: mean(m.totalLatencyMsSum, m.totalLatencySamples),
    fpsPromedio: m.fpsSum / m.frames,
    confianzaPromedio: m.confidenceSum / m.frames,
    numDetecciones: m.detectionsCount,
    deteccionesPorClase: JSON.stringify(m.detectionsByClass)
  };
}

const errorProps = (e: unknown) => ({
  errorName: e instanceof Error ? e.name : 'Error',
  errorMessage: e instanceof Error ? e.message : String(e)
});

export class AiEventAggregator {
  private static instance: AiEventAggregator | undefined;
  private static defaultDeps: (() => AiEventAggregatorDeps) | undefined;

  private readonly open = new Map<AiEventType, OpenEvent>();
  private waiting: WaitingRecord[] = [];
  /** Snapshot uploads started and not yet ended. */
  private readonly uploads = new Set<Promise<void>>();
  /** Camera chunks heard of: their key once stored, null when they will never be stored. */
  private readonly chunkKeys = new Map<string, string | null>();
  private drainedWaiters: (() => void)[] = [];
  private readonly retry: RetryPolicy;
  /** Snapshots taken, in closing order: their turn on the line. */
  private snapshotsTaken = 0;
  /** Snapshots the store called malformed: they will never be stored. */
  rejectedSnapshots = 0;
  /** Snapshots are stored one after the other, so one image at a time is in memory. */
  private snapshotChain: Promise<void> = Promise.resolve();
  private readonly waitingStore: WaitingStore;
  private readonly tally: WaitingTally;
  private readonly owner: () => string;

  constructor(private readonly deps: AiEventAggregatorDeps) {
    this.retry = {
      stallLimitMs: deps.stallLimitMs ?? STALL_LIMIT_MS,
      retryDelaysMs: deps.retryDelaysMs ?? RETRY_DELAYS_MS,
      renewCredentials: () => deps.renewCredentials?.() ?? Promise.resolve(),
      scheduler: deps.transfers,
      gate: deps.gate ?? storeGate
    };
    this.waitingStore = deps.waiting ?? waitingStore();
    this.tally = deps.tally ?? waitingTally;
    this.owner = deps.owner ?? waitingOwner;
  }

  /** Sets how the one instance gets its services (done once, where the pages are wired). */
  static provideDefaultDeps(make: () => AiEventAggregatorDeps): void {
    AiEventAggregator.defaultDeps = make;
  }

  static getInstance(): AiEventAggregator {
    if (!AiEventAggregator.instance) {
      const make = AiEventAggregator.defaultDeps;
      if (!make) throw new Error('AiEventAggregator: no services provided');
      AiEventAggregator.instance = new AiEventAggregator(make());
    }
    return AiEventAggregator.instance;
  }

  /** Types with an open event, in opening order. */
  get openTypes(): AiEventType[] {
    return [...this.open.keys()];
  }

  get waitingCount(): number {
    return this.waiting.length;
  }

  processResults(result: AnalysisResult, ids: ExamIds): void {
    const counts = countClasses(result.results.map((b) => b.label));
    const people = counts.person;
    const devices = counts.tv + counts.laptop + counts.remote + counts['cell phone'];
    this.trackEvent(AiEventType.MultiplePeopleFound, people > 1, counts, ids, result.metrics);
    this.trackEvent(AiEventType.ElectronicDeviceFound, devices > 0, counts, ids, result.metrics);
    this.trackEvent(AiEventType.NoPeopleFound, people === 0, counts, ids, result.metrics);
  }

  private trackEvent(
    type: AiEventType,
    holds: boolean,
    counts: ClassCounts,
    ids: ExamIds,
    metrics: PassMetrics
  ): void {
    const event = this.open.get(type);
    if (holds && !event) {
      this.open.set(type, {
        start: timeBaseSeconds(this.deps.nowMs()),
        details: { ...counts },
        metrics: passSums(metrics),
        chunkIds: [],
        snapshot: this.capture(),
        ids
      });
    } else if (holds && event) {
      if (type === AiEventType.ElectronicDeviceFound) {
        for (const label of DEVICE_LABELS) event.details[label] = Math.max(event.details[label], counts[label]);
      } else if (type === AiEventType.MultiplePeopleFound) {
        event.details.person = Math.max(event.details.person, counts.person);
      }
      addPass(event.metrics, metrics);
    } else if (!holds && event) {
      this.close(type, event, ids);
    }
  }

  private close(type: AiEventType, event: OpenEvent, ids: ExamIds): void {
    this.open.delete(type);
    const end = timeBaseSeconds(this.deps.nowMs());
    const identityId = this.deps.identityId();
    const name = this.deps.uuid();
    const key = snapshotKey(ids, identityId, type, name);
    const record = buildEventRecord(type, event, end, ids, this.deps.userSub(), key, []);
    const waiting: WaitingRecord = { id: key, record, chunkIds: event.chunkIds, complete: false };
    this.waiting.push(waiting);
    this.tally.eventWaiting(key);
    this.keepRecord(waiting);
    // Without the user's folder at the close, the key takes the identity id of the attempt that
    // stores it (and the snapshot waits in memory only: a restart could not name it).
    const keyFor = (stored: string) => (identityId === '' ? snapshotKey(ids, stored, type, name) : key);
    this.track(
      this.queueSnapshot(key, keyFor, event.snapshot, identityId !== '', this.snapshotsTaken++).then((frameKey) => {
        waiting.frameKey = frameKey;
        this.saveReady();
      })
    );
  }

  /** Keeps (or updates) a closed record on disk until it is saved. */
  private keepRecord(w: WaitingRecord): void {
    void this.waitingStore.keepEvent({
      id: w.id,
      owner: this.owner(),
      record: { ...w.record },
      chunkIds: [...w.chunkIds],
      takenAt: this.deps.nowMs()
    });
  }

  /** A camera chunk has been taken (queued for the store), in recording order. */
  chunkTaken(id: string): void {
    for (const event of this.open.values()) event.chunkIds.push(id);
    for (const w of this.waiting) {
      if (w.complete) continue;
      w.chunkIds.push(id);
      w.complete = true;
      this.keepRecord(w);
    }
  }

  /** Follows the camera chunks: taken, then stored with their key or lost. */
  onChunkProgress(p: ChunkProgress): void {
    if (p.kind === 'taken') this.chunkTaken(p.id);
    // A chunk kept for the next start is stored then under its key.
    else this.chunkKeys.set(p.id, p.kind === 'lost' ? null : p.key);
    this.saveReady();
  }

  /** The key of a camera chunk that has just been taken and stored. */
  pushChunkUrl(key: string): void {
    this.chunkTaken(key);
    this.chunkKeys.set(key, key);
    this.saveReady();
  }

  /**
   * The camera recording has ended: events still open are closed now, and no further chunk
   * counts for them. Resolves once every closed record is saved (each after the chunks it spans
   * are stored) and every snapshot is stored.
   */
  async flushChunkUrl(): Promise<void> {
    for (const [type, event] of [...this.open]) this.close(type, event, event.ids);
    for (const w of this.waiting) w.complete = true;
    this.saveReady();
    if (this.waiting.length > 0) await new Promise<void>((resolve) => this.drainedWaiters.push(resolve));
    await this.settled();
  }

  /** Resolves once every snapshot upload started so far has ended. */
  async settled(): Promise<void> {
    while (this.uploads.size > 0) await Promise.allSettled([...this.uploads]);
  }

  /**
   * Saves every record whose chunks are all known and stored (or lost) and whose snapshot's
   * outcome is known, in closing order: a snapshot still being stored holds the later records too.
   */
  private saveReady(): void {
    const left: WaitingRecord[] = [];
    let snapshotsKnown = true;
    for (const w of this.waiting) {
      snapshotsKnown &&= w.frameKey !== undefined;
      if (!w.complete || !snapshotsKnown || !w.chunkIds.every((id) => this.chunkKeys.has(id))) {
        left.push(w);
        continue;
      }
      const keys = w.chunkIds.map((id) => this.chunkKeys.get(id)).filter((k): k is string => typeof k === 'string');
      this.sendEventToGraphQL({ ...w.record, frameKey: w.frameKey ?? '', chunkKeys: JSON.stringify(keys) });
      this.tally.eventDone(w.id);
      void this.waitingStore.removeEvent(w.id);
    }
    this.waiting = left;
    if (left.length === 0) this.drainedWaiters.splice(0).forEach((resolve) => resolve());
  }

  private sendEventToGraphQL(record: EventoIA): void {
    this.deps.logAI(record).catch((error) => {
      console.error('SaveEventoIA= Error logging AI event', record, error);
    });
    this.deps.log('ai_event_triggered', { ...record });
  }

  private capture(): Promise<Blob | null> {
    return this.deps.captureFrame().catch(() => null);
  }

  private track(p: Promise<void>): void {
    this.uploads.add(p);
    void p.finally(() => this.uploads.delete(p));
  }

  /**
   * Takes the snapshot (the opening's capture, or a fresh one when it gave no image), keeps it
   * on disk when its key is known, and stores it after the snapshots closed before it. Answers
   * the key it was stored under, "" when it was not.
   */
  private queueSnapshot(
    id: string,
    keyFor: (identityId: string) => string,
    opening: Promise<Blob | null>,
    keepOnDisk: boolean,
    turn: number
  ): Promise<string> {
    const taken = this.keepSnapshot(id, opening, keepOnDisk);
    const run = this.snapshotChain
      .then(() => taken)
      .then((t) => (t ? this.uploadSnapshot(id, keyFor, t, turn) : ''));
    this.snapshotChain = run.then(
      () => undefined,
      () => undefined
    );
    return run;
  }

  private async keepSnapshot(
    key: string,
    opening: Promise<Blob | null>,
    keepOnDisk: boolean
  ): Promise<{ image?: Blob } | null> {
    const image = (await opening) ?? (await this.capture());
    if (!image) return null;
    this.tally.taken(key, 'snapshot', image.size);
    if (!keepOnDisk) return { image };
    const kept = await this.waitingStore.keep({
      id: key,
      owner: this.owner(),
      kind: 'snapshot',
      key,
      type: image.type,
      size: image.size,
      takenAt: this.deps.nowMs(),
      body: image
    });
    // Kept on disk: memory lets it go, and each attempt reads it back.
    if (kept) this.tally.keptOnDisk(key);
    return kept ? {} : { image };
  }

  /**
   * Stores the snapshot in its turn on the line, each attempt (identity id and store) within the
   * chunks' stall limit and retried with their waits until the store has it; given up only when
   * the store calls it malformed, or when its bytes cannot be read. Answers the key it was stored
   * under, "" when it was not.
   */
  private async uploadSnapshot(
    id: string,
    keyFor: (identityId: string) => string,
    taken: { image?: Blob },
    turn: number
  ): Promise<string> {
    const readBody = async (): Promise<Uint8Array> => {
      const image = taken.image ?? (await this.waitingStore.load(id));
      if (!image) throw new Error('waiting_object_missing');
      return new Uint8Array(await image.arrayBuffer());
    };
    try {
      // Unreadable bytes are given up before anything is sent.
      await readBody();
    } catch (error) {
      console.error(error);
      this.deps.log('event_frame_upload_error', errorProps(error));
      this.tally.dropped(id);
      void this.waitingStore.remove(id);
      return '';
    }
    const started = this.deps.nowMs();
    let answer: unknown;
    let key = '';
    const outcome = await storeWithRetries(
      this.retry,
      { kind: 'snapshot', order: turn },
      async (signal, progressed) => {
        const identityId = await fromCredentials(() => this.deps.refreshAndGetIdentityId());
        signal.throwIfAborted();
        if (identityId === '') throw new Error('missing_identity_id');
        key = keyFor(identityId);
        const body = await readBody();
        signal.throwIfAborted();
        console.debug('Uploading to S3', { Key: key, Body: `${body.length} bytes` });
        answer = await this.deps.putObject(key, body, signal, { progressed });
      },
      (error, kind, tries) => {
        console.error(error);
        this.deps.log('event_frame_upload_error', { ...errorProps(error), kind, tries, key });
      }
    );
    void this.waitingStore.remove(id);
    if (outcome !== 'stored') {
      this.tally.dropped(id);
      this.rejectedSnapshots++;
      return '';
    }
    this.tally.stored(id);
    console.debug(`Webcam event frame uploaded (${(this.deps.nowMs() - started) / 1000}):`, answer);
    return key;
  }
}
