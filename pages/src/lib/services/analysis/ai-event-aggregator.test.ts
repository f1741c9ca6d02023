import { describe, expect, it } from 'vitest';
import { AiEventAggregator, AiEventType, countClasses, type EventoIA } from './ai-event-aggregator';
import type { DetectionBox, ExamIds, PassMetrics } from './types';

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

function harness(opts: { captures?: (Blob | null)[]; identityNow?: string; identityLater?: string; putFails?: boolean } = {}) {
  const t = { now: T0 };
  const saved: EventoIA[] = [];
  const logged: { event: string; props: Record<string, unknown> }[] = [];
  const stored: { key: string; body: string }[] = [];
  const captures = [...(opts.captures ?? [])];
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
    refreshAndGetIdentityId: async () => opts.identityLater ?? 'us-east-1:ident',
    logAI: async (input) => {
      saved.push(input);
      return true;
    },
    putObject: async (key, body) => {
      if (opts.putFails) throw Object.assign(new Error('Access Denied'), { name: 'AccessDenied' });
      stored.push({ key, body: new TextDecoder().decode(body) });
      return { ETag: '"x"' };
    },
    log: (event, props) => logged.push({ event, props }),
    uuid: () => `00000000-0000-4000-8000-${String(++uuid).padStart(12, '0')}`
  });
  return { t, agg, saved, logged, stored, captures: () => captureCount };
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
  ])('$name', ({ steps, open, saved }) => {
    const h = harness();
    run(h, steps);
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

  it.each<{ name: string; opts: Parameters<typeof harness>[0]; stored: string[]; key: RegExp; errors?: number }>([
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
      name: 'no image at all: nothing stored, the record still names its key',
      opts: { captures: [null, null] },
      stored: [],
      key: /NO_PEOPLE_FOUND/
    },
    {
      name: 'no identity id at upload time: nothing stored',
      opts: { identityLater: '' },
      stored: [],
      key: /NO_PEOPLE_FOUND/
    },
    {
      name: 'a key built before any identity id is known has an empty third segment',
      opts: { identityNow: '' },
      stored: ['frame-1'],
      key: /^1\/10\/\/webcam_event_frames\/NO_PEOPLE_FOUND\//
    },
    {
      name: 'a failed store sends event_frame_upload_error once, with no retry',
      opts: { putFails: true },
      stored: [],
      key: /NO_PEOPLE_FOUND/,
      errors: 1
    }
  ])('$name', async ({ opts, stored, key, errors }) => {
    const h = harness(opts);
    openClose(h);
    await h.agg.settled();
    expect(h.saved).toHaveLength(1);
    expect(h.saved[0].frameKey).toMatch(key);
    expect(h.stored.map((s) => s.body)).toEqual(stored);
    for (const s of h.stored) expect(s.key).toBe(h.saved[0].frameKey);
    const uploadErrors = h.logged.filter((l) => l.event === 'event_frame_upload_error');
    expect(uploadErrors.map((l) => l.props)).toEqual(
      errors ? [{ errorName: 'AccessDenied', errorMessage: 'Access Denied' }] : []
    );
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
