// The supervised exam page's orchestration, apart from its views: the start-up
// order, the ways an attempt ends and leaving the page. The page hands in its
// collaborators as ports and shows `state`; everything here runs on the page's
// event loop.
//
// The end of an attempt is one state machine with exactly one outcome: the
// applicant finishes, the time runs out, a supervisor blocks it, the camera
// recording fails beyond repair, or the applicant is logged out (which leaves
// the attempt open). The first cause chooses the outcome; a later cause is only
// recorded, except that a block, a fatal failure or a log-out arriving while the
// applicant's finish still settles its answers (no state sent yet) takes over
// and the finish yields. A time-out during that settle waits for it: the finish
// wins when its answers are stored, the time-out when they are not. Every way
// off the page first settles the answers (bounded); what the back end has not
// confirmed stays in the pages' storage and is sent again later.
import type { ChunkHealth } from '$lib/services/upload';
import type { WaitingSummary } from '$lib/services/upload/waiting-store';

/** The recorder's events as the page receives them. */
export type RecorderSignal =
  | { event: 'start' }
  | { event: 'chunk'; chunk: Blob }
  | { event: 'stop' }
  /** Recording went on with a fresh pipeline after a failure: not the end of the recording. */
  | { event: 'restarted'; pipeline: 'webcodecs' | 'mediarecorder' };

/** An uploader's health; `rejectedChunks` counts what the store refused as malformed. */
export type UploadHealth = ChunkHealth;

export interface UploadFatal {
  reason: string;
  error: unknown;
  mimeType: string;
  chunkIndex: number;
  nonce: number;
  flushNonce: number | undefined;
}

export type Unsubscribe = () => void;

export interface UploaderPort {
  uploadChunk(chunk: Blob): Promise<void>;
  uploadFrame(picture: Blob): Promise<void>;
  flush(): Promise<void>;
  /**
   * Settles once nothing taken so far is waiting (no time bound while the
   * uploader lives); `rejected` names what the store refused as malformed.
   */
  waitUntilStored(): Promise<{ rejected: string[] }>;
  /** The next chunk given begins a new recording; chunks still waiting keep their indexes. */
  startNewRecording(): void;
  onHealth(run: (health: UploadHealth) => void): Unsubscribe;
  onFatal(run: (fatal: UploadFatal) => void): Unsubscribe;
  dispose(): void;
}

/** The native side; absent outside the desktop shell. */
export interface NativePort {
  getPrograms(forbidden: string[]): Promise<unknown>;
  startProcessKiller(forbidden: string[]): Promise<unknown>;
  stopProcessKiller(): Promise<unknown>;
  startShortcutsListener(combinations: string[]): Promise<unknown>;
  stopShortcutsListener(): Promise<unknown>;
  startMonitorListener(): Promise<unknown>;
  stopMonitorListener(): Promise<unknown>;
  startDesktopRecord(): Promise<unknown>;
  stopDesktopRecord(): Promise<unknown>;
  onProcessFound(run: (name: string) => void): Unsubscribe;
  onMultipleMonitors(run: (multiple: boolean) => void): Unsubscribe;
  onDesktopFrame(run: (picture: Blob) => void): Unsubscribe;
}

/** The exam's entry configuration, as far as the page uses it. */
export interface SupervisionConfig {
  programas?: { programasBloqueados?: string[] | null; bloqueoProgramas?: boolean | null } | null;
  shortcuts?: { shortcutsBloqueados?: string[] | null; bloqueoShortcuts?: boolean | null } | null;
  camara?: { grabar?: boolean | null } | null;
  escritorio?: { grabar?: boolean | null } | null;
}

