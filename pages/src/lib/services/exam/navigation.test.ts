import { ServerError } from '@apollo/client/errors';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RequestTimeoutError } from '$lib/services/net/timed-fetch';
import { retryDelayMs, saveStateOf } from './answer-delivery.svelte';
import { ExamNavigationState, answerFromDetail } from './navigation.svelte';
import type { ExamDataPort, ExamTelemetryPort } from './ports';
import type {
  ExamAnswer,
  ExamStructure,
  PreguntaRecord,
  ReactivoRecord,
  RespuestaAplicante,
  SavedAnswerRecord
} from './types';

/** A small in-memory back end: it keeps one state and one answer per question, as the real one does. */
class FakeBackEnd implements ExamDataPort {
  saves: RespuestaAplicante[] = [];
  states = new Map<string, number>();
  details = new Map<string, string>();
  failSave = false;
  /** While set, each save waits at the back end until `releaseNewest` lets it through. */
  holdSaves = false;
  held: (() => void)[] = [];
  constructor(private readonly layout: { id: string; questions: string[] }[], private readonly navegacion: ExamStructure['navegacion'] = null) {}

  async getPreguntasExamen(): Promise<ExamStructure> {
    return {
      navegacion: this.navegacion,
      secciones: this.layout.map((s) => ({
        id: s.id,
        nombre: `Sección ${s.id}`,
        reactivos: s.questions.map((q) => ({ idReactivo: q, idEstado: this.states.get(q) ?? 1 }))
      }))
    };
  }
  async getRespuestasCompletadas(): Promise<SavedAnswerRecord[]> {
    return [...this.details].map(([idPregunta, detalle]) => ({ idPregunta, detalle }));
  }
  async getReactivoById(): Promise<ReactivoRecord | null> { return null; }
  async getPreguntaById(): Promise<PreguntaRecord | null> { return null; }
  async saveExamAnswer(input: RespuestaAplicante) {
    this.saves.push(input);
    if (this.holdSaves) await new Promise<void>((resolve) => this.held.push(resolve));
    if (this.failSave) throw new Error('save refused');
    this.states.set(input.idPregunta, Number(input.idEstado));
    this.details.set(input.idPregunta, input.respuesta);
    return true;
  }
}

/** The question's answer as the back end holds it. */
const storedAnswer = (backEnd: FakeBackEnd, id: string) => JSON.parse(backEnd.details.get(id) ?? 'null');

function recorder(): ExamTelemetryPort & { events: [string, unknown][] } {
  const events: [string, unknown][] = [];
  return {
    events,
    trackExamQuestionNavigated: (p) => events.push(['exam_question_navigated', p]),
    trackExamAnswerRecorded: (p) => events.push(['exam_answer_recorded', p])
  };
}

const flush = () => new Promise((r) => setTimeout(r, 0));
const answerOf = (...entries: [string | number, string | number][]): ExamAnswer => ({
  respuestas: entries.map(([a, b]) => ({ idRespuesta: a, idRespuestaSeleccionada: b })),
  acierto: null
});

const live: ExamNavigationState[] = [];

async function loaded(layout = [{ id: 's1', questions: ['a', 'b', 'c'] }, { id: 's2', questions: ['d', 'e', 'f', 'g'] }]) {
  const backEnd = new FakeBackEnd(layout);
  const telemetry = recorder();
  const nav = new ExamNavigationState({ data: backEnd, telemetry });
  live.push(nav);
  nav.setIds({ idAplicanteExamen: '9001', idAplicacion: '10' });
  await nav.loadNavigationConfig();
  nav.moveToQuestion(0, 0, true);
  return { backEnd, telemetry, nav };
}

let errors: ReturnType<typeof vi.spyOn>;
let warnings: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  errors = vi.spyOn(console, 'error').mockImplementation(() => {});
  warnings = vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  for (const nav of live.splice(0)) nav.dispose();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

