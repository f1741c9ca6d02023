import { describe, expect, test } from 'vitest';
import {
  ExamSupervision,
  initialSupervisionState,
  LEAVE_OFFER_AFTER_MS,
  RECORDER_STOP_WAIT_MS,
  type NativePort,
  type RecorderSignal,
  type SupervisionConfig,
  type SupervisionPorts,
  type UploadFatal,
  type UploadHealth,
  type UploaderPort
} from './exam-supervision';
import type { WaitingSummary } from '$lib/services/upload/waiting-store';

const FULL: SupervisionConfig = {
  programas: { bloqueoProgramas: true, programasBloqueados: ['obs'] },
  shortcuts: { bloqueoShortcuts: true, shortcutsBloqueados: ['alt+tab'] },
  camara: { grabar: true },
  escritorio: { grabar: true }
};

const tick = () => new Promise((r) => setTimeout(r, 0));

function deferred<T = void>() {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => ((resolve = res), (reject = rej)));
  return { promise, resolve, reject };
}

/** Ports that record every call in order; each test drives the events it needs. */
function harness(
  o: {
    config?: SupervisionConfig | null;
    native?: boolean;
    conexion?: () => Promise<string>;
    /** The recorder answers its stop with the stop event, as the real one does. */
    recorderStops?: boolean;
    /** Everything that waits in the run, and the clock it is read by. */
    waiting?: { summary: () => WaitingSummary; now: () => number };
  } = {}
) {
  const calls: string[] = [];
  const log = (line: string) => () => {
    calls.push(line);
    return Promise.resolve(true);
  };
  let recorder: ((s: RecorderSignal) => void) | null = null;
  let blocked: ((b: boolean) => void) | null = null;
  const uploaders: { health?: (h: UploadHealth) => void; fatal?: (f: UploadFatal) => void; path: string }[] = [];
  const delays: { ms: number; done: () => void }[] = [];
  /** The screen pictures' store: settled at once unless a test holds it. */
  let picturesStored: Promise<{ rejected: string[] }> = Promise.resolve({ rejected: [] });
  let persist: (onWaiting?: (count: number, doubtLeftMs: number) => void) => Promise<void> = async () => void calls.push('persist');

  const native: NativePort = {
    getPrograms: log('getPrograms'),
    startProcessKiller: log('startProcessKiller'),
    stopProcessKiller: log('stopProcessKiller'),
    startShortcutsListener: log('startShortcutsListener'),
    stopShortcutsListener: log('stopShortcutsListener'),
    startMonitorListener: log('startMonitorListener'),
    stopMonitorListener: log('stopMonitorListener'),
    startDesktopRecord: log('startDesktopRecord'),
    stopDesktopRecord: log('stopDesktopRecord'),
    onProcessFound: () => () => calls.push('unsubscribe processes'),
    onMultipleMonitors: () => () => calls.push('unsubscribe monitors'),
    onDesktopFrame: () => () => calls.push('unsubscribe frames')
  };

  const ports: SupervisionPorts = {
    config: () => (o.config === undefined ? FULL : o.config),
    saveConexion: () => {
      calls.push('saveConexion');
      return o.conexion ? o.conexion() : Promise.resolve('conexion-1');
    },
    sendState: (id) => void calls.push(`state ${id}`),
    persistCurrentAnswer: (onWaiting) => persist(onWaiting),
    makeUploader: (folder, path) => {
      calls.push(`uploader ${path} ${folder}`);
      const entry: (typeof uploaders)[number] = { path };
      uploaders.push(entry);
      const port: UploaderPort = {
        uploadChunk: async (chunk) => void calls.push(`upload ${path} ${await chunk.text()}`),
        uploadFrame: async () => void calls.push(`frame ${path}`),
        flush: async () => void calls.push(`flush ${path}`),
        waitUntilStored: () => (path === 'desktop' ? picturesStored : Promise.resolve({ rejected: [] })),
        startNewRecording: () => calls.push(`new recording ${path}`),
        onHealth: (run) => ((entry.health = run), () => {}),
        onFatal: (run) => ((entry.fatal = run), () => {}),
        dispose: () => calls.push(`dispose ${path}`)
      };
      return port;
    },
    native: o.native === false ? null : native,
    startStream: async () => {
      calls.push('startStream');
      return {} as MediaStream;
    },
    stopStream: () => calls.push('stopStream'),
    destroyStream: () => calls.push('destroyStream'),
    startRecording: async () => void calls.push('startRecording'),
    stopRecording: async () => {
      calls.push('stopRecording');
      if (o.recorderStops) queueMicrotask(() => recorder?.({ event: 'stop' }));
    },
    onRecorder: (run) => ((recorder = run), () => (recorder = null)),
    onBlocked: (run) => ((blocked = run), () => (blocked = null)),
    resetBlocked: () => calls.push('resetBlocked'),
    saveProcessEvent: (name) => calls.push(`process ${name}`),
    flushDetectionEvents: async () => void calls.push('flushDetections'),
    report: {
      examFinished: (reason, pending) => calls.push(`exam_finished ${reason} ${pending}`),
      examTimeExpired: () => calls.push('exam_time_expired'),
      examBlocked: () => calls.push('exam_blocked'),
      fatal: (e) => calls.push(`fatal ${e.reason}`),
      returnedAfterFatal: () => calls.push('returned after fatal'),
      laterCause: (cause, outcome) => calls.push(`later ${cause} ${outcome}`)
    },
    leave: () => calls.push('leave'),
    delay: (ms) => new Promise<void>((done) => delays.push({ ms, done })),
    ...(o.waiting ? { waitingSummary: o.waiting.summary, now: o.waiting.now } : {}),
    randomId: () => 'uuid-1',
    log: { info: () => {}, warn: () => {}, error: () => {} }
  };
  const state = initialSupervisionState();
  const supervision = new ExamSupervision(ports, state);
  return {
    supervision,
    state,
    calls,
    delays,
    recorder: (signal: RecorderSignal) => recorder?.(signal),
    block: () => blocked?.(true),
    webcam: () => uploaders.find((u) => u.path === 'webcam')!,
    holdPictures: () => {
      const held = deferred<{ rejected: string[] }>();
      picturesStored = held.promise;
      return held.resolve;
    },
    failPersist: () => {
      persist = async () => {
        calls.push('persist failed');
        throw new Error('503');
      };
    },
    failPersistOnce: () => {
      const ok = persist;
      persist = async () => {
        persist = ok;
        calls.push('persist failed');
        throw new Error('503');
      };
    },
    /** The settle reports the counts it waits for, held until released, then fails or succeeds. */
    persistCounting: (counts: number[], outcome: 'stored' | 'not stored') => {
      const held = deferred();
      persist = async (onWaiting) => {
        for (const count of counts) onWaiting?.(count, 0);
        await held.promise;
        if (outcome === 'not stored') throw new Error(`${counts.at(-1)} answers not saved yet`);
      };
      return held.resolve;
    },
    holdPersist: () => {
      const held = deferred();
      persist = async () => {
        calls.push('persist');
        await held.promise;
      };
      return held.resolve;
    }
  };
}