export interface SupervisionPorts {
  /** The configuration the exam list stored with the start; null when there is none. */
  config(): SupervisionConfig | null;
  saveConexion(): Promise<string>;
  /**
   * Both state mutations with `idEstado`: the state is kept and retried until both are recorded;
   * settles once the first round has ended (awaited only by a sign-out, which must not cut it).
   */
  sendState(idEstado: '4' | '5'): void | Promise<void>;
  /**
   * Saves every answer given and waits (as long as a save, and the read-back
   * of what the back end holds, may take, and until no older save of the
   * attempt can still land) until the back end is seen holding the newest
   * answers; rejects while some are not (they stay kept and are sent later).
   * `onWaiting` hears how many answers the back end has not been seen to
   * store, and how long from now an older save may still land.
   */
  persistCurrentAnswer(onWaiting?: (count: number, doubtLeftMs: number) => void): Promise<void>;
  makeUploader(folderId: string, pathType: 'desktop' | 'webcam'): UploaderPort;
  native: NativePort | null;
  /** Opens the camera: the stream, null when the camera could not be opened; rejects without device ids. */
  startStream(): Promise<MediaStream | null>;
  stopStream(): void;
  destroyStream(): void;
  startRecording(stream: MediaStream | null): Promise<void>;
  stopRecording(): Promise<void>;
  onRecorder(run: (signal: RecorderSignal) => void): Unsubscribe;
  onBlocked(run: (blocked: boolean) => void): Unsubscribe;
  resetBlocked(): void;
  saveProcessEvent(name: string): void;
  /** Saves the closed detection events that waited for the last camera chunk, once they are stored. */
  flushDetectionEvents(): Promise<void>;
  report: {
    examFinished(reason: 'user' | 'system', pendingChunks: number): void;
    examTimeExpired(): void;
    examBlocked(): void;
    fatal(event: UploadFatal): void;
    returnedAfterFatal(): void;
    /** A cause that came after the attempt's outcome was chosen: recorded, nothing else. */
    laterCause(cause: EndCause, outcome: Outcome): void;
  };
  /** Opens the exam list. */
  leave(): void;
  /** Resolves after `ms` milliseconds. */
  delay(ms: number): Promise<void>;
  /**
   * Everything that waits to be stored in this run (chunks, pictures, snapshots, events), with
   * the bytes left and the link's rate; absent where only the uploaders' health is known.
   */
  waitingSummary?(): WaitingSummary;
  /** Wall clock (ms), the summary's clock. */
  now?(): number;
  randomId(): string;
  log: Pick<Console, 'info' | 'warn' | 'error'>;
}

export type DialogName = 'confirm' | 'upload' | 'completed' | 'fatal' | 'blocked' | 'timeout' | 'noConfiguration';

/** What the views show; the page makes it reactive. */
export interface SupervisionState {
  cameraStream: MediaStream | null;
  health: UploadHealth;
  /** The fatal event's reason, null until the fatal flow ran (the view turns it into text). */
  fatalReason: string | null;
  dialogs: Record<DialogName, boolean>;
  /** The end flow under way, if any: its button shows it and cannot start it twice. */
  busy: EndFlow | null;
  /** The last end flow stopped because answers are still waiting to be saved. */
  answersPending: boolean;
  /** The answers not saved yet are on disk (the page's journal confirmed it); else in memory only. */
  answersOnDisk: boolean;
  /** How many answers the settle of an end flow waits for (0 once they are stored). */
  answersWaiting: number;
  /** While the settle waits for an older save that may still land: about how many seconds more (else 0). */
  answersDoubtSeconds: number;
  /** What the upload dialog waits for: everything not stored yet, the bytes left and the link's rate. */
  waiting: Waiting;
  /** Nothing has been stored for a while after the finish: the upload dialog offers to leave. */
  stalled: boolean;
  /** Chunks and pictures the store refused as malformed; the completion dialog says so. */
  rejected: number;
}

/** What waits to be stored, as the upload dialog shows it; `held` of it waits in memory only. */
export type Waiting = Omit<WaitingSummary, 'lastStoredAt'>;

const NOTHING_WAITING: Waiting = { chunks: 0, pictures: 0, snapshots: 0, events: 0, bytes: 0, bytesPerSecond: 0, held: 0 };

/** After the finish, this long without anything stored lets the applicant leave; what waits is kept. */
export const LEAVE_OFFER_AFTER_MS = 3 * 60000;
/** How often the upload dialog's counts are read again. */
const WAITING_REFRESH_MS = 5000;