/**
 * The saves that moves start are not awaited; the page reports their failures
 * through its unhandled-rejection handler. Here they are collected instead.
 */
function collectMoveFailures(nav: ExamNavigationState): unknown[] {
  const failures: unknown[] = [];
  const save = nav.saveAnswers.bind(nav);
  vi.spyOn(nav, 'saveAnswers').mockImplementation((id: string) => {
    const pending = save(id);
    pending.catch((error) => failures.push(error));
    return pending;
  });
  return failures;
}

describe('before the first load', () => {
  it('has no sections, hidden buttons and is on its "last" question', () => {
    const nav = new ExamNavigationState({ data: new FakeBackEnd([]), telemetry: recorder() });
    expect([nav.sections, nav.currentQuestionIndex, nav.currentSectionIndex]).toEqual([[], -1, -1]);
    expect([nav.showPreviousButton, nav.showNextButton, nav.useNavigationMap]).toEqual([false, false, false]);
    expect([nav.isFirstQuestion, nav.isLastQuestion]).toEqual([false, true]);
    expect(nav.answer).toEqual({ respuestas: [], acierto: null });
  });
});

describe('loading', () => {
  it.each([
    ['no navegacion', null, [true, true, true]],
    ['all flags', { showBackButton: false, showNextButton: true, useNavigationMap: false }, [false, true, false]],
    ['null flags', { showBackButton: null, showNextButton: null }, [true, true, true]]
  ])('sets the buttons from %s', async (_what, navegacion, flags) => {
    const nav = new ExamNavigationState({ data: new FakeBackEnd([{ id: 's', questions: ['a'] }], navegacion), telemetry: recorder() });
    await nav.loadNavigationConfig();
    expect([nav.showPreviousButton, nav.showNextButton, nav.useNavigationMap]).toEqual(flags);
  });

  it('restores saved answers and turns an unreadable one into the empty answer', async () => {
    const backEnd = new FakeBackEnd([{ id: 's', questions: ['a', 'b', 'c'] }]);
    backEnd.details.set('a', JSON.stringify({ respuestas: [{ idRespuesta: 1, idRespuestaSeleccionada: 1 }], acierto: null, extra: 'kept' }));
    backEnd.details.set('b', '{broken');
    const nav = new ExamNavigationState({ data: backEnd, telemetry: recorder() });
    await nav.loadNavigationConfig();
    nav.resetCurrentQuestion('a');
    expect(nav.answer).toEqual({ ...answerOf([1, 1]), extra: 'kept' });
    nav.resetCurrentQuestion('b');
    expect(nav.answer).toEqual({ respuestas: [], acierto: null });
    expect(warnings.mock.calls[0][0]).toBe('Failed to parse answer for question b:');
  });

  it.each([
    ['null', 'null', { respuestas: [], acierto: null }],
    ['a list', '[1]', { respuestas: [], acierto: null }],
    ['an object without entries', '{"acierto":null,"x":1}', { respuestas: [], acierto: null, x: 1 }]
  ])('reads a saved detalle that is %s as an answer without entries', (_what, detalle, expected) => {
    expect(answerFromDetail('q', detalle)).toEqual(expected);
  });

  it('drops a reply that a newer load overtook, even when it arrives last', async () => {
    const replies: ((s: ExamStructure) => void)[] = [];
    const data: ExamDataPort = {
      getPreguntasExamen: () => new Promise((resolve) => replies.push(resolve)),
      getRespuestasCompletadas: async () => [],
      getReactivoById: async () => null,
      getPreguntaById: async () => null,
      saveExamAnswer: async () => true
    };
    const nav = new ExamNavigationState({ data, telemetry: recorder() });
    const first = nav.loadNavigationConfig();
    const second = nav.loadNavigationConfig();
    replies[1]({ secciones: [{ id: 'new', reactivos: [] }] });
    await second;
    replies[0]({ secciones: [{ id: 'old', reactivos: [] }] });
    await first;
    expect(nav.sections.map((s) => s.id)).toEqual(['new']);
  });

  it('keeps the previous state and rejects when a request fails', async () => {
    const { nav, backEnd } = await loaded();
    backEnd.getRespuestasCompletadas = async () => { throw new Error('network down'); };
    await expect(nav.loadNavigationConfig()).rejects.toThrow('network down');
    expect(errors).toHaveBeenCalledWith('Error loading exam navigation config:', expect.any(Error));
    expect(nav.sections).toHaveLength(2);
  });
});

