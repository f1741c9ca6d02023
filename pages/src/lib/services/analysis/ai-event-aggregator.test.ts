import { describe, expect, it } from 'vitest';
import { AiEventAggregator, AiEventType, countClasses, type EventoIA } from './ai-event-aggregator';
import type { DetectionBox, ExamIds, PassMetrics } from './types';
import { credentialsFailure } from '$lib/services/upload/failure-class';
import { StoreGate } from '$lib/services/upload/store-probe';

const T0 = Date.UTC(2025, 5, 1, 12, 0, 0); // a whole second
const IDS: ExamIds = { idAplicacion: '10', idInstitucion: '1', idAplicanteExamen: '9001', idExamen: '301' };

function box(label: string, score = 0.5): DetectionBox {
  return { label, score, left: '0%', top: '0%', width: '10%', height: '10%' };
}

function passMetrics(labels: string[], over: Partial<PassMetrics> = {}): PassMetrics {
  const byClass: Record<string, number> = {};
  for (const l of labels) byClass[l] = (byClass[l] ?? 0) + 1;
  return {
    invokeLatencyMs: 300,
    invokeSpawnMs: 280,
    analyzerInferenceMs: 40,
    analyzerTotalMs: 200,
    fps: 0.4,
    detectionsCount: labels.length,
    averageConfidence: labels.length ? 0.5 : 0,
    detectionsByClass: byClass,
    ...over
  };
}

interface HarnessOptions {
  captures?: (Blob | null)[];
  identityNow?: string;
  /** The identity id at upload time, answer by answer; the last one repeats. */
  identityLater?: string[];
  /** Errors the store answers in turn before it stores. */
  putFailures?: unknown[];
  /** Errors the identity lookup (user pool, identity pool) answers in turn before it answers. */
  identityFailures?: unknown[];
}

const s3Error = (status: number, name: string) =>
  Object.assign(new Error(name), { name, $metadata: { httpStatusCode: status } });

function harness(opts: HarnessOptions = {}) {
  const t = { now: T0 };
  const saved: EventoIA[] = [];
  const logged: { event: string; props: Record<string, unknown> }[] = [];
  const stored: { key: string; body: string }[] = [];
  const captures = [...(opts.captures ?? [])];
  const identities = [...(opts.identityLater ?? ['us-east-1:ident'])];
  const putFailures = [...(opts.putFailures ?? [])];
  const identityFailures = [...(opts.identityFailures ?? [])];
  const renewals = { count: 0 };
  let captureCount = 0;
  let uuid = 0;
  const agg = new AiEventAggregator({
    nowMs: () => t.now,
    captureFrame: async () => {
      captureCount++;
      return captures.length ? captures.shift()! : new Blob([`frame-${captureCount}`]);
    },
    userSub: () => 'sub-1',
    identityId: () => opts.identityNow ?? 'us-east-1:ident',
    refreshAndGetIdentityId: async () => {
      if (identityFailures.length) throw identityFailures.shift();
      return identities.length > 1 ? identities.shift()! : identities[0];
    },
    logAI: async (input) => {
      saved.push(input);
      return true;
    },
    putObject: async (key, body) => {
      if (putFailures.length) throw putFailures.shift();
      stored.push({ key, body: new TextDecoder().decode(body) });
      return { ETag: '"x"' };
    },
    log: (event, props) => logged.push({ event, props }),
    uuid: () => `00000000-0000-4000-8000-${String(++uuid).padStart(12, '0')}`,
    renewCredentials: async () => void renewals.count++,
    stallLimitMs: 1000,
    retryDelaysMs: [5],
    // Each test's store is a store of its own, probed at the pace of the retries.
    gate: new StoreGate([5])
  });
  return { t, agg, saved, logged, stored, renewals, captures: () => captureCount };
}

type Step = { pass: string[]; at?: number } | { chunk: string } | { flush: true };

function run(h: ReturnType<typeof harness>, steps: Step[]) {
  for (const s of steps) {
    if ('pass' in s) {
      if (s.at !== undefined) h.t.now = T0 + s.at;
      h.agg.processResults({ results: s.pass.map((l) => box(l)), metrics: passMetrics(s.pass) }, IDS);
    } else if ('chunk' in s) h.agg.pushChunkUrl(s.chunk);
    else h.agg.flushChunkUrl();
  }
}

const P = 'person';
const NPF = AiEventType.NoPeopleFound;
const MPF = AiEventType.MultiplePeopleFound;
const EDF = AiEventType.ElectronicDeviceFound;

