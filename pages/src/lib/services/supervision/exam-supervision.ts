// The supervised exam page's orchestration, apart from its views: the start-up
// order, the four ways an attempt ends (the applicant finishes, the time runs
// out, a supervisor blocks it, the camera recording fails beyond repair) and
// leaving the page. The page hands in its collaborators as ports and shows
// `state`; everything here runs on the page's event loop.
//
// Guards against repeats: each end flow runs once (a second press while it runs,
// or after it has ended the attempt, does nothing; a flow whose answer could not
// be saved can be pressed again), the fatal flow runs once, the blocked dialog
// opens once, the time-out opens once and not after the applicant's finish.

import type { ChunkHealth } from '$lib/services/upload';

/** The recorder's events as the page receives them. */
export type RecorderSignal =
  | { event: 'start' }
  | { event: 'chunk'; chunk: Blob }
  | { event: 'stop' }
  /** Recording went on with a fresh pipeline after a failure: not the end of the recording. */
  | { event: 'restarted'; pipeline: 'webcodecs' | 'mediarecorder' };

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
  /** Settles once what was taken so far is stored, or after a bounded wait; no flush. */
  waitUntilStored(): Promise<unknown>;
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
  /** Both state mutations with `idEstado`, not awaited; their failures are reported elsewhere. */
  sendState(idEstado: '4' | '5'): void;
  /** Saves every answer given; rejects while some are still not confirmed by the back end. */
  persistCurrentAnswer(): Promise<void>;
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
  /** Saves the closed detection events that waited for the last camera chunk. */
  flushDetectionEvents(): void;
  report: {
    examFinished(reason: 'user' | 'system', pendingChunks: number): void;
    examTimeExpired(): void;
    examBlocked(): void;
    fatal(event: UploadFatal): void;
    returnedAfterFatal(): void;
  };
  /** Opens the exam list. */
  leave(): void;
  /** Resolves after `ms` milliseconds. */
  delay(ms: number): Promise<void>;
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
}

export type EndFlow = 'finish' | 'timeout' | 'blocked';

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
    answersPending: false
  };
}