describe('moving', () => {
  it.each([
    // [start section, start question, action, expected section, expected question]
    [0, 2, 'next', 1, 0],
    [0, 0, 'next', 0, 1],
    [1, 0, 'previous', 0, 2],
    [1, 2, 'previous', 1, 1],
    [1, 3, 'next', 1, 3],
    [0, 0, 'previous', 0, 0]
  ])('from %i/%i, %s goes to %i/%i', async (s, q, action, es, eq) => {
    const { nav } = await loaded();
    nav.moveToQuestion(s, q, true);
    if (action === 'next') nav.goToNextQuestion();
    else nav.goToPreviousQuestion();
    expect([nav.currentSectionIndex, nav.currentQuestionIndex]).toEqual([es, eq]);
  });

  it('reports first and last question', async () => {
    const { nav } = await loaded();
    expect([nav.isFirstQuestion, nav.isLastQuestion]).toEqual([true, false]);
    nav.moveToQuestion(1, 3, true);
    expect([nav.isFirstQuestion, nav.isLastQuestion]).toEqual([false, true]);
  });

  it.each([
    [-1, 0, 'Invalid section index:', -1],
    [2, 0, 'Invalid section index:', 2],
    [0, 3, 'Invalid question index:', 3],
    [0, -1, 'Invalid question index:', -1]
  ])('refuses section %i question %i without saving', async (s, q, message, value) => {
    const { nav, backEnd, telemetry } = await loaded();
    const before = telemetry.events.length;
    nav.moveToQuestion(s, q);
    expect(errors).toHaveBeenCalledWith(message, value);
    expect(backEnd.saves).toHaveLength(0);
    expect(telemetry.events).toHaveLength(before);
    expect(nav.currentQuestion?.idReactivo).toBe('a');
  });

  it('does nothing on Next into a section without questions', async () => {
    const { nav } = await loaded([{ id: 's1', questions: ['a'] }, { id: 's2', questions: [] }]);
    nav.goToNextQuestion();
    expect(errors).toHaveBeenCalledWith('Invalid question index:', 0);
    expect(nav.currentQuestion?.idReactivo).toBe('a');
  });

  it('saves the answer being left before it moves, and sends the move event', async () => {
    const { nav, backEnd, telemetry } = await loaded();
    nav.answer = answerOf([2, 2]);
    nav.goToNextQuestion();
    expect(backEnd.saves).toEqual([
      { idAplicacion: '10', idAplicanteExamen: '9001', idPregunta: 'a', respuesta: JSON.stringify(answerOf([2, 2])), idEstado: '3' }
    ]);
    expect(nav.answer).toEqual({ respuestas: [], acierto: null });
    expect(telemetry.events.filter(([e]) => e === 'exam_question_navigated').map(([, p]) => p)).toEqual([
      { sectionIndex: 0, questionIndex: 0, sectionId: 's1', questionId: 'a' },
      { sectionIndex: 0, questionIndex: 1, sectionId: 's1', questionId: 'b' }
    ]);
  });

  it('saves a question that was only looked at as seen, and the map reads the new state after the reload', async () => {
    const { nav, backEnd } = await loaded();
    nav.goToNextQuestion();
    expect(backEnd.saves[0]).toMatchObject({ idPregunta: 'a', respuesta: '{"respuestas":[],"acierto":null}', idEstado: '2' });
    await flush();
    expect(nav.sections[0].reactivos![0].idEstado).toBe(2);
  });

  it('skip-save moves without a request', async () => {
    const { nav, backEnd } = await loaded();
    nav.moveToQuestion(1, 2, true);
    expect(backEnd.saves).toHaveLength(0);
  });

  it('brings back the answer saved under a question when the applicant returns', async () => {
    const { nav } = await loaded();
    nav.answer = answerOf(['a', 'texto']);
    nav.goToNextQuestion();
    nav.goToPreviousQuestion();
    expect(nav.answer).toEqual(answerOf(['a', 'texto']));
  });
});