describe('AiEventAggregator pass sequences', () => {
  it.each<{ name: string; steps: Step[]; open: string[]; saved: [string, string, Partial<EventoIA['detalles']>?][] }>([
    {
      name: 'no person opens NO_PEOPLE_FOUND; one person closes it; the next chunk saves it with the keys stored while open plus that one',
      steps: [{ pass: [P] }, { pass: [] }, { chunk: 'k1' }, { pass: [] }, { pass: [P] }, { chunk: 'k2' }, { chunk: 'k3' }],
      open: [],
      saved: [[NPF, '["k1","k2"]']]
    },
    {
      name: 'two persons and a phone open MULTIPLE_PEOPLE_FOUND and ELECTRONIC_DEVICE_FOUND; one person closes both',
      steps: [{ pass: [P, P, 'cell phone'] }, { pass: [P] }, { chunk: 'k1' }],
      open: [],
      saved: [
        [MPF, '["k1"]', { person: 2, cellPhone: 1 }],
        [EDF, '["k1"]', { person: 2, cellPhone: 1 }]
      ]
    },
    {
      name: 'no person and a laptop open NO_PEOPLE_FOUND and ELECTRONIC_DEVICE_FOUND together',
      steps: [{ pass: ['laptop'] }, { pass: ['laptop', 'chair'] }],
      open: [EDF, NPF],
      saved: []
    },
    {
      name: 'ELECTRONIC_DEVICE_FOUND keeps the device maxima; person stays as in the opening pass',
      steps: [{ pass: [P, 'tv'] }, { pass: [P, P, 'tv', 'tv', 'laptop'] }, { pass: [P, 'tv'] }, { pass: [P] }, { flush: true }],
      open: [],
      saved: [
        [MPF, '[]', { person: 2, tv: 2, laptop: 1 }],
        [EDF, '[]', { person: 1, tv: 2, laptop: 1, remote: 0, cellPhone: 0 }]
      ]
    },
    {
      name: 'an event that opens and closes between two chunks is saved with exactly the next key',
      steps: [{ chunk: 'k0' }, { pass: [] }, { pass: [P] }, { chunk: 'k1' }, { chunk: 'k2' }],
      open: [],
      saved: [[NPF, '["k1"]']]
    },
    {
      name: 'with no chunk ever stored, closed events wait for the flush and are saved with "[]"',
      steps: [{ pass: [] }, { pass: [P] }, { pass: ['remote', P] }, { pass: [P] }, { flush: true }, { flush: true }],
      open: [],
      saved: [
        [NPF, '[]'],
        [EDF, '[]', { remote: 1, person: 1 }]
      ]
    },
    {
      name: 'the flush saves held records with the keys they collected, nothing added',
      steps: [{ pass: [] }, { chunk: 'k1' }, { pass: [P] }, { flush: true }],
      open: [],
      saved: [[NPF, '["k1"]']]
    },
    {
      name: 'an event still open when the recording ends is closed by the flush and saved with the final keys',
      steps: [{ pass: [P] }, { chunk: 'k1' }, { pass: [] }, { chunk: 'k2' }, { chunk: 'k3' }, { flush: true }],
      open: [],
      saved: [[NPF, '["k2","k3"]']]
    },
    {
      name: 'nothing carries over into the next exam: after the flush its passes start afresh',
      steps: [{ pass: [P, 'tv'] }, { flush: true }, { chunk: 'next-1' }, { pass: [P] }, { flush: true }],
      open: [],
      saved: [[EDF, '[]']]
    },
    {
      name: 'a closed record is not saved before the next chunk or the flush',
      steps: [{ pass: [] }, { pass: [P] }],
      open: [],
      saved: []
    },
    {
      name: 'a type that reopens and closes again before the next key keeps both records, each with its own keys',
      steps: [{ pass: [] }, { chunk: 'k1' }, { pass: [P] }, { pass: [] }, { pass: [P] }, { chunk: 'k2' }],
      open: [],
      saved: [
        [NPF, '["k1","k2"]'],
        [NPF, '["k2"]']
      ]
    },
    {
      name: 'a type that reopens while its closed record waits: the waiting record gets the next key, the new event its own',
      steps: [{ pass: [] }, { pass: [P] }, { pass: [] }, { chunk: 'k1' }, { chunk: 'k2' }, { pass: [P] }, { chunk: 'k3' }],
      open: [],
      saved: [
        [NPF, '["k1"]'],
        [NPF, '["k1","k2","k3"]']
      ]
    },
    {
      name: 'labels outside the counted classes are ignored for the conditions',
      steps: [{ pass: [P, 'chair', 'book', 'dog'] }, { flush: true }],
      open: [],
      saved: []
    }
  ])('$name', async ({ steps, open, saved }) => {
    const h = harness();
    run(h, steps);
    // A record is saved once its snapshot is stored too.
    await h.agg.settled();
    expect(h.agg.openTypes.sort()).toEqual([...open].sort());
    expect(h.saved.map((r) => [r.tipoEvento, r.chunkKeys])).toEqual(saved.map(([t, k]) => [t, k]));
    saved.forEach(([, , detalles], i) => {
      if (detalles) expect(h.saved[i].detalles).toMatchObject(detalles);
    });
    // Every save is reported to analytics with the record as payload.
    expect(h.logged.filter((l) => l.event === 'ai_event_triggered').map((l) => l.props)).toEqual(h.saved);
  });

  it('builds the whole record: duration in whole seconds, means over the passes, nulls without samples', async () => {
    const h = harness();
    h.t.now = T0 + 900;
    h.agg.processResults(
      {
        results: [box('laptop', 0.6), box('book', 0.4)],
        metrics: passMetrics(['laptop', 'book'], {
          invokeLatencyMs: 310,
          invokeSpawnMs: null,
          analyzerInferenceMs: null,
          analyzerTotalMs: 200,
          fps: 0,
          averageConfidence: 0.5
        })
      },
      IDS
    );
    h.t.now = T0 + 2500;
    h.agg.processResults(
      {
        results: [box('cell phone', 0.9), box('laptop', 0.7)],
        metrics: passMetrics(['cell phone', 'laptop'], {
          invokeLatencyMs: 290,
          invokeSpawnMs: null,
          analyzerInferenceMs: null,
          analyzerTotalMs: null,
          fps: 0.4,
          averageConfidence: 0.8
        })
      },
      IDS
    );
    h.t.now = T0 + 3100;
    h.agg.processResults({ results: [box(P, 0.9)], metrics: passMetrics([P]) }, IDS);
    h.agg.pushChunkUrl('1/10/us-east-1:ident/sessions/u/webcam/chunks/15000.webm');
    await h.agg.settled();
    const edf = h.saved.find((r) => r.tipoEvento === EDF)!;
    expect(edf).toEqual({
      cognitoSub: 'sub-1',
      idAplicacion: '10',
      idAplicanteExamen: '9001',
      idExamen: '301',
      idInstitucion: '1',
      detalles: { laptop: 1, person: 0, remote: 0, tv: 0, cellPhone: 1 },
      duracion: 3,
      tipoEvento: 'ELECTRONIC_DEVICE_FOUND',
      frameKey: '1/10/us-east-1:ident/webcam_event_frames/ELECTRONIC_DEVICE_FOUND/00000000-0000-4000-8000-000000000001.png',
      chunkKeys: '["1/10/us-east-1:ident/sessions/u/webcam/chunks/15000.webm"]',
      latenciaInvokeMsec: 300,
      latenciaSpawnMsec: null,
      latenciaInferenciaMsec: null,
      latenciaTotalMsec: 200,
      fpsPromedio: 0.2,
      confianzaPromedio: 0.65,
      numDetecciones: 4,
      deteccionesPorClase: '{"laptop":2,"book":1,"cell phone":1}'
    });
    expect(Object.keys(edf)).toEqual([
      'cognitoSub', 'idAplicacion', 'idAplicanteExamen', 'idExamen', 'idInstitucion', 'detalles', 'duracion',
      'tipoEvento', 'frameKey', 'chunkKeys', 'latenciaInvokeMsec', 'latenciaSpawnMsec', 'latenciaInferenciaMsec',
      'latenciaTotalMsec', 'fpsPromedio', 'confianzaPromedio', 'numDetecciones', 'deteccionesPorClase'
    ]);
    // NO_PEOPLE_FOUND opened in the same pass and closed with it.
    expect(h.saved.find((r) => r.tipoEvento === NPF)!.duracion).toBe(3);
    await h.agg.settled();
    expect(h.stored.map((s) => s.key).sort()).toEqual(h.saved.map((r) => r.frameKey).sort());
  });
});