export type EndFlow = 'finish' | 'timeout' | 'blocked' | 'fatal' | 'completed' | 'logout';

/** What can end the attempt (or take the applicant off the page). */
export type EndCause = 'finish' | 'timeout' | 'block' | 'fatal' | 'logout';

/** The attempt's one outcome; `left` is a log-out, which leaves the attempt open. */
export type Outcome = 'finished' | 'timedOut' | 'blocked' | 'fatal' | 'left';

export function initialSupervisionState(): SupervisionState {
  return {
    cameraStream: null,
    health: { completedChunks: 0, errorChunks: 0, pendingChunks: 0, hasMetadata: false, rejectedChunks: 0 },
    fatalReason: null,
    dialogs: {
      confirm: false,
      upload: false,
      completed: false,
      fatal: false,
      blocked: false,
      timeout: false,
      noConfiguration: false
    },
    busy: null,
    answersPending: false,
    answersOnDisk: true,
    answersWaiting: 0,
    answersDoubtSeconds: 0,
    waiting: { ...NOTHING_WAITING },
    stalled: false,
    rejected: 0
  };
}

/**
 * How long the end flows wait for the recorder's stop (which hands the last
 * recorded chunk to the uploader) before they go on all the same.
 */
export const RECORDER_STOP_WAIT_MS = 5000;

export class ExamSupervision {
  folderId: string;
  multipleDisplays = false;
  private webcam: UploaderPort | undefined;
  private desktop: UploaderPort | undefined;
  private readonly subscriptions: Unsubscribe[] = [];
  private stopRecorderEvents: Unsubscribe | undefined;
  private recorderStarted = false;
  private recordingStopped = false;
  private captureStopped = false;
  /** The attempt's outcome, once chosen; later causes are only recorded. */
  private outcome: Outcome | null = null;
  /** A time-out that came while the finish settled: it opens if the finish yields. */
  private timeoutWhileSettling = false;
  /** Set once the outcome's state (if any) has been sent and its report made. */
  private outcomeSent = false;
  /** A block this attempt has seen: the blocked flag is reset when the page is left. */
  private blockSeen = false;
  private blockReset = false;
  /** Settles failed in a row in the time-out or blocked dialog: the second one leaves anyway. */
  private failedSettles = 0;
  private left = false;
  /** Set once a way off the page has begun. */
  private leaving = false;
  private recorderStopped: Promise<void>;
  private markRecorderStopped!: () => void;
  private picturesHealth: UploadHealth | null = null;

  constructor(
    private readonly ports: SupervisionPorts,
    readonly state: SupervisionState
  ) {
    this.folderId = ports.randomId();
    this.recorderStopped = new Promise<void>((resolve) => (this.markRecorderStopped = resolve));
  }

  private get recordingCamera(): boolean {
    return this.ports.config()?.camara?.grabar === true;
  }

  private get recordingDesktop(): boolean {
    return this.ports.config()?.escritorio?.grabar === true;
  }