describe('saving', () => {
  it.each([
    ['no entries', answerOf(), '2'],
    ['one entry', answerOf([1, 1]), '3'],
    ['two entries', answerOf([1, 1], [2, 2]), '3']
  ])('sends the state for %s', (_what, answer, state) => {
    expect(saveStateOf(answer)).toBe(state);
  });

  it('sends the record, reports it and reloads the structure', async () => {
    const { nav, backEnd, telemetry } = await loaded();
    nav.answer = { ...answerOf(['a', ' x ']), other: 1 } as ExamAnswer;
    await nav.persistCurrentAnswer();
    expect(backEnd.saves[0]).toEqual({
      idAplicacion: '10', idAplicanteExamen: '9001', idPregunta: 'a',
      respuesta: '{"respuestas":[{"idRespuesta":"a","idRespuestaSeleccionada":" x "}],"acierto":null,"other":1}',
      idEstado: '3'
    });
    expect(telemetry.events.at(-1)).toEqual(['exam_answer_recorded', { questionId: 'a', answerLength: 1, isAnswered: true }]);
    await flush();
    expect(nav.sections[0].reactivos![0].idEstado).toBe(3);
    // The reload leaves the question and the answer being edited alone.
    expect(nav.currentQuestion?.idReactivo).toBe('a');
    expect(nav.answer.respuestas).toHaveLength(1);
  });

  it.each([
    ['', '10', '9001', 'No question ID provided for saving answers.'],
    ['a', '', '9001', 'Application ID or Exam ID is missing.'],
    ['a', '10', '', 'Application ID or Exam ID is missing.']
  ])('sends nothing for id %j with ids %j/%j', async (id, idAplicacion, idAplicanteExamen, message) => {
    const { nav, backEnd } = await loaded();
    nav.setIds({ idAplicacion, idAplicanteExamen });
    await nav.saveAnswers(id);
    expect(errors).toHaveBeenCalledWith(message);
    expect(backEnd.saves).toHaveLength(0);
  });

  it('rejects a failed save without an event or a reload, and sends the answer again next time', async () => {
    const { nav, backEnd, telemetry } = await loaded();
    const loads = vi.spyOn(backEnd, 'getPreguntasExamen');
    backEnd.failSave = true;
    nav.answer = answerOf([1, 1]);
    await expect(nav.persistCurrentAnswer()).rejects.toThrow('save refused');
    expect(telemetry.events.some(([e]) => e === 'exam_answer_recorded')).toBe(false);
    expect(loads).not.toHaveBeenCalled();
    backEnd.failSave = false;
    nav.moveToQuestion(0, 1, true);
    nav.moveToQuestion(0, 0, true);
    expect(nav.answer).toEqual(answerOf([1, 1]));
  });

  it('does nothing without a current question', async () => {
    const backEnd = new FakeBackEnd([{ id: 's', questions: ['a'] }]);
    const nav = new ExamNavigationState({ data: backEnd, telemetry: recorder() });
    nav.setIds({ idAplicanteExamen: '9001', idAplicacion: '10' });
    await nav.persistCurrentAnswer();
    expect(backEnd.saves).toHaveLength(0);
    expect(errors).not.toHaveBeenCalled();
  });
});