describe('AiEventAggregator snapshots', () => {
  const openClose = (h: ReturnType<typeof harness>) => run(h, [{ pass: [] }, { pass: [P] }, { flush: true }]);

  it.each<{ name: string; opts: HarnessOptions; stored: string[]; key: RegExp; errors?: number; renewals?: number }>([
    {
      name: 'the opening capture is stored at the close under the record key',
      opts: {},
      stored: ['frame-1'],
      key: /^1\/10\/us-east-1:ident\/webcam_event_frames\/NO_PEOPLE_FOUND\/[0-9a-f-]{36}\.png$/
    },
    {
      name: 'an opening capture without image is replaced by a fresh capture at the close',
      opts: { captures: [null] },
      stored: ['frame-2'],
      key: /NO_PEOPLE_FOUND/
    },
    {
      name: 'no image at all: nothing stored, the record names no snapshot',
      opts: { captures: [null, null] },
      stored: [],
      key: /^$/
    },
    {
      name: 'no identity id at upload time yet: tried again until there is one',
      opts: { identityLater: ['', '', 'us-east-1:ident'] },
      stored: ['frame-1'],
      key: /NO_PEOPLE_FOUND/,
      errors: 2
    },
    {
      name: 'closed before any identity id is known: stored under the identity id of the attempt that stores it',
      opts: { identityNow: '' },
      stored: ['frame-1'],
      key: /^1\/10\/us-east-1:ident\/webcam_event_frames\/NO_PEOPLE_FOUND\//
    },
    {
      name: 'a store that fails twice: each failure reported, then stored',
      opts: { putFailures: [new Error('connect ECONNREFUSED'), s3Error(503, 'SlowDown')] },
      stored: ['frame-1'],
      key: /NO_PEOPLE_FOUND/,
      errors: 2
    },
    {
      name: 'refused credentials: renewed, then stored',
      opts: { putFailures: [s3Error(403, 'AccessDenied'), s3Error(403, 'AccessDenied')] },
      stored: ['frame-1'],
      key: /NO_PEOPLE_FOUND/,
      errors: 2,
      renewals: 2
    },
    {
      name: 'a request the store calls malformed: reported once, given up, and the record names no snapshot',
      opts: { putFailures: [s3Error(400, 'InvalidArgument')] },
      stored: [],
      key: /^$/,
      errors: 1
    },
    {
      name: 'the identity pool refuses an expired ID token (400): the session is renewed, then stored',
      opts: { identityFailures: [s3Error(400, 'NotAuthorizedException')] },
      stored: ['frame-1'],
      key: /NO_PEOPLE_FOUND/,
      errors: 1,
      renewals: 1
    },
    {
      name: 'the identity pool throttles (400): backed off without a renewal, then stored',
      opts: { identityFailures: [s3Error(400, 'TooManyRequestsException')] },
      stored: ['frame-1'],
      key: /NO_PEOPLE_FOUND/,
      errors: 1
    },
    {
      name: 'the credential fetch inside the store call is refused (400): renewed, then stored',
      opts: { putFailures: [credentialsFailure(s3Error(400, 'ResourceNotFoundException'))] },
      stored: ['frame-1'],
      key: /NO_PEOPLE_FOUND/,
      errors: 1,
      renewals: 1
    }
  ])('$name', async ({ opts, stored, key, errors, renewals }) => {
    const h = harness(opts);
    openClose(h);
    await h.agg.settled();
    expect(h.saved).toHaveLength(1);
    expect(h.saved[0].frameKey).toMatch(key);
    expect(h.stored.map((s) => s.body)).toEqual(stored);
    for (const s of h.stored) expect(s.key).toBe(h.saved[0].frameKey);
    const uploadErrors = h.logged.filter((l) => l.event === 'event_frame_upload_error');
    expect(uploadErrors).toHaveLength(errors ?? 0);
    for (const e of uploadErrors) expect(e.props).toMatchObject({ errorName: expect.any(String), errorMessage: expect.any(String) });
    expect(h.renewals.count).toBe(renewals ?? 0);
  });

  it('a failed SaveEventoIA is only written to the console; the analytics event has gone out', async () => {
    const h = harness();
    const agg = new AiEventAggregator({
      ...(h.agg as unknown as { deps: ConstructorParameters<typeof AiEventAggregator>[0] }).deps,
      logAI: async () => {
        throw new Error('Unauthorized');
      }
    });
    const errors: unknown[][] = [];
    const original = console.error;
    console.error = (...args: unknown[]) => errors.push(args);
    try {
      agg.processResults({ results: [], metrics: passMetrics([]) }, IDS);
      agg.processResults({ results: [box(P)], metrics: passMetrics([P]) }, IDS);
      agg.flushChunkUrl();
      await agg.settled();
      await new Promise((r) => setTimeout(r, 0));
    } finally {
      console.error = original;
    }
    expect(errors.some((e) => e[0] === 'SaveEventoIA= Error logging AI event')).toBe(true);
    expect(h.logged.filter((l) => l.event === 'ai_event_triggered')).toHaveLength(1);
  });
});