/** Starts the page and its recorder. */
async function running(o: Parameters<typeof harness>[0] = {}) {
  const h = harness(o);
  await h.supervision.start();
  await tick();
  h.recorder({ event: 'start' });
  h.calls.length = 0;
  return h;
}

describe('start-up', () => {
  test.each([
    [
      'inside the shell, everything configured',
      {},
      [
        'saveConexion',
        'uploader desktop conexion-1',
        'uploader webcam conexion-1',
        'getPrograms',
        'startProcessKiller',
        'startShortcutsListener',
        'startMonitorListener',
        'startStream',
        'startDesktopRecord',
        'startRecording'
      ]
    ],
    [
      'no blocking asked for',
      { config: { camara: { grabar: true } } },
      ['saveConexion', 'uploader desktop conexion-1', 'uploader webcam conexion-1', 'getPrograms', 'startMonitorListener', 'startStream', 'startDesktopRecord', 'startRecording']
    ],
    [
      'outside the shell',
      { native: false },
      ['saveConexion', 'uploader desktop conexion-1', 'uploader webcam conexion-1', 'startStream', 'startRecording']
    ],
    [
      'SaveConexion fails: the random folder',
      { conexion: () => Promise.reject(new Error('down')), native: false },
      ['saveConexion', 'uploader desktop uuid-1', 'uploader webcam uuid-1', 'startStream', 'startRecording']
    ],
    ['no configuration: nothing starts', { config: null }, []]
  ])('%s', async (_, options: Parameters<typeof harness>[0], order) => {
    const h = harness(options);
    await h.supervision.start();
    await tick();
    expect(h.calls).toEqual(order);
    expect(h.state.dialogs.noConfiguration).toBe(options?.config === null);
  });

  test('nothing starts before SaveConexion has answered', async () => {
    const conexion = deferred<string>();
    const h = harness({ conexion: () => conexion.promise });
    const started = h.supervision.start();
    await tick();
    expect(h.calls).toEqual(['saveConexion']);
    conexion.resolve('');
    await started;
    expect(h.calls[1]).toBe('uploader desktop uuid-1');
  });

  test('a block received before the page opened opens its dialog once', async () => {
    const h = harness();
    await h.supervision.start();
    h.block();
    h.block();
    expect(h.calls.filter((c) => c === 'exam_blocked')).toEqual(['exam_blocked']);
    expect(h.state.dialogs.blocked).toBe(true);
  });
});