describe('fetchQuestion', () => {
  it.each([
    ['a usable description', { id: 'q', detalle: '{"tipo":"open_answer","cuerpo":"B"}' }, 'open_answer', 0],
    ['no description', { id: 'q', detalle: null }, 'multiple_choice', 1],
    ['an unusable description', { id: 'q', detalle: 'not json' }, 'multiple_choice', 1],
    ['no record', null, 'multiple_choice', 1]
  ])('with %s asks the older record when needed', async (_what, reactivo, type, olderCalls) => {
    const backEnd = new FakeBackEnd([]);
    backEnd.getReactivoById = async () => reactivo;
    const older = vi.fn(async () => ({ id: 'q', cuerpo: 'old', respuestas: [{ id: '1', cuerpo: '' }] }));
    backEnd.getPreguntaById = older;
    const nav = new ExamNavigationState({ data: backEnd, telemetry: recorder() });
    const question = await nav.fetchQuestion('q');
    expect(question.type).toBe(type);
    expect(older).toHaveBeenCalledTimes(olderCalls);
  });

  it('fails when neither record gives a question', async () => {
    const nav = new ExamNavigationState({ data: new FakeBackEnd([]), telemetry: recorder() });
    await expect(nav.fetchQuestion('q')).rejects.toThrow('No question record for q');
  });
});