describe('countClasses', () => {
  it('counts exact labels only, whatever the score', () => {
    expect(countClasses(['person', 'Person', 'cell phone', 'cellphone', 'tv', 'tv', 'remote', 'laptop', 'mouse'])).toEqual({
      tv: 2,
      laptop: 1,
      remote: 1,
      'cell phone': 1,
      person: 1
    });
  });
});

describe('AiEventAggregator and the camera chunks taken and stored', () => {
  const taken = (h: ReturnType<typeof harness>, id: string) => h.agg.onChunkProgress({ kind: 'taken', id });
  const stored = (h: ReturnType<typeof harness>, id: string) => h.agg.onChunkProgress({ kind: 'stored', id, key: `key-${id}` });
  const pass = (h: ReturnType<typeof harness>, labels: string[]) =>
    h.agg.processResults({ results: labels.map((l) => box(l)), metrics: passMetrics(labels) }, IDS);

  it('an event is saved once every chunk it spans is stored, with all their keys, whatever the store order', async () => {
    const h = harness();
    pass(h, [P]);
    pass(h, []); // the person leaves
    taken(h, 'c0');
    pass(h, [P]); // and returns: the event closes
    taken(h, 'c1'); // the chunk after the close
    taken(h, 'c2');
    let flushed = false;
    void h.agg.flushChunkUrl().then(() => (flushed = true));
    stored(h, 'c1');
    stored(h, 'c2');
    await new Promise((r) => setTimeout(r, 0));
    expect(h.saved).toEqual([]);
    expect(flushed).toBe(false);
    stored(h, 'c0');
    await new Promise((r) => setTimeout(r, 50));
    expect(h.saved.map((r) => r.chunkKeys)).toEqual(['["key-c0","key-c1"]']);
    expect(flushed).toBe(true);
  });

  it('an event opened and closed within the last chunk is saved with that chunk, once it is stored', async () => {
    const h = harness();
    taken(h, 'c0');
    stored(h, 'c0');
    pass(h, [P, 'cell phone']);
    pass(h, [P]);
    taken(h, 'c1'); // the last chunk, cut by the stop
    let flushed = false;
    void h.agg.flushChunkUrl().then(() => (flushed = true));
    await new Promise((r) => setTimeout(r, 0));
    expect(flushed).toBe(false);
    stored(h, 'c1');
    await new Promise((r) => setTimeout(r, 50));
    expect(h.saved.map((r) => [r.tipoEvento, r.chunkKeys])).toEqual([[EDF, '["key-c1"]']]);
    expect(flushed).toBe(true);
  });

  it('a chunk that will never be stored does not hold the event back; its key is left out', async () => {
    const h = harness();
    pass(h, []);
    taken(h, 'c0');
    taken(h, 'c1');
    pass(h, [P]);
    taken(h, 'c2');
    stored(h, 'c0');
    h.agg.onChunkProgress({ kind: 'lost', id: 'c1' });
    stored(h, 'c2');
    await h.agg.flushChunkUrl();
    expect(h.saved.map((r) => r.chunkKeys)).toEqual(['["key-c0","key-c2"]']);
  });

  // Four seconds of real waits: the limit leaves room for a loaded machine.
  it('a snapshot store that never answers: each attempt ends at its time limit, and the finish waits until it is stored', async () => {
    const h = harness();
    let answers = false;
    const signals: AbortSignal[] = [];
    (h.agg as unknown as { deps: { putObject: unknown } }).deps.putObject = (key: string, body: Uint8Array, signal?: AbortSignal) => {
      signals.push(signal!);
      if (answers) {
        h.stored.push({ key, body: new TextDecoder().decode(body) });
        return Promise.resolve({});
      }
      return new Promise((_, reject) => signal?.addEventListener('abort', () => reject(new Error('aborted'))));
    };
    pass(h, []);
    pass(h, [P]);
    let flushed = false;
    void h.agg.flushChunkUrl().then(() => (flushed = true));
    await new Promise((r) => setTimeout(r, 2500));
    expect(flushed).toBe(false);
    expect(signals.length).toBeGreaterThanOrEqual(2);
    expect(signals.slice(0, -1).every((s) => s.aborted)).toBe(true);
    answers = true;
    await new Promise((r) => setTimeout(r, 1500));
    expect(flushed).toBe(true);
    expect(h.stored.map((s) => s.body)).toEqual(['frame-1']);
  }, 60000);
});