describe('end flows run once', () => {
  test.each([
    ['finish', (s: ExamSupervision) => s.finish(), ['persist', 'stopRecording', 'stopStream', 'stopDesktopRecord', 'state 4', 'exam_finished user 0', 'flush webcam']],
    [
      'time-out',
      (s: ExamSupervision) => s.acceptTimeout(),
      ['persist', 'stopRecording', 'stopStream', 'stopDesktopRecord', 'flush webcam', 'state 5', 'exam_finished system 0', 'leave']
    ],
    [
      'block',
      (s: ExamSupervision) => s.acceptBlocked(),
      ['persist', 'stopRecording', 'stopStream', 'stopDesktopRecord', 'flush webcam', 'resetBlocked', 'exam_finished system 0', 'leave']
    ]
  ])('%s: a double click sends one state and one exam_finished', async (_, press, order) => {
    const h = await running();
    const release = h.holdPersist();
    const first = press(h.supervision);
    const second = press(h.supervision);
    expect(h.state.busy).not.toBeNull();
    release();
    await tick();
    // The recorder hands over its last chunk, then stops.
    h.recorder({ event: 'chunk', chunk: new Blob(['last']) });
    h.recorder({ event: 'stop' });
    await Promise.all([first, second]);
    await tick();
    const flow = h.calls.filter((c) => !c.startsWith('upload ') && c !== 'flushDetections');
    expect(flow).toEqual(order);
    // Pressing again after the flow ended does nothing either.
    await press(h.supervision);
    expect(h.calls.filter((c) => c === 'persist')).toHaveLength(1);
    expect(h.state.busy).toBeNull();
  });

  test('after one flow has ended the attempt, the others do nothing', async () => {
    const h = await running();
    await h.supervision.finish();
    h.supervision.timeExpired();
    await h.supervision.acceptTimeout();
    await h.supervision.acceptBlocked();
    expect(h.state.dialogs.timeout).toBe(false);
    expect(h.calls.filter((c) => c.startsWith('state') || c.startsWith('exam_'))).toEqual(['state 4', 'exam_finished user 0']);
  });

  test('a failed save stops the flow before anything is stopped; the button works again', async () => {
    const h = await running();
    h.failPersistOnce();
    await h.supervision.finish();
    expect(h.calls).toEqual(['persist failed']);
    expect(h.state.busy).toBeNull();
    expect(h.state.answersPending).toBe(true);
    await h.supervision.finish();
    expect(h.calls).toContain('state 4');
    expect(h.state.answersPending).toBe(false);
  });

  test.each([
    // the counts the settle reports, its outcome, the count shown at the end, answers pending
    [[3, 1], 'stored', 0, false],
    [[3, 2], 'not stored', 2, true]
  ] as const)('the finish says how many answers it waits for: %j, %s', async (counts, outcome, shown, pending) => {
    const h = await running();
    const release = h.persistCounting([...counts], outcome);
    const finishing = h.supervision.finish();
    await tick();
    expect([h.state.busy, h.state.answersWaiting]).toEqual(['finish', counts.at(-1)]);
    release();
    await finishing;
    expect([h.state.answersWaiting, h.state.answersPending]).toEqual([shown, pending]);
    expect(h.calls.includes('state 4')).toBe(!pending);
  });

  test('time-out and block leave only after the recorder handed its last chunk to the uploader', async () => {
    const h = await running();
    const done = h.supervision.acceptTimeout();
    await tick();
    expect(h.calls).not.toContain('leave');
    h.recorder({ event: 'chunk', chunk: new Blob(['last']) });
    h.recorder({ event: 'stop' });
    await done;
    expect(h.calls.indexOf('upload webcam last')).toBeLessThan(h.calls.indexOf('leave'));
    // Leaving disposes the uploaders after that.
    h.supervision.leave();
    expect(h.calls.indexOf('leave')).toBeLessThan(h.calls.indexOf('dispose webcam'));
    expect(h.state.dialogs.upload).toBe(false);
  });

  test('a recorder that never stops holds the time-out for a bounded wait only', async () => {
    const h = await running();
    const done = h.supervision.acceptTimeout();
    await tick();
    expect(h.delays.map((d) => d.ms)).toEqual([RECORDER_STOP_WAIT_MS]);
    h.delays[0].done();
    await done;
    expect(h.calls.at(-1)).toBe('leave');
  });
});