describe('answers under a failing or slow back end', () => {
  it('keeps an answer whose save failed through the reload of a later save, and stores it once the back end is back', async () => {
    vi.useFakeTimers();
    const { nav, backEnd } = await loaded();
    const failures = collectMoveFailures(nav);
    // Option 2 of the first question while every save is refused; the applicant moves on.
    backEnd.failSave = true;
    nav.answer = answerOf([2, 2]);
    await expect(nav.persistCurrentAnswer()).rejects.toThrow('save refused');
    nav.goToNextQuestion();
    await vi.advanceTimersByTimeAsync(0);
    expect(failures.length).toBeGreaterThan(0);
    // The fault clears; the next answer's save succeeds and reloads the saved answers.
    backEnd.failSave = false;
    nav.answer = answerOf([5, 5]);
    await nav.persistCurrentAnswer();
    await vi.advanceTimersByTimeAsync(0);
    // Back on the first question its answer is still there.
    nav.goToPreviousQuestion();
    expect(nav.answer).toEqual(answerOf([2, 2]));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(storedAnswer(backEnd, 'a')).toEqual(answerOf([2, 2]));
    expect(storedAnswer(backEnd, 'b')).toEqual(answerOf([5, 5]));
    // Every request for the first question carried its option; none was empty.
    expect(backEnd.saves.filter((s) => s.idPregunta === 'a').map((s) => [s.idEstado, JSON.parse(s.respuesta)])).toEqual(
      backEnd.saves.filter((s) => s.idPregunta === 'a').map(() => ['3', answerOf([2, 2])])
    );
    expect([nav.pendingSaveCount, nav.failedSaveCount]).toEqual([0, 0]);
  });

  it('keeps an answer whose save has not landed when a reload started before it replies', async () => {
    const { nav, backEnd } = await loaded();
    backEnd.holdSaves = true;
    nav.answer = answerOf([2, 2]);
    const saving = nav.persistCurrentAnswer();
    await nav.loadNavigationConfig();
    nav.moveToQuestion(0, 1, true);
    nav.moveToQuestion(0, 0, true);
    expect(nav.answer).toEqual(answerOf([2, 2]));
    backEnd.held.pop()!();
    await saving;
    await flush();
    nav.moveToQuestion(0, 1, true);
    nav.moveToQuestion(0, 0, true);
    expect(nav.answer).toEqual(answerOf([2, 2]));
  });

  it('sends the saves of one question one after the other, so an older answer never lands last', async () => {
    const { nav, backEnd } = await loaded();
    backEnd.holdSaves = true;
    const saves: Promise<void>[] = [];
    for (const option of [1, 2, 3]) {
      nav.answer = answerOf([option, option]);
      saves.push(nav.persistCurrentAnswer());
    }
    // Another question's save is not held up by them.
    nav.moveToQuestion(0, 1, true);
    nav.answer = answerOf([9, 9]);
    saves.push(nav.persistCurrentAnswer());
    expect(backEnd.held).toHaveLength(2);
    // The back end answers the newest request first, whenever it has several.
    while (backEnd.held.length > 0) {
      backEnd.held.pop()!();
      await flush();
    }
    await Promise.all(saves);
    expect(storedAnswer(backEnd, 'a')).toEqual(answerOf([3, 3]));
    expect(storedAnswer(backEnd, 'b')).toEqual(answerOf([9, 9]));
    // The answer given in between was overtaken before it was sent.
    expect(backEnd.saves.filter((s) => s.idPregunta === 'a').map((s) => JSON.parse(s.respuesta))).toEqual([
      answerOf([1, 1]),
      answerOf([3, 3])
    ]);
  });

  it.each([
    // failures so far, delay before the next attempt
    [1, 2_000],
    [2, 4_000],
    [3, 8_000],
    [4, 16_000],
    [5, 30_000],
    [50, 30_000]
  ])('after %i failed attempts waits %i ms', (failures, delay) => {
    expect(retryDelayMs(failures)).toBe(delay);
  });

  it('retries a failed save, spaced, as long as the page lives, and shows how many answers wait', async () => {
    vi.useFakeTimers();
    const { nav, backEnd } = await loaded();
    const sentAt: number[] = [];
    const send = backEnd.saveExamAnswer.bind(backEnd);
    backEnd.saveExamAnswer = (input) => {
      sentAt.push(Date.now());
      return send(input);
    };
    backEnd.failSave = true;
    nav.answer = answerOf([2, 2]);
    await expect(nav.persistCurrentAnswer()).rejects.toThrow('save refused');
    expect([nav.pendingSaveCount, nav.failedSaveCount]).toEqual([1, 1]);
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    const gaps = sentAt.slice(1).map((t, i) => t - sentAt[i]);
    expect(gaps.slice(0, 6)).toEqual([2_000, 4_000, 8_000, 16_000, 30_000, 30_000]);
    expect(gaps.every((gap) => gap <= 30_000)).toBe(true);
    expect(sentAt.length).toBeGreaterThan(20);

    backEnd.failSave = false;
    await vi.advanceTimersByTimeAsync(30_000);
    expect(storedAnswer(backEnd, 'a')).toEqual(answerOf([2, 2]));
    expect([nav.pendingSaveCount, nav.failedSaveCount]).toEqual([0, 0]);

    // Once the page is gone nothing is sent any more.
    backEnd.failSave = true;
    nav.answer = answerOf([3, 3]);
    await expect(nav.persistCurrentAnswer()).rejects.toThrow('save refused');
    nav.dispose();
    const sent = backEnd.saves.length;
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(backEnd.saves).toHaveLength(sent);
  });

  it.each([
    // back end down for, bound, questions still pending
    ['recovers within the bound', 3_000, 10_000, []],
    ['stays down', Infinity, 10_000, ['a', 'b']]
  ])('settling the answers before the end: the back end %s', async (_what, downFor, bound, pending) => {
    vi.useFakeTimers();
    const { nav, backEnd } = await loaded();
    collectMoveFailures(nav);
    backEnd.failSave = true;
    nav.answer = answerOf([2, 2]);
    nav.goToNextQuestion();
    // A typed answer not yet saved is part of the settling.
    nav.answer = answerOf(['b', 'texto']);
    await vi.advanceTimersByTimeAsync(0);
    let result: { pending: string[] } | undefined;
    void nav.settleAnswers(bound).then((r) => (result = r));
    if (Number.isFinite(downFor)) {
      await vi.advanceTimersByTimeAsync(downFor);
      backEnd.failSave = false;
    }
    // A refused save's outcome is unknown: the end also waits until it can no longer land (40 s after it failed).
    await vi.advanceTimersByTimeAsync(bound + 80_000);
    expect(result).toEqual({ pending });
    if (pending.length === 0) {
      expect(storedAnswer(backEnd, 'a')).toEqual(answerOf([2, 2]));
      expect(storedAnswer(backEnd, 'b')).toEqual(answerOf(['b', 'texto']));
    }
    expect(nav.pendingSaveCount).toBe(pending.length);
  });

  it('settles at once when nothing is waiting', async () => {
    const { nav, backEnd } = await loaded();
    nav.answer = answerOf([1, 1]);
    await expect(nav.settleAnswers(10_000)).resolves.toEqual({ pending: [] });
    expect(storedAnswer(backEnd, 'a')).toEqual(answerOf([1, 1]));
  });
});