  /** Start-up, when the page has been mounted. */
  async start(): Promise<void> {
    const { ports, state } = this;
    // A block received before the page opened shows at once.
    this.subscriptions.push(
      ports.onBlocked((blocked) => {
        if (blocked) this.onBlock();
      })
    );

    const config = ports.config();
    if (!config) {
      // Without its configuration the exam would run unsupervised: it does not start.
      ports.log.error('The exam has no configuration; it is not started');
      state.dialogs.noConfiguration = true;
      return;
    }

    try {
      const id = await ports.saveConexion();
      if (id) this.folderId = id;
    } catch (error) {
      ports.log.error('Failed to save exam connection', error);
    }
    if (this.left) return;

    this.webcam?.dispose();
    this.desktop?.dispose();
    this.desktop = ports.makeUploader(this.folderId, 'desktop');
    this.webcam = ports.makeUploader(this.folderId, 'webcam');

    const native = ports.native;
    const forbidden = config.programas?.programasBloqueados ?? [];
    native?.getPrograms(forbidden).catch((error) => ports.log.error('Failed to get running programs', error));
    if (native) {
      this.subscriptions.push(native.onProcessFound((name) => ports.saveProcessEvent(name)));
      if (config.programas?.bloqueoProgramas === true) void native.startProcessKiller(forbidden);
      if (config.shortcuts?.bloqueoShortcuts === true) {
        void native.startShortcutsListener(config.shortcuts.shortcutsBloqueados ?? []);
      }
      this.subscriptions.push(native.onMultipleMonitors((multiple) => (this.multipleDisplays = multiple)));
      void native.startMonitorListener();
    }

    void this.startCamera();

    if (native) {
      this.subscriptions.push(
        native.onDesktopFrame((picture) => {
          if (this.recordingDesktop) void this.desktop?.uploadFrame(picture);
        })
      );
      native.startDesktopRecord().catch((error) => ports.log.error('Failed to start desktop recording', error));
    }

    this.subscriptions.push(this.webcam.onHealth((health) => this.onHealth(health)));
    this.subscriptions.push(
      this.desktop.onHealth((health) => {
        this.picturesHealth = { ...health };
        this.updateWaiting();
      })
    );
    this.subscriptions.push(this.webcam.onFatal((fatal) => this.onFatal(fatal)));
  }

  // ---- camera and recorder ------------------------------------------------------------------------

  private async startCamera(): Promise<void> {
    const { ports, state } = this;
    let stream: MediaStream | null;
    try {
      stream = await ports.startStream();
    } catch (error) {
      ports.log.error('Failed to start webcam stream', error);
      return;
    }
    // An end flow that came while the camera was opening has stopped the capture already.
    if (this.left || this.captureStopped) {
      ports.stopStream();
      return;
    }
    state.cameraStream = stream;
    ports.log.info('[exam-recorder] webcam stream started', {
      hasStream: stream !== null,
      recordingCameraEnabled: this.recordingCamera,
      recordingDesktopEnabled: this.recordingDesktop
    });
    this.stopRecorderEvents = ports.onRecorder((signal) => this.onRecorder(signal));
    void ports.startRecording(stream);
  }

  private onRecorder(signal: RecorderSignal): void {
    if (signal.event === 'start') {
      this.recorderStarted = true;
      this.ports.log.info('[exam-recorder] recorder start event', {
        recordingCameraEnabled: this.recordingCamera,
        hasChunkUploader: this.webcam !== undefined
      });
    } else if (signal.event === 'chunk') {
      this.onRecordedChunk(signal.chunk);
    } else if (signal.event === 'stop') {
      this.onRecorderStopped();
    } else if (signal.event === 'restarted' && signal.pipeline === 'mediarecorder') {
      // MediaRecorder starts a new continuous stream: its first chunk begins a new recording,
      // whatever of the old one is still waiting.
      this.webcam?.startNewRecording();
    }
  }

  /** One recorded camera chunk (also the page's test hook). */
  onRecordedChunk(chunk: Blob): void {
    const { ports, state } = this;
    ports.log.info('[exam-recorder] recorder chunk event received', {
      chunkSize: chunk.size,
      chunkMimeType: chunk.type,
      recordingCameraEnabled: this.recordingCamera,
      hasChunkUploader: this.webcam !== undefined
    });
    if (!this.recordingCamera) {
      ports.log.warn('[exam-recorder] skipping chunk upload because camera recording is disabled');
      return;
    }
    if (!this.webcam) {
      ports.log.warn('[exam-recorder] skipping chunk upload because chunkUploaderCamera is undefined');
      return;
    }
    this.webcam.uploadChunk(chunk).then(
      () => ports.log.info('[exam-recorder] uploadChunk resolved'),
      (error: unknown) => {
        ports.log.error('[exam-recorder] uploadChunk rejected', {
          error: String(error),
          chunkSize: chunk.size,
          chunkMimeType: chunk.type
        });
        const index = state.health.completedChunks + state.health.pendingChunks;
        this.onFatal({
          reason: 'metadata_missing',
          error: String(error),
          mimeType: chunk.type || 'unknown',
          chunkIndex: index,
          nonce: index,
          flushNonce: undefined
        });
      }
    );
  }