describe('the applicant finish and the uploads', () => {
  test('the upload dialog gives way to the completion dialog once nothing is pending', async () => {
    const h = await running();
    h.state.dialogs.confirm = true;
    await h.supervision.finish();
    h.recorder({ event: 'stop' });
    expect(h.state.dialogs.upload).toBe(true);
    h.webcam().health!({ completedChunks: 3, errorChunks: 0, pendingChunks: 1, hasMetadata: true, rejectedChunks: 0 });
    expect(h.state.dialogs.completed).toBe(false);
    h.webcam().health!({ completedChunks: 4, errorChunks: 0, pendingChunks: 0, hasMetadata: true, rejectedChunks: 0 });
    await tick();
    expect(h.state.dialogs).toMatchObject({ upload: false, confirm: false, completed: true });
    await Promise.all([h.supervision.acceptCompleted(), h.supervision.acceptCompleted()]);
    expect(h.calls.filter((c) => c === 'leave')).toHaveLength(1);
  });

  test('without a recorder the finish goes straight to the completion dialog', async () => {
    const h = harness({ native: false });
    await h.supervision.start();
    await h.supervision.finish();
    await tick();
    expect(h.state.dialogs.completed).toBe(true);
  });

  test.each([
    ['the camera recording', true],
    ['no recorder', false]
  ])('with %s the completion dialog also waits until the screen pictures are stored', async (_name, recorder) => {
    const h = recorder ? await running() : harness({ native: false });
    if (!recorder) await h.supervision.start();
    const storePictures = h.holdPictures();
    await h.supervision.finish();
    if (recorder) {
      h.recorder({ event: 'stop' });
      h.webcam().health!({ completedChunks: 4, errorChunks: 0, pendingChunks: 0, hasMetadata: true, rejectedChunks: 0 });
    }
    await tick();
    expect(h.state.dialogs).toMatchObject({ upload: true, completed: false });
    storePictures({ rejected: [] });
    await tick();
    expect(h.state.dialogs).toMatchObject({ upload: false, completed: true });
  });

  test('the time-out after the finish opens nothing', async () => {
    const h = await running();
    await h.supervision.finish();
    h.supervision.timeExpired();
    expect(h.state.dialogs.timeout).toBe(false);
    expect(h.calls).not.toContain('exam_time_expired');
  });
});

describe('recorder restarts', () => {
  test('a restart is not the end of the recording; a switch to MediaRecorder begins a new recording', async () => {
    const h = await running();
    h.recorder({ event: 'restarted', pipeline: 'webcodecs' });
    await tick();
    expect(h.calls).toEqual([]);
    h.recorder({ event: 'restarted', pipeline: 'mediarecorder' });
    await tick();
    expect(h.calls).toEqual(['new recording webcam']);
    expect(h.state.dialogs.upload).toBeFalsy();
  });
});

