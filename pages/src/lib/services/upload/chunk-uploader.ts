// Carries the recordings of a supervised exam into object storage: camera chunks through
// `uploadChunk` (stored unchanged, or re-framed behind the stream's header), screen pictures
// through `uploadFrame`. Each queue has one upload in flight; every attempt waits for its turn on
// the line shared with every other transfer and fails only when it stalls (attempt.ts); a large
// object goes on from the parts already stored. A failed chunk is retried with growing waits
// (capped at a minute) while the main queue goes on, for as long as the uploader lives. A store
// that is slow, unreachable or refuses the credentials (the session is renewed first) never makes
// the uploader give a chunk up; only a request the store calls malformed (failure-class.ts), or a
// chunk whose bytes cannot be read, is given up, and reported.
import { Subject, type Observable } from 'rxjs';
import {
  calculateMetadataHash,
  chooseMetadataStrategy,
  drainStandaloneWebmChunkBodyFromClusterBuffer,
  takeMp4Header,
  takeWebmHeader,
  type MetadataStrategy,
  type WebmDrainResult
} from '$lib/media';
import { handOffChunkProgress, storedChunkKeys } from './chunk-keys';
import { activeUploaders, registerUploader, waitForAllUploadsToDrainAndFlush } from './drain';
import {
  ATTEMPT_TIMED_OUT,
  RETRY_DELAYS_MS,
  STALL_LIMIT_MS,
  attemptTransfer,
  classifyFailure,
  retryDelay,
  type FailureKind
} from './attempt';
import { credentialsFailure } from './failure-class';
import { IndexAllocator } from './index-allocator';
import { CHUNK_GIVEN_UP, CHUNKS_LEFT_PENDING, UploaderReports, type UploaderTelemetry } from './uploader-reports';
import { ChunkPathType, chunkExtension, chunkFileName, chunkObjectKey } from './keys';
import type { AbandonUpload, IdentityIdSource, MultipartProgress, PutObject } from './storage';
import { storeGate, type StoreGate } from './store-probe';
import type { TransferScheduler } from './transfer-scheduler';
import { waitingOwner, waitingStore, waitingTally, type WaitingStore, type WaitingTally } from './waiting-store';

export { ATTEMPT_TIMED_OUT, RETRY_DELAYS_MS, STALL_LIMIT_MS };

export { ChunkPathType };

export const ChunkFatalReason = {
  webmHeaderNotFound: 'webm_header_not_found',
  metadataMissing: 'metadata_missing',
  metadataLostDuringFlush: 'metadata_lost_during_flush',
  unsupportedMediaFormat: 'unsupported_media_format'
} as const;
export type ChunkFatalReason = (typeof ChunkFatalReason)[keyof typeof ChunkFatalReason];

const FATAL_ERRORS: Record<ChunkFatalReason, string> = {
  unsupported_media_format: 'unsupported_media_format_for_metadata_extraction',
  webm_header_not_found: 'first_chunk_does_not_have_webm_cluster_header',
  metadata_missing: 'trying_to_upload_without_metadata',
  metadata_lost_during_flush: 'chunk_received_during_flush_reset'
};

export const MISSING_IDENTITY_ID = 'missing_identity_id';
export { CHUNK_GIVEN_UP, CHUNKS_LEFT_PENDING, type UploaderTelemetry };

export interface ChunkHealth {
  completedChunks: number;
  errorChunks: number;
  pendingChunks: number;
  hasMetadata: boolean;
  /** Objects given up because the store called them malformed: they will never be stored. */
  rejectedChunks: number;
}

/** What `waitUntilStored` answers: the labels of the objects the store refused as malformed. */
export interface StoredReport {
  rejected: string[];
}

export interface ChunkFatal {
  reason: ChunkFatalReason;
  error: string;
  mimeType: string;
  chunkIndex: number;
  nonce: number;
  flushNonce: number | undefined;
}

interface QueueEntry {
  /** The bytes, while they are held in memory: until they are kept on disk, and while being sent. */
  chunk?: Blob;
  type: string;
  size: number;
  index: number;
  /** Failed attempts so far. */
  tries: number;
  label?: string;
  /** Retry queue: not attempted before this monotonic time (ms). */
  dueAt?: number;
  /** The store refused the credentials last time: renew them before the next attempt. */
  renewCredentials?: boolean;
  /** A large object's multipart upload so far, kept from attempt to attempt. */
  multipart?: MultipartProgress;
}

export interface ChunkUploaderDeps {
  identityId: IdentityIdSource;
  putObject: PutObject;
  /** Abandons a given-up object's multipart upload on the store. */
  abandonUpload: AbandonUpload;
  /** Fetches new storage credentials (the store refused the ones in use). */
  renewCredentials: () => Promise<void>;
  /** Bucket name, for the reports only. */
  bucket: string;
  telemetry: UploaderTelemetry;
  /** Wall clock (ms): indexes. */
  now: () => number;
  /** Monotonic clock (ms): durations and retry times. */
  monotonic: () => number;
  /** Waits before the 2nd, 3rd, ... attempt of a chunk; the last one repeats from then on. */
  retryDelaysMs: readonly number[];
  /** Settle time of a flush for the last chunk of a recording. */
  flushSettleMs: number;
  /** An attempt that makes no progress for this long is abandoned and counts as failed. */
  stallLimitMs: number;
  /** The line the transfers wait on; the program's one line when absent. */
  transfers?: TransferScheduler;
  /** Longest wait of `waitForDrainAndFlush`, and of a dispose for what is still pending. */
  drainBoundMs: number;
  /** Where what waits is kept on disk. */
  waiting: WaitingStore;
  /** What waits in this run, for the finish dialog. */
  tally: WaitingTally;
  /** Lets one request probe the store while it fails. */
  gate: Pick<StoreGate, 'turn' | 'succeeded' | 'failed' | 'passed'>;
  /** The signed-in applicant, who owns what is kept. */
  owner: () => string;
}