  private onRecorderStopped(): void {
    const { ports, state } = this;
    ports.log.info('[exam-recorder] recorder stop event', {
      pendingChunks: state.health.pendingChunks,
      completedChunks: state.health.completedChunks,
      errorChunks: state.health.errorChunks
    });
    this.unsubscribeRecorder();
    this.recordingStopped = true;
    this.markRecorderStopped();
    if (this.outcome === 'finished' && !state.dialogs.completed) state.dialogs.upload = true;
    // The finish waits for the uploads itself; otherwise the last chunk goes on being
    // stored, and the detection events that wait for it are saved once it is.
    if (this.outcome !== 'finished') {
      void this.webcam
        ?.flush()
        .then(() => {
          ports.log.info('[exam-recorder] chunk uploader flush completed');
          return ports.flushDetectionEvents();
        })
        .catch((error) => ports.log.error('Saving the detection events failed', error));
    }
  }

  // ---- upload progress ----------------------------------------------------------------------------

  private onHealth(report: UploadHealth): void {
    this.state.health = { ...report };
    this.updateWaiting();
  }

  private updateWaiting(): void {
    const summary = this.ports.waitingSummary?.();
    this.state.waiting = {
      // The uploaders of this page count what they hold even before it is kept.
      chunks: Math.max(summary?.chunks ?? 0, this.state.health.pendingChunks),
      pictures: Math.max(summary?.pictures ?? 0, this.picturesHealth?.pendingChunks ?? 0),
      snapshots: summary?.snapshots ?? 0,
      events: summary?.events ?? 0,
      bytes: summary?.bytes ?? 0,
      bytesPerSecond: summary?.bytesPerSecond ?? 0,
      held: summary?.held ?? 0
    };
  }

  /**
   * While the upload dialog is open: reads what waits again every few seconds, and offers to
   * leave once nothing has been stored for `LEAVE_OFFER_AFTER_MS` (the recordings stay on this
   * computer and are sent at the next start).
   */
  private async watchWaiting(): Promise<void> {
    const { ports, state } = this;
    if (!ports.waitingSummary) return;
    const now = ports.now ?? (() => Date.now());
    const since = now();
    while (state.dialogs.upload && !this.left && this.outcome === 'finished') {
      this.updateWaiting();
      const w = state.waiting;
      const waits = w.chunks + w.pictures + w.snapshots + w.events > 0;
      const lastStored = Math.max(since, ports.waitingSummary?.().lastStoredAt ?? 0);
      state.stalled = waits && now() - lastStored >= LEAVE_OFFER_AFTER_MS;
      await ports.delay(WAITING_REFRESH_MS);
    }
    state.stalled = false;
  }

  /**
   * After the applicant's finish: the completion dialog opens once the last
   * chunk is with the uploader and both uploaders have stored everything they
   * took (no time bound: the upload dialog stays and says what is waiting),
   * and the detection events pointing at those chunks are saved.
   */
  private async completeAfterUploads(): Promise<void> {
    const { ports, state } = this;
    // A recorder that never answers its stop does not hold the applicant for ever.
    if (this.recorderStarted) await Promise.race([this.recorderStopped, ports.delay(RECORDER_STOP_WAIT_MS)]);
    else this.unsubscribeRecorder();
    if (this.outcome !== 'finished' || this.left) return;
    state.dialogs.upload = true;
    void this.watchWaiting();
    const webcam = this.webcam;
    const desktop = this.desktop;
    try {
      await webcam?.flush();
      ports.log.info('[exam-recorder] chunk uploader flush completed');
    } catch (error) {
      ports.log.error('Flushing the camera uploader failed', error);
    }
    const stored = await Promise.all(
      [webcam, desktop].map((uploader) =>
        uploader
          ? uploader.waitUntilStored().catch((error: unknown) => {
              ports.log.error('Waiting for the uploads failed', error);
              return { rejected: [] as string[] };
            })
          : { rejected: [] as string[] }
      )
    );
    try {
      await ports.flushDetectionEvents();
    } catch (error) {
      ports.log.error('Saving the detection events failed', error);
    }
    if (this.outcome !== 'finished' || this.left) return;
    state.rejected = stored.reduce((sum, result) => sum + result.rejected.length, 0);
    state.waiting = { ...NOTHING_WAITING };
    state.dialogs.upload = false;
    state.dialogs.confirm = false;
    state.dialogs.completed = true;
  }