describe('the fatal flow', () => {
  test('runs once; the recorder stop after it opens no upload dialog', async () => {
    const h = await running();
    const fatal = { reason: 'webm_header_not_found', error: 'x', mimeType: 'video/webm', chunkIndex: 0, nonce: 0, flushNonce: undefined };
    h.webcam().fatal!(fatal);
    h.webcam().fatal!({ ...fatal, reason: 'metadata_lost_during_flush' });
    h.recorder({ event: 'stop' });
    expect(h.calls.filter((c) => c.startsWith('fatal'))).toEqual(['fatal webm_header_not_found']);
    expect(h.state).toMatchObject({ fatalReason: 'webm_header_not_found', cameraStream: null });
    expect(h.state.dialogs).toMatchObject({ fatal: true, upload: false });
    await Promise.all([h.supervision.returnToExams(), h.supervision.returnToExams()]);
    expect(h.calls.filter((c) => c === 'returned after fatal' || c === 'leave')).toEqual(['returned after fatal', 'leave']);
  });
});

describe('leaving', () => {
  test('stops every watcher and disposes both uploaders', async () => {
    const h = await running();
    h.supervision.leave();
    h.supervision.leave();
    expect(h.calls).toEqual([
      'unsubscribe processes',
      'unsubscribe monitors',
      'unsubscribe frames',
      'stopProcessKiller',
      'stopShortcutsListener',
      'stopMonitorListener',
      'stopRecording',
      'stopStream',
      'destroyStream',
      'stopDesktopRecord',
      'dispose webcam',
      'dispose desktop'
    ]);
  });
});