describe('reading back what the back end holds', () => {
  /** How the link treats a save: what reaches the back end, when, and what the page hears. */
  type Link = 'fast' | 'answered after 15 s' | 'reply lost' | 'applied, answered 500' | 'refused';
  function overLink(backEnd: FakeBackEnd, link: () => Link) {
    const apply = (input: RespuestaAplicante) => {
      backEnd.states.set(input.idPregunta, Number(input.idEstado));
      backEnd.details.set(input.idPregunta, input.respuesta);
    };
    backEnd.saveExamAnswer = async (input) => {
      backEnd.saves.push(input);
      switch (link()) {
        case 'fast':
          apply(input);
          return true;
        case 'answered after 15 s':
          await new Promise((r) => setTimeout(r, 15_000));
          apply(input);
          return true;
        case 'reply lost':
          apply(input);
          await new Promise((r) => setTimeout(r, 20_000));
          throw new RequestTimeoutError('GraphQL', 20_000);
        case 'applied, answered 500':
          apply(input);
          throw new ServerError('Response not successful', { response: new Response('', { status: 500 }), bodyText: '' });
        case 'refused':
          throw new ServerError('Response not successful', { response: new Response('', { status: 503 }), bodyText: '' });
      }
    };
  }

  it.each<[Link, string[]]>([
    ['fast', []],
    ['answered after 15 s', []],
    ['reply lost', []],
    ['applied, answered 500', []],
    ['refused', ['a', 'b']]
  ])('the end settles over a link where every save is %s: still waiting for %j', async (link, pending) => {
    vi.useFakeTimers();
    const { nav, backEnd } = await loaded();
    collectMoveFailures(nav);
    overLink(backEnd, () => link);
    nav.answer = answerOf([2, 2]);
    nav.goToNextQuestion();
    nav.answer = answerOf(['b', 'texto']);
    const counts: number[] = [];
    let result: { pending: string[] } | undefined;
    // With the default bound: as long as a save may take (20 s).
    void nav.settleAnswers(undefined, (n) => counts.push(n)).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(80_000);
    expect(result).toEqual({ pending });
    // It said how many answers it waited for, down to what is left.
    expect(counts[0]).toBe(2);
    expect(counts.at(-1)).toBe(pending.length);
    if (pending.length === 0) {
      expect(storedAnswer(backEnd, 'a')).toEqual(answerOf([2, 2]));
      expect(storedAnswer(backEnd, 'b')).toEqual(answerOf(['b', 'texto']));
    }
  });

  it('a save under way when the end stops starting rounds still gets its time limit, and then the read-back', async () => {
    vi.useFakeTimers();
    const { nav, backEnd } = await loaded();
    overLink(backEnd, () => 'reply lost');
    nav.answer = answerOf([2, 2]);
    void nav.persistCurrentAnswer().catch(() => {});
    await vi.advanceTimersByTimeAsync(10_000);
    // "Terminar" 10 s into that save: its newer request of the same question waits for it, and ends after the bound.
    nav.answer = answerOf([3, 3]);
    let result: { pending: string[] } | undefined;
    void nav.settleAnswers().then((r) => (result = r));
    // Its reply is lost too: the end then waits until it can no longer land (40 s), and reads back.
    await vi.advanceTimersByTimeAsync(90_000);
    expect(result).toEqual({ pending: [] });
    expect(storedAnswer(backEnd, 'a')).toEqual(answerOf([3, 3]));
  });

  it('an older answer landing after a confirmed newer one is written over at the end, before the end state', async () => {
    const { nav, backEnd } = await loaded();
    nav.answer = answerOf([3, 3]);
    await nav.persistCurrentAnswer();
    nav.answer = answerOf([4, 4]);
    await nav.persistCurrentAnswer();
    nav.moveToQuestion(0, 1, true);
    // A copy of the first save, which a link held, lands now.
    backEnd.details.set('a', JSON.stringify(answerOf([3, 3])));
    await expect(nav.settleAnswers(40_000)).resolves.toEqual({ pending: [] });
    expect(storedAnswer(backEnd, 'a')).toEqual(answerOf([4, 4]));
  });

  it.each([
    // the copy of the first save lands this long after the newer answer was confirmed
    [5_000],
    [25_000],
    [55_000]
  ])('a copy of a confirmed save landing %i ms after a newer one: the newer is back within 3 minutes, unasked', async (lateMs) => {
    vi.useFakeTimers();
    const { nav, backEnd } = await loaded();
    const reads = vi.spyOn(backEnd, 'getRespuestasCompletadas');
    nav.answer = answerOf([3, 3]);
    await nav.persistCurrentAnswer();
    nav.answer = answerOf([4, 4]);
    await nav.persistCurrentAnswer();
    await vi.advanceTimersByTimeAsync(lateMs);
    backEnd.details.set('a', JSON.stringify(answerOf([3, 3])));
    await vi.advanceTimersByTimeAsync(180_000 - lateMs);
    expect(storedAnswer(backEnd, 'a')).toEqual(answerOf([4, 4]));
    // The page still shows the newer answer, and has nothing left waiting.
    expect(nav.answer).toEqual(answerOf([4, 4]));
    expect(nav.pendingSaveCount).toBe(0);
    // Once a check came a full minute after the last send, the checks stop.
    const afterwards = reads.mock.calls.length;
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(reads.mock.calls.length).toBe(afterwards);
  });

  it('a question only left behind a reload shows the newest answer given, not an older one that landed late', async () => {
    const { nav, backEnd } = await loaded();
    nav.answer = answerOf([4, 4]);
    await nav.persistCurrentAnswer();
    backEnd.details.set('a', JSON.stringify(answerOf([3, 3])));
    await nav.loadNavigationConfig();
    nav.moveToQuestion(0, 1, true);
    nav.moveToQuestion(0, 0, true);
    expect(nav.answer).toEqual(answerOf([4, 4]));
  });
});

describe('"Siguiente" and "Anterior" pressed twice', () => {
  it.each([
    ['next', (nav: ExamNavigationState) => nav.goToNextLoadedQuestion(), 'b', 'c'],
    ['previous', (nav: ExamNavigationState) => nav.goToPreviousLoadedQuestion(), 'e', 'd']
  ])('%s moves one question while the question it led to loads', async (_, press, first, second) => {
    const { nav, backEnd } = await loaded();
    collectMoveFailures(nav);
    if (first === 'e') nav.moveToQuestion(1, 2, true);
    let arrive!: () => void;
    backEnd.getReactivoById = () => new Promise((resolve) => (arrive = () => resolve(null)));
    backEnd.getPreguntaById = async () => ({ id: 'x', cuerpo: 'x', respuestas: [] });
    press(nav);
    // The question panel loads the question that became current.
    const loading = nav.fetchQuestion(nav.currentQuestion!.idReactivo);
    press(nav);
    expect(nav.currentQuestion?.idReactivo).toBe(first);
    arrive();
    await loading;
    press(nav);
    expect(nav.currentQuestion?.idReactivo).toBe(second);
  });
});