/** Five minutes: logging out or disposing waits at most this long for the store. */
export const DRAIN_BOUND_MS = 5 * 60000;
const FLUSH_SETTLE_MS = 1000;

type LoadedDeps = Omit<ChunkUploaderDeps, 'waiting' | 'tally' | 'gate' | 'owner'>;

let defaultDeps: Promise<LoadedDeps> | undefined;

async function loadDefaultDeps(): Promise<LoadedDeps> {
  const [{ TelemetryService }, storage, { settings }] = await Promise.all([
    import('$lib/services/telemetry/telemetry-service'),
    import('./storage'),
    import('$lib/config/settings')
  ]);
  return {
    identityId: storage.defaultIdentityId,
    putObject: storage.defaultPutObject,
    abandonUpload: storage.defaultAbandonUpload,
    renewCredentials: storage.defaultRenewCredentials,
    bucket: settings.applicantObjectsBucket,
    telemetry: TelemetryService.getInstance(),
    now: () => Date.now(),
    monotonic: () => performance.now(),
    retryDelaysMs: RETRY_DELAYS_MS,
    flushSettleMs: FLUSH_SETTLE_MS,
    stallLimitMs: STALL_LIMIT_MS,
    drainBoundMs: DRAIN_BOUND_MS
  };
}

function concatBytes(a: Uint8Array, b: Uint8Array): Uint8Array {
  if (a.length === 0) return b.slice();
  const out = new Uint8Array(a.length + b.length);
  out.set(a, 0);
  out.set(b, a.length);
  return out;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class ChunkUploader {
  static readonly DRAIN_POLL_INTERVAL_MS = 100;
  /** Uploaders made and not yet disposed. */
  static readonly activeUploaders = activeUploaders;
  /** Keys of stored camera objects, for the detection-event aggregator. */
  static readonly storedChunkKeys: Observable<string> = storedChunkKeys;

  readonly MAX_CONCURRENT_PROCESSES = 1;
  readonly MAX_RETRY_PER_CHUNK = 5;

  chunksEnCola: QueueEntry[] = [];
  chunksConError: QueueEntry[] = [];
  chunksProcesados: { label: string; index: number }[] = [];
  activeProcesses = 0;
  activeErrorProcesses = 0;
  /** Labels of the objects given up because the store called them malformed. */
  readonly rejectedLabels: string[] = [];
  nonce = 0;
  flushNonce: number | undefined;
  flushing = false;
  pendingFlushReset = false;
  fatalMetadataTriggered = false;
  metadataStrategy: MetadataStrategy | undefined;
  metadataChunk: Blob | undefined;
  metadataHash: string | undefined;
  webmVideoTrackNumber: number | undefined;
  clusterBuffer: Uint8Array = new Uint8Array(0);
  readonly headerBytes = Uint8Array.of(0x1f, 0x43, 0xb6, 0x75);
  hasLoggedUploadApproach = false;

  private flushPromise: Promise<void> | undefined;
  private flushResolver: (() => void) | undefined;
  private metadataBytes: Uint8Array = new Uint8Array(0);
  private readonly _chunksHealth = new Subject<ChunkHealth>();
  private readonly _metadataFatal = new Subject<ChunkFatal>();
  /** Chunks are read and cut one after the other, in the order of the calls. */
  private chunkChain: Promise<unknown> = Promise.resolve();
  private retryTimer: ReturnType<typeof setTimeout> | undefined;
  private retryTimerDue = Infinity;
  /** Entries whose attempt is under way: still pending. */
  private readonly inFlight = new Set<QueueEntry>();
  private disposed = false;
  private unregistered = false;
  /** Fires when the uploader is released: attempts under way end and free their connections. */
  private readonly ended = new AbortController();
  /** Chunks accepted whose bytes are still being read and cut. */
  private reading = 0;
  private readonly unregister: () => void;
  private readonly deps: ChunkUploaderDeps;
  private readonly indexes: IndexAllocator;
  private readonly reports: UploaderReports;
  /** The next chunk given begins a new recording. */
  private newRecordingNext = false;
  /** The identity id of the last attempt: names the objects left for the next start. */
  private identityId = '';
  /** Labels already reported as left pending by the dispose. */
  private readonly reportedLeft = new Set<string>();
  /** Per waiting object (by index): its write to the disk, and whether it is kept there. */
  private readonly kept = new Map<number, { promise: Promise<boolean>; done: boolean; onDisk: boolean }>();
  private readonly stopWatchingRoom: () => void;

  constructor(
    readonly uuid: string,
    readonly appId: string,
    readonly orgId: string,
    readonly pathType: ChunkPathType,
    deps: Partial<ChunkUploaderDeps> = {}
  ) {
    const base = {
      now: () => Date.now(),
      monotonic: () => performance.now(),
      retryDelaysMs: RETRY_DELAYS_MS,
      flushSettleMs: FLUSH_SETTLE_MS,
      stallLimitMs: STALL_LIMIT_MS,
      drainBoundMs: DRAIN_BOUND_MS,
      bucket: '',
      waiting: waitingStore(),
      tally: waitingTally,
      gate: storeGate,
      owner: waitingOwner
    };
    // Whatever the caller leaves out comes from the sign-in and the build settings, loaded at first use.
    const lazy = () => (defaultDeps ??= loadDefaultDeps());
    this.deps = {
      ...base,
      identityId: async () => (await lazy()).identityId(),
      putObject: async (key, body, signal, hooks) => (await lazy()).putObject(key, body, signal, hooks),
      abandonUpload: async (key, multipart) => (await lazy()).abandonUpload(key, multipart),
      renewCredentials: async () => (await lazy()).renewCredentials(),
      telemetry: {
        log: (event, props) => void lazy().then((d) => d.telemetry.log(event, props)),
        logError: (error, options) => void lazy().then((d) => d.telemetry.logError(error, options))
      },
      ...deps
    } as ChunkUploaderDeps;
    if (deps.bucket === undefined) void lazy().then((d) => (this.deps.bucket = d.bucket)).catch(() => {});
    this.indexes = new IndexAllocator(`${uuid}/${pathType}`, this.deps.now);
    this.reports = new UploaderReports(this, () => this.deps.telemetry, () => this.deps.bucket);
    this.unregister = registerUploader(this);
    const room = this.deps.waiting.roomChanges?.subscribe((has) => {
      if (has) this.keepWhatWaitsInMemory();
    });
    this.stopWatchingRoom = () => room?.unsubscribe();
  }

  static waitForAllUploadsToDrainAndFlush(): Promise<void> {
    return waitForAllUploadsToDrainAndFlush();
  }

  get chunksHealthStats(): Observable<ChunkHealth> {
    return this._chunksHealth.asObservable();
  }

  get metadataFatalEvents(): Observable<ChunkFatal> {
    return this._metadataFatal.asObservable();
  }

  // ---- reports -------------------------------------------------------------------------------

  get metadataSizeBytes(): number {
    return this.metadataChunk ? this.metadataBytes.length : 0;
  }

  /** A header is held for re-framed objects (never for chunks stored unchanged). */
  get hasMetadata(): boolean {
    return this.metadataStrategy !== 'webm-standalone' && this.metadataChunk !== undefined;
  }

  private counts() {
    return {
      completedChunks: this.chunksProcesados.length,
      errorChunks: this.chunksConError.length
    };
  }

  private health(extraPending = 0): ChunkHealth {
    return {
      ...this.counts(),
      pendingChunks: this.pendingCount + extraPending,
      hasMetadata: this.hasMetadata,
      rejectedChunks: this.rejectedLabels.length
    };
  }

  private publishHealth(extraPending = 0): void {
    const record = this.health(extraPending);
    if (!this.disposed) this._chunksHealth.next(record);
    this.reports.health(record);
  }

  private logApproach(chunk: Blob, index: number): void {
    if (this.hasLoggedUploadApproach) return;
    this.hasLoggedUploadApproach = true;
    this.reports.completed({
      operation: 'chunk_uploader.approach_selected',
      uploadApproach: this.metadataStrategy,
      mimeType: chunk.type,
      chunkSizeBytes: chunk.size,
      chunkIndex: index,
      maxConcurrentProcesses: this.MAX_CONCURRENT_PROCESSES,
      maxRetryPerChunk: this.MAX_RETRY_PER_CHUNK,
      ...this.reports.ids()
    });
  }

  private reportFatalMetadataError(reason: ChunkFatalReason, mimeType: string, chunkIndex: number): void {
    if (this.fatalMetadataTriggered) return;
    this.fatalMetadataTriggered = true;
    const record: ChunkFatal = {
      reason,
      error: FATAL_ERRORS[reason],
      mimeType,
      chunkIndex,
      nonce: this.nonce,
      flushNonce: this.flushNonce
    };
    this.reports.fatal(record);
    // Objects already queued belong to chunks that were accepted: they are still stored.
    if (!this.disposed) this._metadataFatal.next(record);
  }

  // ---- queues --------------------------------------------------------------------------------

  /** Entries not yet stored: queued, waiting for a retry, or being attempted. */
  get pendingCount(): number {
    return this.chunksEnCola.length + this.chunksConError.length + this.inFlight.size;
  }

  /** Labels of the entries not yet stored, in index order. */
  pendingLabels(): string[] {
    return [...this.chunksEnCola, ...this.chunksConError, ...this.inFlight]
      .sort((a, b) => a.index - b.index)
      .map((e) => e.label ?? chunkFileName(e.index, e.type));
  }

  /** Bytes of the waiting objects held in memory (what is kept on disk is not). */
  get heldBytes(): number {
    const entries = new Set([...this.chunksEnCola, ...this.chunksConError, ...this.inFlight]);
    let sum = 0;
    for (const e of entries) sum += e.chunk?.size ?? 0;
    return sum;
  }

  /** Index of the next queued object. */
  get nextChunkS3Index(): number {
    return this.indexes.peek;
  }

  getNextChunkS3Index(): number {
    return this.indexes.take();
  }

  private get idle(): boolean {
    return (
      this.activeProcesses === 0 &&
      this.activeErrorProcesses === 0 &&
      this.chunksEnCola.length === 0 &&
      this.chunksConError.length === 0
    );
  }

  private enqueue(chunk: Blob): number {
    const index = this.getNextChunkS3Index();
    const entry: QueueEntry = { chunk, type: chunk.type, size: chunk.size, index, tries: 0 };
    this.deps.tally.taken(this.progressId(entry), chunkExtension(chunk.type) === 'webm' ? 'chunk' : 'picture', chunk.size);
    this.keepOnDisk(entry, chunk);
    this.chunksEnCola.push(entry);
    if (chunkExtension(chunk.type) === 'webm') handOffChunkProgress({ kind: 'taken', id: this.progressId(entry) });
    return index;
  }

  /** Whether the object of `entry` is kept on disk (resolves once its write has ended). */
  private keptOf(entry: QueueEntry): Promise<boolean> {
    return this.kept.get(entry.index)?.promise ?? Promise.resolve(false);
  }

  /**
   * Keeps the object on disk; once it is, memory lets the bytes go unless they are being sent.
   * Until then (and for good when the write fails) memory holds them.
   */
  private keepOnDisk(entry: QueueEntry, chunk: Blob): void {
    const state = { promise: Promise.resolve(false), done: false, onDisk: false };
    state.promise = this.write(entry, chunk).then((kept) => {
      state.done = true;
      state.onDisk = kept;
      if (kept) {
        this.deps.tally.keptOnDisk(this.progressId(entry));
        this.letGo(entry);
      }
      return kept;
    });
    this.kept.set(entry.index, state);
  }

  private async write(entry: QueueEntry, chunk: Blob): Promise<boolean> {
    const id = this.progressId(entry);
    const kind = chunkExtension(chunk.type) === 'webm' ? 'chunk' : 'picture';
    const fileName = chunkFileName(entry.index, chunk.type);
    return this.deps.waiting.keep({
      id,
      owner: this.deps.owner(),
      kind,
      plan: { orgId: this.orgId, appId: this.appId, uuid: this.uuid, pathType: this.pathType, fileName },
      index: entry.index,
      type: chunk.type,
      size: chunk.size,
      takenAt: this.deps.now(),
      body: chunk
    });
  }

  /** The disk has room again: what waited in memory only is kept on disk after all. */
  private keepWhatWaitsInMemory(): void {
    if (this.unregistered) return;
    const seen = new Set<number>();
    for (const e of [...this.inFlight, ...this.chunksEnCola, ...this.chunksConError]) {
      if (seen.has(e.index)) continue;
      seen.add(e.index);
      const state = this.kept.get(e.index);
      if (e.chunk && state?.done && !state.onDisk) this.keepOnDisk(e, e.chunk);
    }
  }

  /**
   * Resolves once every object taken so far is kept on disk or stored, and no chunk is still
   * being read and cut: what a sign-out waits for. An object that waits in memory only (its write
   * failed, the disk is short of room) is waited for until it is stored. At most `boundMs`.
   */
  async waitUntilKept(boundMs: number): Promise<void> {
    const deadline = this.deps.monotonic() + boundMs;
    const outstanding = () =>
      [...this.inFlight, ...this.chunksEnCola, ...this.chunksConError].some((e) => !this.kept.get(e.index)?.onDisk);
    while (this.reading > 0 || outstanding()) {
      const left = deadline - this.deps.monotonic();
      if (left <= 0) return;
      await sleep(Math.min(left, ChunkUploader.DRAIN_POLL_INTERVAL_MS));
    }
  }

  /** Drops the bytes of a waiting entry kept on disk, unless an attempt is sending them. */
  private letGo(entry: QueueEntry): void {
    for (const e of [...this.chunksEnCola, ...this.chunksConError]) {
      if (e.index === entry.index && !this.inFlight.has(e)) e.chunk = undefined;
    }
  }

  /**
   * The uploader ends with the object unstored. Kept on disk, it is sent at the next start under
   * the key it will have then (the same applicant's); otherwise it is lost.
   */
  private leftBehind(entry: QueueEntry): void {
    const id = this.progressId(entry);
    this.deps.tally.dropped(id);
    void this.keptOf(entry).then((kept) => {
      if (!kept || !this.identityId) return this.lost(entry);
      if (chunkExtension(entry.type) !== 'webm') return;
      const fileName = chunkFileName(entry.index, entry.type);
      const key = chunkObjectKey({ orgId: this.orgId, appId: this.appId, identityId: this.identityId, uuid: this.uuid, pathType: this.pathType, fileName });
      handOffChunkProgress({ kind: 'kept', id, key });
    });
  }

  /** The object no longer waits: the store has it or will never take it. */
  private forget(entry: QueueEntry, stored: boolean): void {
    const id = this.progressId(entry);
    if (stored) this.deps.tally.stored(id);
    else this.deps.tally.dropped(id);
    const kept = this.keptOf(entry);
    this.kept.delete(entry.index);
    void kept.then((onDisk) => (onDisk ? this.deps.waiting.remove(id) : undefined));
  }

  /** Names a camera object apart from every other uploader's, for the detection events. */
  private progressId(entry: QueueEntry): string {
    return `${this.uuid}/${this.pathType}/${entry.index}`;
  }

  /** A camera object that will never be stored. */
  private lost(entry: QueueEntry): void {
    if (chunkExtension(entry.type) === 'webm') handOffChunkProgress({ kind: 'lost', id: this.progressId(entry) });
  }

  /** One main-queue run: the oldest entry, when no upload from this queue is in flight. */
  async processNextChunk(): Promise<void> {
    if (this.activeProcesses >= this.MAX_CONCURRENT_PROCESSES) return;
    const entry = this.chunksEnCola.shift();
    if (!entry) return;
    this.activeProcesses++;
    try {
      await this.processChunk(entry);
    } finally {
      this.activeProcesses--;
      void this.processNextChunk().catch((e) => this.reportRunFailure(e));
      this.maybeRunFlush();
    }
  }

  /** One retry-queue run: the entry due first, once its wait is over. */
  async processNextErrorChunk(): Promise<void> {
    if (this.activeErrorProcesses >= this.MAX_CONCURRENT_PROCESSES || this.chunksConError.length === 0) return;
    let at = 0;
    for (let i = 1; i < this.chunksConError.length; i++) {
      if ((this.chunksConError[i].dueAt ?? 0) < (this.chunksConError[at].dueAt ?? 0)) at = i;
    }
    const entry = this.chunksConError[at];
    const wait = (entry.dueAt ?? 0) - this.deps.monotonic();
    if (wait > 0) {
      this.scheduleRetryRun(entry.dueAt ?? 0, wait);
      return;
    }
    this.chunksConError.splice(at, 1);
    this.activeErrorProcesses++;
    try {
      await this.processChunk(entry);
    } finally {
      this.activeErrorProcesses--;
      void this.processNextErrorChunk().catch((e) => this.reportRunFailure(e));
      this.maybeRunFlush();
    }
  }

  private scheduleRetryRun(dueAt: number, wait: number): void {
    if (this.retryTimer !== undefined && this.retryTimerDue <= dueAt) return;
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.retryTimerDue = dueAt;
    this.retryTimer = setTimeout(() => {
      this.retryTimer = undefined;
      this.retryTimerDue = Infinity;
      void this.processNextErrorChunk().catch((e) => this.reportRunFailure(e));
    }, wait);
  }

  private reportRunFailure(e: unknown): void {
    this.reports.runFailed(e);
  }

  private giveUp(entry: QueueEntry, cause: 'malformed' | 'unreadable'): void {
    const label = entry.label ?? chunkFileName(entry.index, entry.type);
    this.rejectedLabels.push(label);
    this.lost(entry);
    this.abandon(entry);
    this.forget(entry, false);
    this.reports.givenUp(label, entry.index, entry.tries, cause, entry.size);
  }

  /** A multipart upload begun for an object that will never be stored is abandoned on the store. */
  private abandon(entry: QueueEntry): void {
    const multipart = entry.multipart;
    if (!multipart?.uploadId || !multipart.key) return;
    void this.deps.abandonUpload(multipart.key, multipart).catch(() => undefined);
  }

  /**
   * A failed attempt goes to the retry queue with its wait, for as long as the uploader lives;
   * after a refusal of the credentials the next attempt renews them first. Only a request that
   * the store calls malformed is given up.
   */
  private attemptFailed(entry: QueueEntry, label: string, kind: FailureKind = 'transient'): void {
    const tries = entry.tries + 1;
    const failed: QueueEntry = { ...entry, label, tries, dueAt: undefined, renewCredentials: undefined };
    // What is kept on disk is read back for the next attempt.
    void this.keptOf(entry).then((kept) => (kept ? this.letGo(failed) : undefined));
    if (this.unregistered) {
      // The dispose's time ran out while this attempt was under way.
      if (!this.reportedLeft.has(label)) this.reportLeftPending([label], 'dispose', this.deps.drainBoundMs);
      this.leftBehind(entry);
      this.abandon(entry);
    } else if (kind === 'malformed') {
      this.giveUp(failed, 'malformed');
    } else {
      failed.renewCredentials = kind === 'credentials';
      failed.dueAt = this.deps.monotonic() + retryDelay(this.deps.retryDelaysMs, tries);
      this.chunksConError.push(failed);
      void this.processNextErrorChunk().catch((e) => this.reportRunFailure(e));
    }
  }

  /**
   * One attempt at storing an entry. Never rejects: every failure is retried or given up. The
   * bytes are read before the entry waits for its turn at the store: an object that cannot be
   * read is given up (and reported) at once, and never takes a probe's turn.
   */
  private async processChunk(entry: QueueEntry): Promise<void> {
    this.inFlight.add(entry);
    try {
      if (!(await this.readable(entry))) return;
      // While the store fails, one request at a time probes it; the others wait here.
      await this.deps.gate.turn();
      await this.attempt(entry);
    } finally {
      if (this.inFlight.delete(entry)) this.publishHealth();
    }
  }

  /**
   * Whether the entry's bytes can be had: held in memory, or kept on disk. What is read back here
   * is not held while the entry waits for its turn (the attempt reads it again).
   */
  private async readable(entry: QueueEntry): Promise<boolean> {
    try {
      if (entry.chunk) return true;
      const kept = await this.deps.waiting.load(this.progressId(entry));
      if (!kept) throw new Error('waiting_object_missing');
      return true;
    } catch (e) {
      this.unreadable(entry, e);
      return false;
    }
  }

  /** No attempt can store bytes that cannot be read: given up and reported, once. */
  private unreadable(entry: QueueEntry, e: unknown): void {
    const facts = { fileName: chunkFileName(entry.index, entry.type), index: entry.index, retry: entry.tries, size: entry.size };
    this.reports.unreadable(e, facts);
    this.giveUp({ ...entry, label: facts.fileName, tries: entry.tries + 1 }, 'unreadable');
    this.inFlight.delete(entry);
    this.publishHealth();
  }

  /**
   * Renewing refused credentials, the identity id and the store call all run within the
   * attempt's time limit; when it runs out the store's connections are aborted.
   */
  private async attempt(entry: QueueEntry): Promise<void> {
    const settled = () => this.inFlight.delete(entry);
    const started = this.deps.monotonic();
    const facts = { fileName: chunkFileName(entry.index, entry.type), index: entry.index, retry: entry.tries, size: entry.size };
    const failed = (kind?: FailureKind) => {
      this.attemptFailed(entry, facts.fileName, kind);
      settled();
      this.publishHealth();
    };
    let body: Uint8Array;
    try {
      entry.chunk ??= await this.deps.waiting.load(this.progressId(entry));
      if (!entry.chunk) throw new Error('waiting_object_missing');
      body = new Uint8Array(await entry.chunk.arrayBuffer());
    } catch (e) {
      // The turn was taken for bytes that turned out unreadable: the next request probes.
      this.deps.gate.passed();
      this.unreadable(entry, e);
      return;
    }
    let phase: 'identity' | 'missing' | 'store' = 'identity';
    let key = '';
    let uploadStarted = started;
    entry.multipart ??= { parts: [] };
    const multipart = entry.multipart;
    const ticket = { kind: this.pathType === 'webcam' ? 'camera' : 'picture', order: entry.index } as const;
    const limits = { ticket, stallLimitMs: this.deps.stallLimitMs, scheduler: this.deps.transfers, signal: this.ended.signal };
    try {
      await attemptTransfer(limits, async (signal, progressed) => {
        phase = 'identity';
        if (entry.renewCredentials) await this.deps.renewCredentials();
        const identityId = await this.deps.identityId();
        signal.throwIfAborted();
        if (!identityId) {
          phase = 'missing';
          throw new Error(MISSING_IDENTITY_ID);
        }
        this.identityId = identityId;
        key = chunkObjectKey({
          orgId: this.orgId,
          appId: this.appId,
          identityId,
          uuid: this.uuid,
          pathType: this.pathType,
          fileName: facts.fileName
        });
        phase = 'store';
        uploadStarted = this.deps.monotonic();
        await this.deps.putObject(key, body, signal, { progressed, multipart });
      });
    } catch (e) {
      if (phase === 'identity') {
        this.reports.identityFailed(e, facts);
        // The session, the identity pool or the credential fetch failed: never the request.
        const kind = classifyFailure(credentialsFailure(e));
        this.deps.gate.failed(kind);
        return failed(kind);
      }
      if (phase === 'missing') {
        this.deps.gate.passed();
        this.reports.missingIdentity(e as Error, facts);
        return failed();
      }
      this.reports.storeFailed(e, facts, key, this.deps.monotonic() - uploadStarted);
      const kind = classifyFailure(e);
      this.deps.gate.failed(kind);
      return failed(kind);
    }
    this.deps.gate.succeeded();
    const uploadMs = this.deps.monotonic() - uploadStarted;
    this.chunksProcesados.push({ label: facts.fileName, index: entry.index });
    this.forget(entry, true);
    settled();
    if (facts.fileName.includes('webm')) handOffChunkProgress({ kind: 'stored', id: this.progressId(entry), key });
    this.reports.stored(facts, key, uploadMs);
    this.publishHealth();
    this.reports.processed(facts, this.deps.monotonic() - started);
  }

  // ---- input ---------------------------------------------------------------------------------

  /** One screen picture: queued with the next index; settles when the run it started has ended. */
  async uploadFrame(picture: Blob): Promise<void> {
    if (this.disposed) return;
    this.enqueue(picture);
    await this.processNextChunk();
  }

  /**
   * One recorder chunk. Settles once the chunk has been queued or buffered and the main-queue
   * run it started has ended; rejects only when the chunk's bytes cannot be read.
   */
  async uploadChunk({ chunk }: { chunk: Blob }): Promise<void> {
    if (this.disposed || this.fatalMetadataTriggered) return;
    const mimeType = chunk.type;
    if (this.pendingFlushReset) {
      this.reportFatalMetadataError(ChunkFatalReason.metadataLostDuringFlush, mimeType, this.nonce);
      return;
    }
    const number = this.nonce++;
    this.reports.completed({
      ...this.reports.pipeline('chunk_uploader.raw_chunk_received'),
      nonce: this.nonce,
      rawChunkSizeBytes: chunk.size,
      mimeType,
      pendingChunksBeforeEnqueue: this.chunksEnCola.length,
      ...this.counts()
    });
    this.publishHealth(1);
    this.reading++;
    const step = this.chunkChain.then(() => this.takeChunk(chunk, number)).finally(() => this.reading--);
    this.chunkChain = step.catch(() => undefined);
    const queued = await step;
    if (queued) await this.processNextChunk();
    this.checkFlushAfter(number);
  }

  private checkFlushAfter(number: number): void {
    if (this.flushNonce !== undefined && number + 1 === this.flushNonce) this.maybeRunFlush();
  }

  /** Reads and cuts one chunk; true when an object was queued. */
  private async takeChunk(chunk: Blob, number: number): Promise<boolean> {
    let closedPrevious = false;
    if (number === 0 && this.newRecordingNext) {
      this.newRecordingNext = false;
      closedPrevious = this.closeRecording();
      this.indexes.startRecording();
    }
    const queued = await this.cutChunk(chunk, number);
    return queued || closedPrevious;
  }

  private async cutChunk(chunk: Blob, number: number): Promise<boolean> {
    const mimeType = chunk.type;
    let bytes: Uint8Array;
    try {
      bytes = new Uint8Array(await chunk.arrayBuffer());
    } catch (e) {
      this.checkFlushAfter(number);
      throw e;
    }
    // A chunk accepted before a dispose is still stored.
    if (this.fatalMetadataTriggered) return false;
    let body = bytes;
    if (number === 0) {
      const strategy = chooseMetadataStrategy(mimeType, bytes);
      if (!strategy) {
        this.reportFatalMetadataError(ChunkFatalReason.unsupportedMediaFormat, mimeType, number);
        return false;
      }
      this.metadataStrategy = strategy;
      this.reports.completed({
        operation: 'chunk_uploader.metadata_strategy_detected',
        metadataStrategy: strategy,
        mimeType,
        ...this.reports.ids(),
        metadataHash: this.metadataHash,
        metadataSizeBytes: this.metadataSizeBytes,
        clusterSizeBytes: Math.max(0, bytes.length - this.metadataSizeBytes)
      });
      if (strategy === 'webm-standalone') {
        this.clearHeader();
        this.reports.completed({
          operation: 'chunk_uploader.webm_standalone_detected',
          ...this.reports.ids(),
          chunkSizeBytes: bytes.length,
          mimeType
        });
      } else if (strategy === 'webm') {
        const first = takeWebmHeader(bytes);
        if (!first) {
          this.reportFatalMetadataError(ChunkFatalReason.webmHeaderNotFound, mimeType, number);
          return false;
        }
        this.setHeader(first.header, mimeType);
        this.webmVideoTrackNumber = first.videoTrackNumber ?? undefined;
        if (first.videoTrackNumber === null) {
          this.reports.completed({
            operation: 'chunk_uploader.webm_video_track_not_detected',
            ...this.reports.ids(),
            metadataStrategy: strategy,
            metadataSizeBytes: first.header.length
          });
        }
        body = first.clusters;
      } else {
        const first = takeMp4Header(bytes);
        this.setHeader(first.header, mimeType);
        body = first.body;
      }
    }

    if (this.metadataStrategy === 'webm-standalone') {
      const index = this.nextChunkS3Index;
      this.logApproach(chunk, index);
      this.enqueue(chunk);
      this.publishHealth();
      return true;
    }
    if (!this.metadataChunk) {
      this.reportFatalMetadataError(ChunkFatalReason.metadataMissing, mimeType, number);
      return false;
    }
    this.logApproach(chunk, this.nextChunkS3Index);
    if (this.metadataStrategy === 'webm') {
      const drain = drainStandaloneWebmChunkBodyFromClusterBuffer(
        concatBytes(this.clusterBuffer, body),
        this.webmVideoTrackNumber ?? null
      );
      this.clusterBuffer = drain.clusterBuffer;
      this.reports.drain(drain);
      body = drain.body;
    }
    if (body.length === 0) {
      this.reports.completed({
        ...this.reports.pipeline('chunk_uploader.raw_chunk_buffered_without_upload'),
        nonce: this.nonce,
        rawChunkSizeBytes: bytes.length,
        mimeType,
        clusterBufferBytes: this.clusterBuffer.length,
        pendingChunks: this.chunksEnCola.length,
        ...this.counts()
      });
      this.publishHealth();
      return false;
    }
    const assembled = this.assemble(body);
    const index = this.enqueue(assembled);
    this.reports.completed({
      ...this.reports.pipeline('chunk_uploader.uploadable_chunk_assembled'),
      nonce: this.nonce,
      rawChunkSizeBytes: bytes.length,
      mimeType,
      assembledChunkSizeBytes: assembled.size,
      assembledChunkBodySizeBytes: body.length,
      queueIndex: index,
      pendingChunks: this.chunksEnCola.length,
      ...this.counts()
    });
    this.publishHealth();
    return true;
  }

  private assemble(body: Uint8Array): Blob {
    const header = this.metadataBytes;
    const bytes = concatBytes(header, body);
    return new Blob([bytes.buffer as ArrayBuffer], { type: this.metadataChunk?.type ?? '' });
  }

  private setHeader(header: Uint8Array, mimeType: string): void {
    this.metadataBytes = header;
    this.metadataChunk = new Blob([header.slice().buffer as ArrayBuffer], { type: mimeType });
    this.metadataHash = calculateMetadataHash(header);
  }

  private clearHeader(): void {
    this.metadataBytes = new Uint8Array(0);
    this.metadataChunk = undefined;
    this.metadataHash = undefined;
    this.webmVideoTrackNumber = undefined;
  }

  // ---- flush and drain -----------------------------------------------------------------------

  /**
   * A continuous stream has ended: everything left in the buffer is its last cluster, queued
   * behind the header. True when an object was queued.
   */
  private takeLastClusters(): boolean {
    if (
      this.metadataStrategy !== 'webm' ||
      !this.metadataChunk ||
      this.clusterBuffer.length === 0 ||
      this.fatalMetadataTriggered
    ) {
      return false;
    }
    const drain = drainStandaloneWebmChunkBodyFromClusterBuffer(this.clusterBuffer, this.webmVideoTrackNumber ?? null, {
      takeLastCluster: true
    });
    this.clusterBuffer = drain.clusterBuffer;
    this.reports.drain(drain);
    if (drain.body.length === 0) return false;
    this.enqueue(this.assemble(drain.body));
    return true;
  }

  private clearRecording(): void {
    this.clusterBuffer = new Uint8Array(0);
    this.clearHeader();
    this.metadataStrategy = undefined;
  }

  /** Stores what is left of the current recording and forgets its framing; true when an object was queued. */
  private closeRecording(): boolean {
    const queued = this.takeLastClusters();
    this.clearRecording();
    return queued;
  }

  /**
   * The next chunk given begins a new recording (a restarted recorder's new stream): it chooses
   * its framing afresh and its indexes start above every index given so far, whatever is still
   * waiting. What the old recording left in the buffer is stored behind the old header, and its
   * queued objects keep their indexes.
   */
  startNewRecording(): void {
    if (this.disposed) return;
    this.nonce = 0;
    this.newRecordingNext = true;
  }

  /** Ends the current recording: stores its last cluster and starts afresh with a new index base. */
  flush(): Promise<void> {
    if (this.flushPromise) {
      this.maybeRunFlush();
      return this.flushPromise;
    }
    this.flushNonce = this.nonce;
    this.flushPromise = new Promise<void>((resolve) => (this.flushResolver = resolve));
    const promise = this.flushPromise;
    this.maybeRunFlush();
    return promise;
  }

  private maybeRunFlush(): void {
    if (!this.flushPromise || this.flushing || !this.idle) return;
    void this.runFlush().catch((e) => this.reportRunFailure(e));
  }

  private async runFlush(): Promise<void> {
    this.flushing = true;
    this.pendingFlushReset = true;
    const resolve = this.flushResolver;
    try {
      await sleep(this.deps.flushSettleMs);
      // A chunk whose reading began before the flush reaches the buffer or the queue first.
      await this.chunkChain;
      if (this.takeLastClusters()) await this.processNextChunk();
    } finally {
      resolve?.();
      this.clearRecording();
      this.nonce = 0;
      this.indexes.startRecording();
      this.flushNonce = undefined;
      this.flushPromise = undefined;
      this.flushResolver = undefined;
      this.pendingFlushReset = false;
      this.flushing = false;
    }
  }

  private get shouldFlush(): boolean {
    return this.nonce > 0 || this.clusterBuffer.length > 0 || this.metadataChunk !== undefined;
  }

  /**
   * Flushes, then waits until both queues are idle and any flush pending by then has run, for at
   * most `boundMs`. Resolves with the labels of what was left unstored (reported when not empty);
   * the uploads go on while the uploader lives.
   */
  async waitForDrainAndFlush(boundMs = this.deps.drainBoundMs): Promise<string[]> {
    if (!this.shouldFlush && this.idle && !this.flushPromise) return [];
    return this.waitBounded(boundMs, async () => {
      await this.flush();
      await this.untilIdle();
      if (this.flushPromise) await this.flushPromise;
    });
  }

  /**
   * Resolves once nothing taken so far is waiting: everything is stored, or given up because the
   * store called it malformed (those labels are answered). No time bound: the uploads go on for
   * as long as the uploader lives, and a dispose ends the wait. No flush: the indexes go on where
   * they were.
   */
  async waitUntilStored(): Promise<StoredReport> {
    while (!this.unregistered && !(this.idle && this.reading === 0 && !this.flushPromise)) {
      await sleep(ChunkUploader.DRAIN_POLL_INTERVAL_MS);
    }
    return { rejected: [...this.rejectedLabels] };
  }

  private async untilIdle(): Promise<void> {
    while (!this.idle) await sleep(ChunkUploader.DRAIN_POLL_INTERVAL_MS);
  }

  private async waitBounded(boundMs: number, work: () => Promise<void>): Promise<string[]> {
    let timer: ReturnType<typeof setTimeout> | undefined;
    const drained = work().then(() => true);
    const outOfTime = new Promise<false>((resolve) => (timer = setTimeout(() => resolve(false), boundMs)));
    const done = await Promise.race([drained, outOfTime]);
    clearTimeout(timer);
    if (done) return [];
    const left = this.pendingLabels();
    this.reportLeftPending(left, this.disposed ? 'dispose' : 'drain', boundMs);
    return left;
  }

  private reportLeftPending(labels: string[], during: 'drain' | 'dispose', boundMs: number): void {
    if (labels.length === 0 && this.clusterBuffer.length === 0) return;
    if (during === 'dispose') labels.forEach((l) => this.reportedLeft.add(l));
    this.reports.leftPending(labels, during, boundMs);
  }

  /**
   * Ends the uploader: it takes no new chunk or picture. Whatever it holds (queued entries,
   * retries, the last cluster of a continuous stream) is still stored in the background for at
   * most `drainBoundMs`; what is left then is reported and dropped. Until then it stays among
   * the uploaders that a log-out drains.
   */
  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    this._chunksHealth.complete();
    this._metadataFatal.complete();
    if (this.idle && this.clusterBuffer.length === 0 && this.reading === 0 && !this.flushPromise) {
      this.release();
      return;
    }
    void this.waitForDrainAndFlush()
      .catch((e) => this.reportRunFailure(e))
      .finally(() => this.release());
  }

  /**
   * The applicant's session is over (a sign-out): the uploader takes and sends nothing more.
   * What it holds kept on disk is sent at the same applicant's next sign-in; the rest is reported
   * as left behind.
   */
  endWithSession(): void {
    if (!this.disposed) {
      this.disposed = true;
      this._chunksHealth.complete();
      this._metadataFatal.complete();
    }
    const left = this.pendingLabels().filter((l) => !this.reportedLeft.has(l));
    if (left.length > 0) this.reportLeftPending(left, 'dispose', 0);
    this.release();
  }

  private release(): void {
    if (!this.unregistered) {
      this.unregistered = true;
      this.unregister();
      this.stopWatchingRoom();
    }
    this.ended.abort();
    [...this.chunksEnCola, ...this.chunksConError].forEach((e) => {
      this.leftBehind(e);
      this.abandon(e);
    });
    this.chunksEnCola = [];
    this.chunksConError = [];
    if (this.retryTimer !== undefined) clearTimeout(this.retryTimer);
    this.retryTimer = undefined;
    this.clusterBuffer = new Uint8Array(0);
    this.clearHeader();
    this.metadataStrategy = undefined;
    this.fatalMetadataTriggered = false;
    this.pendingFlushReset = false;
    // A pending flush must still settle for whoever awaits it.
    this.maybeRunFlush();
  }
}