describe('one outcome per attempt: every ordered pair of causes', () => {
  type Cause = 'finish' | 'timeout' | 'block' | 'fatal' | 'logout';
  const FATAL: UploadFatal = { reason: 'metadata_missing', error: 'x', mimeType: 'video/webm', chunkIndex: 0, nonce: 0, flushNonce: undefined };

  function fire(h: Awaited<ReturnType<typeof running>>, cause: Cause): Promise<void> {
    switch (cause) {
      case 'finish':
        return h.supervision.finish();
      case 'timeout':
        h.supervision.timeExpired();
        return Promise.resolve();
      case 'block':
        h.block();
        return Promise.resolve();
      case 'fatal':
        h.webcam().fatal!(FATAL);
        return Promise.resolve();
      case 'logout':
        return h.supervision.logOut();
    }
  }

  /** What the views show at the end: the open dialog, if any. */
  const openDialog = (h: Awaited<ReturnType<typeof running>>) =>
    Object.entries(h.state.dialogs)
      .filter(([, open]) => open)
      .map(([name]) => name)
      .join(',') || 'none';

  /** Presses the open dialog's button (the page's unmount follows a leave). */
  async function press(h: Awaited<ReturnType<typeof running>>): Promise<void> {
    const d = h.state.dialogs;
    if (d.completed) await h.supervision.acceptCompleted();
    else if (d.fatal) await h.supervision.returnToExams();
    else if (d.timeout) await h.supervision.acceptTimeout();
    else if (d.blocked) await h.supervision.acceptBlocked();
    await tick();
  }

  const sent = (calls: string[]) =>
    calls.filter((c) => /^(state |exam_|fatal |later |returned|resetBlocked|leave$)/.test(c));

  // [first, second, when the second comes, failing settle, dialog shown, what is sent up to then, after its button]
  const FINISHED = ['state 4', 'exam_finished user 0'];
  const TIMED_OUT = ['state 5', 'exam_finished system 0', 'leave'];
  const BLOCKED = ['resetBlocked', 'exam_finished system 0', 'leave'];
  const RETURNED = ['returned after fatal', 'leave'];
  const table: [Cause, Cause, 'after' | 'during', string, string[], string[]][] = [
    ['finish', 'timeout', 'after', 'completed', [...FINISHED, 'later timeout finished'], ['leave']],
    ['finish', 'block', 'after', 'completed', [...FINISHED, 'later block finished'], ['leave', 'resetBlocked']],
    ['finish', 'fatal', 'after', 'completed', [...FINISHED, 'later fatal finished', 'fatal metadata_missing'], ['leave']],
    ['finish', 'logout', 'after', 'completed', FINISHED, []],
    ['timeout', 'finish', 'after', 'timeout', ['exam_time_expired'], TIMED_OUT],
    ['timeout', 'block', 'after', 'timeout', ['exam_time_expired', 'later block timedOut'], [...TIMED_OUT, 'resetBlocked']],
    ['timeout', 'fatal', 'after', 'timeout', ['exam_time_expired', 'later fatal timedOut', 'fatal metadata_missing'], TIMED_OUT],
    ['timeout', 'logout', 'after', 'none', ['exam_time_expired', 'state 5', 'exam_finished system 0'], []],
    ['block', 'finish', 'after', 'blocked', ['exam_blocked'], BLOCKED],
    ['block', 'timeout', 'after', 'blocked', ['exam_blocked', 'later timeout blocked'], BLOCKED],
    ['block', 'fatal', 'after', 'blocked', ['exam_blocked', 'later fatal blocked', 'fatal metadata_missing'], BLOCKED],
    ['block', 'logout', 'after', 'none', ['exam_blocked', 'resetBlocked', 'exam_finished system 0'], []],
    ['fatal', 'finish', 'after', 'fatal', ['fatal metadata_missing'], RETURNED],
    ['fatal', 'timeout', 'after', 'fatal', ['fatal metadata_missing', 'later timeout fatal'], RETURNED],
    ['fatal', 'block', 'after', 'fatal', ['fatal metadata_missing', 'later block fatal'], [...RETURNED, 'resetBlocked']],
    ['fatal', 'logout', 'after', 'fatal', ['fatal metadata_missing'], []],
    ['logout', 'finish', 'after', 'none', [], []],
    ['logout', 'timeout', 'after', 'none', ['later timeout left'], []],
    ['logout', 'block', 'after', 'none', ['later block left'], ['resetBlocked']],
    ['logout', 'fatal', 'after', 'none', ['later fatal left'], []],
    // While the finish still settles its answers, no state has been sent.
    ['finish', 'timeout', 'during', 'completed', [...FINISHED, 'later timeout finished'], ['leave']],
    ['finish', 'block', 'during', 'blocked', ['exam_blocked'], BLOCKED],
    ['finish', 'fatal', 'during', 'fatal', ['fatal metadata_missing'], RETURNED],
    // A log-out during the finish's settle carries the finish through once the answers are stored.
    ['finish', 'logout', 'during', 'none', FINISHED, []]
  ];

  test.each(table)('%s then %s (%s the first settles): %s dialog', async (first, second, when, dialog, before, after) => {
    const h = await running({ recorderStops: true });
    let release = () => {};
    if (when === 'during') release = h.holdPersist();
    const a = fire(h, first);
    if (when === 'after') {
      await a;
      await tick();
    }
    const b = fire(h, second);
    release();
    await Promise.all([a, b]);
    await tick();
    expect(openDialog(h)).toBe(dialog);
    expect(sent(h.calls)).toEqual(before);
    h.calls.length = 0;
    // Every open dialog has a button that leads off the page; the unmount follows.
    await press(h);
    h.supervision.leave();
    expect(sent(h.calls)).toEqual(after);
    // A log-out leaves through the sign-out; every other way through a dialog's button.
    expect(h.calls.includes('leave')).toBe(first !== 'logout' && second !== 'logout');
  });

  test('a time-out during a finish whose settle fails opens the time-out dialog instead', async () => {
    const h = await running({ recorderStops: true });
    h.state.dialogs.confirm = true;
    h.failPersist();
    const finishing = h.supervision.finish();
    h.supervision.timeExpired();
    await finishing;
    await tick();
    expect(openDialog(h)).toBe('timeout');
    expect(sent(h.calls)).toEqual(['exam_time_expired']);
    expect(h.state.answersPending).toBe(false);
  });
});

