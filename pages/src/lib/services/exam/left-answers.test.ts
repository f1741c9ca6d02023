import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { RequestTimeoutError } from '$lib/services/net/timed-fetch';
import { LeftAnswers } from './left-answers';
import { ExamNavigationState } from './navigation.svelte';
import { claimAttempt, attemptIsOpen, PendingAnswers } from './pending-answers';
import { MemoryStorage } from './test-storage';
import type { ExamAnswer, ExamStructure, RespuestaAplicante, SavedAnswerRecord } from './types';

/** A back end keeping one answer per question; the link can hold the next save and deliver it late. */
class BackEnd {
  saves: RespuestaAplicante[] = [];
  stored = new Map<string, string>();
  /** The next save reaches the back end this late; the page hears a time-out after 20 s. */
  holdNextMs: number | null = null;
  async getPreguntasExamen(): Promise<ExamStructure> {
    return { navegacion: null, secciones: [{ id: 's1', reactivos: ['a', 'b'].map((q) => ({ idReactivo: q, idEstado: 1 })) }] };
  }
  getRespuestasCompletadas = async (): Promise<SavedAnswerRecord[]> =>
    [...this.stored].map(([idPregunta, detalle]) => ({ idPregunta, detalle }));
  async getReactivoById() {
    return null;
  }
  async getPreguntaById() {
    return null;
  }
  saveExamAnswer = async (input: RespuestaAplicante): Promise<unknown> => {
    this.saves.push(input);
    const hold = this.holdNextMs;
    this.holdNextMs = null;
    if (hold !== null) {
      setTimeout(() => this.stored.set(input.idPregunta, input.respuesta), hold);
      await new Promise((r) => setTimeout(r, 20_000));
      throw new RequestTimeoutError('GraphQL', 20_000);
    }
    this.stored.set(input.idPregunta, input.respuesta);
    return true;
  };
}

const telemetry = { trackExamQuestionNavigated: () => {}, trackExamAnswerRecorded: () => {} };
const choice = (id: string): ExamAnswer => ({ respuestas: [{ idRespuesta: id, idRespuestaSeleccionada: id }], acierto: null });
const held = (backEnd: BackEnd, id = 'a') => JSON.parse(backEnd.stored.get(id) ?? 'null')?.respuestas[0]?.idRespuesta ?? null;

let signedIn: string;
let storage: MemoryStorage;
let pending: PendingAnswers;
const pages: ExamNavigationState[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  signedIn = 'A';
  storage = new MemoryStorage();
  pending = new PendingAnswers(() => storage);
});
afterEach(() => {
  for (const nav of pages.splice(0)) nav.dispose();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

function resolver(backEnd: BackEnd) {
  return new LeftAnswers({
    pending,
    readBack: () => backEnd.getRespuestasCompletadas(),
    save: (input) => backEnd.saveExamAnswer(input),
    stillCurrent: (owner) => signedIn === owner,
    attemptIsOpen,
    unknownWaitMs: 40_000
  });
}

async function openPage(backEnd: BackEnd, left: LeftAnswers) {
  const nav = new ExamNavigationState({
    data: backEnd,
    telemetry,
    pending,
    owner: () => signedIn,
    unknownWaitMs: 40_000,
    requestTimeoutMs: 20_000,
    afterLeaving: (owner, attempt) => void left.resolve(owner, attempt)
  });
  pages.push(nav);
  nav.setIds({ idAplicanteExamen: '9001', idAplicacion: '10' });
  await nav.loadNavigationConfig();
  nav.moveToQuestion(0, 0, true);
  return nav;
}

/**
 * The first save of a question is held 35 s and lands after the 20 s time
 * limit; 1.5 s after the time-out the applicant chooses again (stored at once),
 * the end settles at 25 s and the page is left at 28 s: the late save lands
 * after the page is gone.
 */
async function finishBeforeTheLateSave(backEnd: BackEnd, left: LeftAnswers) {
  const nav = await openPage(backEnd, left);
  backEnd.holdNextMs = 35_000;
  nav.answer = choice('1');
  void nav.persistCurrentAnswer().catch(() => {});
  await vi.advanceTimersByTimeAsync(21_500);
  nav.answer = choice('2');
  await nav.persistCurrentAnswer();
  await vi.advanceTimersByTimeAsync(25_000 - 21_500);
  await expect(nav.settleAnswers()).resolves.toEqual({ pending: [] });
  expect(held(backEnd)).toBe('2');
  await vi.advanceTimersByTimeAsync(28_000 - Date.now() + start);
  nav.dispose();
  return nav;
}

let start = 0;
beforeEach(() => {
  start = Date.now();
});

describe('a doubt still open when the page is left', () => {
  it('is resolved in the background by reading back: the newest answer is stored again after the late one lands', async () => {
    const backEnd = new BackEnd();
    await finishBeforeTheLateSave(backEnd, resolver(backEnd));
    await vi.advanceTimersByTimeAsync(35_500 - (Date.now() - start));
    expect(held(backEnd)).toBe('1');
    await vi.advanceTimersByTimeAsync(90_000);
    expect(held(backEnd)).toBe('2');
    expect(storage.length).toBe(0);
    // Once resolved, nothing more goes.
    const sent = backEnd.saves.length;
    await vi.advanceTimersByTimeAsync(10 * 60_000);
    expect(backEnd.saves).toHaveLength(sent);
  });

  it.each<[string, () => (() => void) | void]>([
    ['the applicant signs out', () => void (signedIn = 'B')],
    ['the attempt\'s exam page opens again', () => claimAttempt('9001')]
  ])('is left alone when %s before the doubt ends: kept, nothing sent', async (_what, meanwhile) => {
    const backEnd = new BackEnd();
    await finishBeforeTheLateSave(backEnd, resolver(backEnd));
    const sent = backEnd.saves.length;
    const undo = meanwhile();
    try {
      await vi.advanceTimersByTimeAsync(5 * 60_000);
      expect(backEnd.saves).toHaveLength(sent);
      expect(held(backEnd)).toBe('1');
      expect(pending.list('A')).toHaveLength(1);
    } finally {
      undo?.();
    }
  });

  it('a kept answer the back end already holds is forgotten without a send', async () => {
    const backEnd = new BackEnd();
    backEnd.stored.set('b', JSON.stringify(choice('3')));
    pending.keepNewest({ owner: 'A', idAplicacion: '10', idAplicanteExamen: '9001', idPregunta: 'b', answer: choice('3') });
    await resolver(backEnd).resolve('A', '9001');
    expect(backEnd.saves).toEqual([]);
    expect(storage.length).toBe(0);
  });
});