  // ---- the end of the attempt ---------------------------------------------------------------------

  private stopCapture(): void {
    this.captureStopped = true;
    void this.ports.stopRecording();
    this.ports.stopStream();
    void this.ports.native?.stopDesktopRecord();
    this.state.cameraStream = null;
  }

  private unsubscribeRecorder(): void {
    this.stopRecorderEvents?.();
    this.stopRecorderEvents = undefined;
  }

  /** Saves the answers (bounded); false while the back end is not seen holding them all. */
  private async settle(): Promise<boolean> {
    try {
      await this.ports.persistCurrentAnswer((count, doubtLeftMs) => {
        this.state.answersWaiting = count;
        this.state.answersDoubtSeconds = Math.ceil(doubtLeftMs / 1000);
      });
      this.state.answersWaiting = 0;
      return true;
    } catch (error) {
      this.ports.log.error('Some answers are not saved yet; they are kept and sent later', error);
      return false;
    } finally {
      this.state.answersDoubtSeconds = 0;
    }
  }

  /** A finish that is settling and has not sent its state yet: a block, fatal or log-out may take over. */
  private get finishSettling(): boolean {
    return this.state.busy === 'finish' && this.outcome === null;
  }

  /** Chooses the outcome unless one is chosen; false (and recorded) when it was. */
  private choose(cause: EndCause, outcome: Outcome): boolean {
    if (this.outcome === null) {
      this.outcome = outcome;
      return true;
    }
    this.ports.report.laterCause(cause, this.outcome);
    return false;
  }

  /** The finish yields to a cause that takes over: its dialog closes. */
  private yieldFinish(): void {
    this.state.dialogs.confirm = false;
    this.state.answersPending = false;
  }

  /** "Terminar" in the finish confirmation. */
  async finish(): Promise<void> {
    const { ports, state } = this;
    if (state.busy || this.outcome || this.leaving || this.left) return;
    state.busy = 'finish';
    const saved = await this.settle();
    if (state.busy === 'finish') state.busy = null;
    // A block, a fatal failure or a log-out took over while the answers settled.
    if (this.outcome !== null || this.leaving || this.left) return;
    if (!saved) {
      state.answersPending = true;
      if (this.timeoutWhileSettling) this.openTimeout();
      return;
    }
    state.answersPending = false;
    this.outcome = 'finished';
    this.outcomeSent = true;
    this.stopCapture();
    ports.sendState('4');
    ports.report.examFinished('user', state.health.pendingChunks);
    if (this.timeoutWhileSettling) ports.report.laterCause('timeout', 'finished');
    if (!this.recorderStarted || this.recordingStopped) state.dialogs.upload = true;
    void this.completeAfterUploads();
  }

  /** The countdown reached zero. */
  timeExpired(): void {
    if (this.left || this.state.dialogs.timeout) return;
    if (this.finishSettling) {
      this.timeoutWhileSettling = true;
      return;
    }
    if (this.leaving && this.outcome === null) {
      this.ports.report.laterCause('timeout', 'left');
      return;
    }
    if (this.outcome !== null) {
      this.ports.report.laterCause('timeout', this.outcome);
      return;
    }
    this.openTimeout();
  }

  private openTimeout(): void {
    this.outcome = 'timedOut';
    this.state.dialogs.confirm = false;
    this.state.answersPending = false;
    this.state.dialogs.timeout = true;
    this.ports.report.examTimeExpired();
  }