/**
 * How long the time-out and block flows wait for the recorder's stop (which
 * hands the last recorded chunk to the uploader) before they leave the page
 * all the same. The uploads themselves go on after the page is left.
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
  private finishedByApplicant = false;
  /** Set once the screen pictures taken before the applicant's finish are stored. */
  private picturesStored = false;
  /** Set once an end flow has ended the attempt; no other end flow runs after it. */
  private ended: EndFlow | null = null;
  private left = false;
  /** Set once a dialog's button has asked to open the exam list. */
  private leaving = false;
  private recorderStopped: Promise<void>;
  private markRecorderStopped!: () => void;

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
        if (!blocked || state.dialogs.blocked || this.left) return;
        state.dialogs.blocked = true;
        ports.report.examBlocked();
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
      // MediaRecorder starts a new continuous stream: its first chunk begins a new recording.
      void this.webcam?.flush();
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
    const uploader = this.webcam;
    void uploader?.flush().then(() => {
      ports.log.info('[exam-recorder] chunk uploader flush completed');
      ports.flushDetectionEvents();
      // With nothing left to store no further health report comes: finish from here.
      if (uploader === this.webcam) this.completeWhenUploaded();
    });
    this.recordingStopped = true;
    this.markRecorderStopped();
    // The time-out and the block leave the page; only the applicant's finish shows the upload.
    if (!state.dialogs.fatal && this.ended !== 'timeout' && this.ended !== 'blocked') state.dialogs.upload = true;
  }

  // ---- upload progress ----------------------------------------------------------------------------

  private onHealth(report: UploadHealth): void {
    const { state } = this;
    state.health = { ...report };
    if (!this.recordingStopped || state.dialogs.fatal || !this.finishedByApplicant) return;
    if (report.pendingChunks === 0) this.completeWhenUploaded();
    else state.dialogs.upload = true;
  }

  private completeWhenUploaded(): void {
    const { state } = this;
    if (!this.finishedByApplicant || !this.recordingStopped || !this.picturesStored) return;
    if (state.dialogs.fatal || state.dialogs.completed || state.health.pendingChunks !== 0) return;
    state.dialogs.upload = false;
    state.dialogs.confirm = false;
    state.dialogs.completed = true;
  }

  // ---- end flows ----------------------------------------------------------------------------------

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

  /**
   * Runs an end flow once: ignored while another runs or after one has ended
   * the attempt; when its answer could not be saved it ends nothing and may be
   * started again.
   */
  private async runEndFlow(flow: EndFlow, steps: () => Promise<void>): Promise<void> {
    const { state } = this;
    if (state.busy || this.ended || this.left) return;
    state.busy = flow;
    try {
      // The answer on screen and any save still pending; a failure stops the
      // flow before anything is stopped.
      await this.ports.persistCurrentAnswer();
    } catch (error) {
      this.ports.log.error('The answer could not be saved; the exam goes on', error);
      state.answersPending = true;
      state.busy = null;
      return;
    }
    state.answersPending = false;
    this.ended = flow;
    try {
      await steps();
    } finally {
      state.busy = null;
    }
  }

  /** "Terminar" in the finish confirmation. */
  finish(): Promise<void> {
    return this.runEndFlow('finish', async () => {
      const { ports, state } = this;
      this.stopCapture();
      this.finishedByApplicant = true;
      // The completion dialog also waits for the screen pictures: closing the program after it
      // must not lose any.
      const desktop = this.desktop;
      void (desktop ? desktop.waitUntilStored() : Promise.resolve())
        .catch((error) => ports.log.error('Waiting for the screen pictures failed', error))
        .then(() => {
          this.picturesStored = true;
          this.completeWhenUploaded();
        });
      ports.sendState('4');
      ports.report.examFinished('user', state.health.pendingChunks);
      // A recorder that never ran sends no stop event: nothing is left to upload.
      if (!this.recorderStarted) {
        this.unsubscribeRecorder();
        this.recordingStopped = true;
        this.completeWhenUploaded();
        if (!state.dialogs.completed && !state.dialogs.fatal) state.dialogs.upload = true;
      }
    });
  }

  /** The countdown reached zero. */
  timeExpired(): void {
    const { state } = this;
    // The applicant has already finished (state "4"): the time-out no longer applies.
    if (this.finishedByApplicant || this.ended || state.dialogs.timeout || this.left) return;
    state.dialogs.timeout = true;
    this.ports.report.examTimeExpired();
  }

  /** "Aceptar" in the time-out dialog. */
  acceptTimeout(): Promise<void> {
    return this.runEndFlow('timeout', async () => {
      await this.stopCaptureKeepingLastChunk();
      this.ports.sendState('5');
      this.ports.report.examFinished('system', this.state.health.pendingChunks);
      this.ports.leave();
    });
  }

  /** "Aceptar" in the blocked dialog. */
  acceptBlocked(): Promise<void> {
    return this.runEndFlow('blocked', async () => {
      await this.stopCaptureKeepingLastChunk();
      this.ports.resetBlocked();
      this.ports.report.examFinished('system', this.state.health.pendingChunks);
      this.ports.leave();
    });
  }

  /**
   * Stops the capture and waits (at most `RECORDER_STOP_WAIT_MS`) for the
   * recorder's stop, which follows its last chunk: that chunk then is with the
   * uploader before the page is left and the uploaders are disposed.
   */
  private async stopCaptureKeepingLastChunk(): Promise<void> {
    const running = this.recorderStarted && !this.recordingStopped;
    this.stopCapture();
    if (!running) return;
    await Promise.race([this.recorderStopped, this.ports.delay(RECORDER_STOP_WAIT_MS)]);
  }

  /** The webcam uploader's first fatal event, or a rejected chunk upload. */
  onFatal(event: UploadFatal): void {
    const { state } = this;
    if (state.dialogs.fatal) return;
    state.fatalReason = event.reason;
    state.dialogs.fatal = true;
    state.dialogs.upload = false;
    state.dialogs.confirm = false;
    this.stopCapture();
    this.ports.report.fatal(event);
  }

  /** "Regresar a exámenes" in the fatal dialog (or in the missing-configuration dialog). */
  returnToExams(): void {
    if (this.leaving) return;
    this.leaving = true;
    if (this.state.dialogs.fatal) this.ports.report.returnedAfterFatal();
    this.ports.leave();
  }

  /** "Aceptar" in the completion dialog. */
  acceptCompleted(): void {
    if (this.leaving) return;
    this.leaving = true;
    this.ports.leave();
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
      health: { ...this.state.health }
    };
  }
}