describe('every exit path with a refused save', () => {
  test.each([
    ['time-out', (h: Awaited<ReturnType<typeof running>>) => h.supervision.timeExpired(), (s: ExamSupervision) => s.acceptTimeout(), 'state 5'],
    ['block', (h: Awaited<ReturnType<typeof running>>) => h.block(), (s: ExamSupervision) => s.acceptBlocked(), 'resetBlocked']
  ])('%s: the dialog shows the answers waiting; pressed again it leaves, the answers kept', async (_, cause, press, outcome) => {
    const h = await running({ recorderStops: true });
    cause(h);
    h.failPersist();
    await press(h.supervision);
    expect(h.state.answersPending).toBe(true);
    expect(h.calls).not.toContain('leave');
    expect(h.calls).not.toContain(outcome);
    await press(h.supervision);
    await tick();
    expect(h.calls.filter((c) => c === 'persist failed')).toHaveLength(2);
    expect(h.calls).toContain(outcome);
    expect(h.calls.at(-1)).toBe('leave');
  });

  test('the finish stays on the page while answers wait; the dialog says so', async () => {
    const h = await running({ recorderStops: true });
    h.failPersist();
    await h.supervision.finish();
    await h.supervision.finish();
    expect(h.state.answersPending).toBe(true);
    expect(h.calls).toEqual(['persist failed', 'persist failed']);
  });

  test.each([
    ['"Regresar a exámenes"', (h: Awaited<ReturnType<typeof running>>) => (h.webcam().fatal!({ reason: 'x', error: 'e', mimeType: '', chunkIndex: 0, nonce: 0, flushNonce: undefined }), h.supervision.returnToExams()), true],
    ['log-out', (h: Awaited<ReturnType<typeof running>>) => h.supervision.logOut(), false]
  ])('%s settles the answers first, then leaves all the same', async (_, exit, navigates) => {
    const h = await running({ recorderStops: true });
    h.failPersist();
    await exit(h);
    expect(h.calls).toContain('persist failed');
    expect(h.calls.includes('leave')).toBe(navigates);
    if (navigates) expect(h.calls.indexOf('persist failed')).toBeLessThan(h.calls.indexOf('leave'));
  });
});

describe('the completion dialog tells the truth', () => {
  test('it waits for both uploaders and counts what the store refused', async () => {
    const h = await running({ recorderStops: true });
    const storePictures = h.holdPictures();
    await h.supervision.finish();
    await tick();
    expect(h.state.dialogs).toMatchObject({ upload: true, completed: false });
    storePictures({ rejected: ['desktop/3'] });
    await tick();
    expect(h.state.dialogs).toMatchObject({ upload: false, completed: true });
    expect(h.state.rejected).toBe(1);
    // The detection events are saved before the dialog opens.
    expect(h.calls).toContain('flushDetections');
  });
});

describe('an upload dialog that waits for a store that takes nothing', () => {
  test('it counts everything that waits, and offers to leave once nothing has been stored for a while and everything is on disk', async () => {
    const WAITING_REFRESH = 5000;
    const clock = { now: 1_000_000 };
    const summary: WaitingSummary = {
      chunks: 3,
      pictures: 40,
      snapshots: 5,
      events: 5,
      bytes: 9_000_000,
      bytesPerSecond: 0,
      lastStoredAt: null,
      // Nothing of it kept on disk yet.
      held: 53
    };
    const h = await running({ recorderStops: true, waiting: { summary: () => ({ ...summary }), now: () => clock.now } });
    h.holdPictures();
    await h.supervision.finish();
    await tick();
    expect(h.state.dialogs.upload).toBe(true);
    expect(h.state.waiting).toEqual({ chunks: 3, pictures: 40, snapshots: 5, events: 5, bytes: 9_000_000, bytesPerSecond: 0, held: 53 });
    expect(h.supervision.waitingCount(0)).toBe(53);
    // Once it is all kept on disk, closing the program costs only the answers not yet confirmed.
    summary.held = 0;
    expect(h.supervision.waitingCount(2)).toBe(2);
    summary.held = 53;
    const refresh = async (ms: number) => {
      clock.now += ms;
      // The dialog's latest wait before it reads the counts again.
      h.delays.at(-1)!.done();
      await tick();
    };
    // Pressed before the offer, the way out does nothing.
    await h.supervision.leaveKeepingRecordings();
    expect(h.calls).not.toContain('leave');
    await refresh(LEAVE_OFFER_AFTER_MS - 1000);
    expect(h.state.stalled).toBe(false);
    // Something is stored: the wait starts again from there.
    summary.lastStoredAt = clock.now;
    summary.pictures = 39;
    await refresh(LEAVE_OFFER_AFTER_MS - 1000);
    expect(h.state.stalled).toBe(false);
    expect(h.state.waiting.pictures).toBe(39);
    await refresh(2000);
    expect(h.state.stalled).toBe(true);
    // What waits in memory only would be lost: no way out yet.
    await h.supervision.leaveKeepingRecordings();
    expect(h.calls).not.toContain('leave');
    // Once everything waiting is on disk, leaving keeps it for the next start.
    summary.held = 0;
    await refresh(WAITING_REFRESH);
    await h.supervision.leaveKeepingRecordings();
    expect(h.calls.filter((c) => c === 'leave')).toHaveLength(1);
  });
});