  /** The blocked flag was raised. */
  private onBlock(): void {
    const { state } = this;
    if (this.left || state.dialogs.blocked) return;
    this.blockSeen = true;
    if (this.leaving && this.outcome === null) {
      this.ports.report.laterCause('block', 'left');
      return;
    }
    if (this.finishSettling) this.yieldFinish();
    else if (!this.choose('block', 'blocked')) return;
    this.outcome = 'blocked';
    state.dialogs.blocked = true;
    this.ports.report.examBlocked();
  }

  /** The webcam uploader's first fatal event, or a rejected chunk upload. */
  onFatal(event: UploadFatal): void {
    const { state } = this;
    if (state.dialogs.fatal || this.left) return;
    if (this.leaving && this.outcome === null) {
      this.ports.report.laterCause('fatal', 'left');
      this.stopCapture();
      return;
    }
    if (this.finishSettling) this.yieldFinish();
    else if (!this.choose('fatal', 'fatal')) {
      // The recording is broken whatever the outcome: it stops, nothing else changes.
      if (!this.captureStopped) this.stopCapture();
      this.ports.report.fatal(event);
      return;
    }
    this.outcome = 'fatal';
    state.fatalReason = event.reason;
    state.dialogs.fatal = true;
    state.dialogs.upload = false;
    state.dialogs.confirm = false;
    this.stopCapture();
    this.ports.report.fatal(event);
  }

  /**
   * The button of the time-out or blocked dialog: settles the answers; when
   * some are still not stored the dialog says so and the button, pressed
   * again, tries once more and then leaves all the same (they stay kept and
   * are sent later).
   */
  private async acceptEnd(flow: 'timeout' | 'blocked'): Promise<void> {
    const { state } = this;
    const outcome = flow === 'timeout' ? 'timedOut' : 'blocked';
    if (state.busy || this.leaving || this.left) return;
    // Only the dialog of the chosen outcome offers this button.
    if (this.outcome === null) this.outcome = outcome;
    if (this.outcome !== outcome) return;
    state.busy = flow;
    const saved = await this.settle();
    if (!saved && this.failedSettles === 0 && !this.left) {
      this.failedSettles++;
      state.answersPending = true;
      state.busy = null;
      return;
    }
    if (this.leaving || this.left) {
      state.busy = null;
      return;
    }
    this.leaving = true;
    try {
      await this.stopCaptureKeepingLastChunk();
      this.sendOutcome();
      this.ports.leave();
    } finally {
      state.busy = null;
    }
  }

  /** Sends what the chosen outcome sends, once. */
  private sendOutcome(): void {
    if (this.outcomeSent) return;
    this.outcomeSent = true;
    const { ports, state } = this;
    if (this.outcome === 'timedOut') {
      ports.sendState('5');
      ports.report.examFinished('system', state.health.pendingChunks);
    } else if (this.outcome === 'blocked') {
      this.blockReset = true;
      ports.resetBlocked();
      ports.report.examFinished('system', state.health.pendingChunks);
    }
  }

  /** "Aceptar" in the time-out dialog. */
  acceptTimeout(): Promise<void> {
    return this.acceptEnd('timeout');
  }

  /** "Aceptar" in the blocked dialog. */
  acceptBlocked(): Promise<void> {
    return this.acceptEnd('blocked');
  }

  /**
   * Stops the capture and waits (at most `RECORDER_STOP_WAIT_MS`) for the
   * recorder's stop, which follows its last chunk: that chunk then is with the
   * uploader before the page is left and the uploaders are disposed.
   */
  private async stopCaptureKeepingLastChunk(): Promise<void> {
    const running = this.recorderStarted && !this.recordingStopped;
    if (!this.captureStopped) this.stopCapture();
    if (!running) return;
    await Promise.race([this.recorderStopped, this.ports.delay(RECORDER_STOP_WAIT_MS)]);
  }

  /** Leaves by a dialog's button after settling the answers (bounded; what is left is kept). */
  private async leaveSettled(flow: EndFlow, before?: () => void): Promise<void> {
    if (this.leaving || this.left) return;
    this.leaving = true;
    this.state.busy = flow;
    await this.settle();
    this.state.busy = null;
    before?.();
    this.ports.leave();
  }

  /** "Regresar a exámenes" in the fatal dialog (or in the missing-configuration dialog). */
  returnToExams(): Promise<void> {
    return this.leaveSettled('fatal', () => {
      if (this.state.dialogs.fatal) this.ports.report.returnedAfterFatal();
    });
  }

  /** "Aceptar" in the completion dialog. */
  acceptCompleted(): Promise<void> {
    return this.leaveSettled('completed');
  }

  /**
   * The upload dialog's way out once nothing has been stored for a while: the page is left, and
   * what waits stays on this computer, sent the next time the program starts.
   */
  leaveKeepingRecordings(): Promise<void> {
    // What waits in memory only would be lost: the way out is offered only while everything is on disk.
    if (!this.state.stalled || !this.state.dialogs.upload || this.state.waiting.held > 0) return Promise.resolve();
    return this.leaveSettled('completed');
  }

  /**
   * The applicant is being logged out (the top bar or a supervisor): runs
   * before the sign-out. The answers settle (bounded; what is left stays
   * kept); a finish the applicant confirmed that is still settling is carried
   * through once they are stored (its state is sent before the sign-out), and
   * left open when they are not; an outcome already chosen is carried through
   * (a time-out still sends its state); the recorder hands over its last
   * chunk, so that the sign-out's wait for the uploads includes it. The
   * page's dialogs close at once.
   */
  async logOut(): Promise<void> {
    const { ports, state } = this;
    if (this.left || this.leaving) return;
    this.leaving = true;
    const finishing = this.finishSettling;
    if (finishing) this.yieldFinish();
    // The page is being left: its dialogs close at once, so that none stays under the one the
    // sign-out shows (a supervisor's "Sesión cerrada" must take the first press).
    state.dialogs.confirm = false;
    state.dialogs.timeout = false;
    state.dialogs.blocked = false;
    state.busy = 'logout';
    const saved = await this.settle();
    if (state.busy === 'logout') state.busy = null;
    if (this.left) return;
    await this.stopCaptureKeepingLastChunk();
    if (finishing && saved && this.outcome === null) {
      this.outcome = 'finished';
      this.outcomeSent = true;
      const recorded = ports.sendState('4');
      ports.report.examFinished('user', state.health.pendingChunks);
      await recorded;
    }
    if (this.outcome === 'timedOut' || this.outcome === 'blocked') this.sendOutcome();
  }

  /**
   * What closing the program now would cost: answers not yet confirmed, and recordings that wait
   * in memory only. What is kept on disk holds no exit (it is sent at the next sign-in).
   */
  waitingCount(pendingAnswers: number): number {
    if (this.left) return pendingAnswers;
    const w = this.state.waiting;
    const held = this.ports.waitingSummary?.().held;
    return pendingAnswers + (held ?? w.chunks + w.pictures + w.snapshots + w.events);
  }

  // ---- leaving ------------------------------------------------------------------------------------

  /** The page is left, whatever the way: everything is stopped and disposed. */
  leave(): void {
    if (this.left) return;
    this.left = true;
    const { ports, state } = this;
    for (const unsubscribe of this.subscriptions.splice(0)) unsubscribe();
    const native = ports.native;
    if (native) {
      void native.stopProcessKiller();
      void native.stopShortcutsListener();
      void native.stopMonitorListener();
    }
    this.unsubscribeRecorder();
    void ports.stopRecording();
    ports.stopStream();
    state.cameraStream = null;
    ports.destroyStream();
    void native?.stopDesktopRecord();
    // A block this attempt has seen ends with it: it must not meet the next exam page.
    if (this.blockSeen && !this.blockReset) ports.resetBlocked();
    this.webcam?.dispose();
    this.desktop?.dispose();
    this.webcam = this.desktop = undefined;
  }

  /** For the page's test hook (local builds). */
  snapshot() {
    return {
      folderId: this.folderId,
      uploaders: this.webcam !== undefined,
      multipleDisplays: this.multipleDisplays,
      recorderStarted: this.recorderStarted,
      recordingStopped: this.recordingStopped,
      health: { ...this.state.health },
      waiting: { ...this.state.waiting }
    };
  }
}
