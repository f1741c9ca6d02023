import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ExamNavigationState } from './navigation.svelte';
import { PendingAnswers, pendingAnswerInput, type PendingAnswer } from './pending-answers';
import type { ExamAnswer, RespuestaAplicante } from './types';
import { WriteRefusedError } from './save-outcome';
import { LateSaveBackEnd, MemoryStorage } from './test-storage';

/** A back end that keeps the last answer it accepted per question; it can refuse, or hold saves. */
class BackEnd extends LateSaveBackEnd {
  refuse = false;
  /** When set, a save gets no answer until this rejects it (as the request timeout does). */
  stallFor: number | null = null;
  override saveExamAnswer = async (input: RespuestaAplicante): Promise<unknown> => {
    this.saves.push(input);
    if (this.stallFor !== null) {
      const ms = this.stallFor;
      await new Promise((_, reject) => setTimeout(() => reject(new Error('request timed out')), ms));
    }
    // The back end answers and says no (a request that never arrived would leave its outcome unknown).
    if (this.refuse) throw new WriteRefusedError('SaveRespuesta', false);
    this.stored.set(input.idPregunta, input.respuesta);
    return true;
  };
}

const telemetry = { trackExamQuestionNavigated: () => {}, trackExamAnswerRecorded: () => {} };
const choice = (id: string): ExamAnswer => ({ respuestas: [{ idRespuesta: id, idRespuestaSeleccionada: id }], acierto: null });
const flush = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

let storage: MemoryStorage;
let clock: number;
let pending: PendingAnswers;
const pages: ExamNavigationState[] = [];

async function openPage(backEnd: BackEnd) {
  const nav = new ExamNavigationState({ data: backEnd, telemetry, pending, owner: () => 'A' });
  pages.push(nav);
  nav.setIds({ idAplicanteExamen: '9001', idAplicacion: '10' });
  await nav.loadNavigationConfig();
  nav.moveToQuestion(0, 0, true);
  return nav;
}

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
  storage = new MemoryStorage();
  clock = 1_000_000;
  pending = new PendingAnswers(() => storage, () => clock);
});
afterEach(() => {
  for (const nav of pages.splice(0)) nav.dispose();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('an answer the back end has not confirmed survives leaving the page', () => {
  it('refused, the page left, the back end recovers: the next visit sends it, newest first, and forgets it', async () => {
    const backEnd = new BackEnd();
    const first = await openPage(backEnd);
    backEnd.refuse = true;
    first.answer = choice('x');
    await first.persistCurrentAnswer().catch(() => {});
    first.answer = choice('y');
    await first.persistCurrentAnswer().catch(() => {});
    first.dispose();
    expect(pending.list('A', '9001').map((e) => e.answer)).toEqual([choice('y')]);

    backEnd.refuse = false;
    const again = await openPage(backEnd);
    await flush();
    expect(JSON.parse(backEnd.stored.get('a')!)).toEqual(choice('y'));
    expect(again.answer).toEqual(choice('y'));
    expect(pending.list('A')).toEqual([]);
  });

  it('signing in again sends every stored answer; a refused one stays', async () => {
    const entries: PendingAnswer[] = [
      { owner: 'A', idAplicacion: '10', idAplicanteExamen: '9001', idPregunta: 'a', answer: choice('1'), at: 5 },
      { owner: 'A', idAplicacion: '10', idAplicanteExamen: '9002', idPregunta: 'b', answer: choice('2'), at: 7 }
    ];
    for (const e of entries) pending.keep(e);
    const backEnd = new BackEnd();
    await expect(pending.resendStored('A', backEnd.saveExamAnswer)).resolves.toEqual({ left: 0 });
    expect(backEnd.saves).toEqual([pendingAnswerInput(entries[1]), pendingAnswerInput(entries[0])]);

    for (const e of entries) pending.keep(e);
    backEnd.refuse = true;
    await expect(pending.resendStored('A', backEnd.saveExamAnswer)).resolves.toEqual({ left: 2 });
    // An attempt whose page is open is left to it.
    backEnd.refuse = false;
    await expect(pending.resendStored('A', backEnd.saveExamAnswer, { skip: (id) => id === '9002' })).resolves.toEqual({ left: 1 });
  });

  it('a live save of a question waits for the resend of its older answer', async () => {
    pending.keep({ owner: 'A', idAplicacion: '10', idAplicanteExamen: '9001', idPregunta: 'a', answer: choice('old'), at: 1 });
    const backEnd = new BackEnd();
    let release!: () => void;
    const slow = new BackEnd();
    slow.saveExamAnswer = async (input) => {
      backEnd.saves.push(input);
      await new Promise<void>((r) => (release = r));
      backEnd.stored.set(input.idPregunta, input.respuesta);
      return true;
    };
    const resending = pending.resendStored('A', slow.saveExamAnswer);
    const nav = new ExamNavigationState({ data: backEnd, telemetry, pending, owner: () => 'A' });
    pages.push(nav);
    nav.setIds({ idAplicanteExamen: '9001', idAplicacion: '10' });
    const loading = nav.loadNavigationConfig();
    release();
    await resending;
    await loading;
    nav.moveToQuestion(0, 0, true);
    nav.answer = choice('new');
    await nav.persistCurrentAnswer();
    expect(JSON.parse(backEnd.stored.get('a')!)).toEqual(choice('new'));
    expect(pending.list('A')).toEqual([]);
  });
});

describe('never an older answer over a newer one', () => {
  const entry = (at: number, id: string): PendingAnswer => ({
    owner: 'A',
    idAplicacion: '10',
    idAplicanteExamen: '9001',
    idPregunta: 'a',
    answer: choice(id),
    at
  });
  it.each([
    ['an older entry does not replace a newer one', () => (pending.keep(entry(10, 'new')), pending.keep(entry(5, 'old'))), 'new'],
    ['a newer entry replaces an older one', () => (pending.keep(entry(5, 'old')), pending.keep(entry(10, 'new'))), 'new'],
    [
      'the page\'s newest answer wins even with the clock set back',
      () => (pending.keep(entry(10, 'old')), (clock = 3), pending.keepNewest({ ...entry(0, 'new') })),
      'new'
    ],
    ['confirming an older answer keeps the newer one', () => (pending.keep(entry(10, 'new')), pending.confirmed('A', '9001', 'a', 5)), 'new'],
    ['confirming the stored answer forgets it', () => (pending.keep(entry(10, 'new')), pending.confirmed('A', '9001', 'a', 10)), null]
  ])('%s', (_, run, expected) => {
    run();
    const stored = pending.get('A', '9001', 'a');
    expect(stored ? stored.answer.respuestas[0].idRespuesta : null).toBe(expected);
  });

  it('a corrupt or foreign entry is ignored', () => {
    storage.setItem('zelvane.kept-answer.A.9001.a', '{not json');
    storage.setItem('zelvane.kept-answer.A.9001.b', '{"at":1}');
    storage.setItem('other', 'x');
    expect(pending.list('A')).toEqual([]);
  });
});

describe('a save that never answers', () => {
  it('counts as refused once its request times out; the retry carries the newest answer', async () => {
    vi.useFakeTimers();
    const backEnd = new BackEnd();
    const nav = await openPage(backEnd);
    backEnd.stallFor = 20_000;
    nav.answer = choice('x');
    const firstSave = nav.persistCurrentAnswer().catch((e: unknown) => e);
    // The applicant changes the answer while the first save stalls.
    nav.answer = choice('y');
    const secondSave = nav.persistCurrentAnswer();
    expect(backEnd.saves).toHaveLength(1);
    expect(nav.failedSaveCount).toBe(0);

    await vi.advanceTimersByTimeAsync(20_000);
    expect(await firstSave).toBeInstanceOf(Error);
    expect(nav.failedSaveCount).toBe(1);
    expect(nav.pendingSaveCount).toBe(1);

    backEnd.stallFor = null;
    await vi.advanceTimersByTimeAsync(2_000);
    await secondSave;
    expect(backEnd.saves.map((s) => JSON.parse(s.respuesta))).toEqual([choice('x'), choice('y')]);
    expect(JSON.parse(backEnd.stored.get('a')!)).toEqual(choice('y'));
    expect(nav.failedSaveCount).toBe(0);
    // The timed-out request could still arrive: the newest answer is kept, and it does arrive, late.
    expect(pending.list('A')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(10_000);
    backEnd.stored.set('a', JSON.stringify(choice('x')));
    // Once it can no longer arrive, the stored answer is read back and the newest goes once more.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(backEnd.saves.map((s) => JSON.parse(s.respuesta))).toEqual([choice('x'), choice('y'), choice('y')]);
    expect(JSON.parse(backEnd.stored.get('a')!)).toEqual(choice('y'));
    expect(pending.list('A')).toEqual([]);
  });
});

describe('a page sends only in the session of the applicant it opened for', () => {
  it('another applicant signed in meanwhile: nothing is sent, the answer stays kept for its applicant', async () => {
    vi.useFakeTimers();
    let signedIn = 'A';
    const backEnd = new BackEnd();
    const nav = new ExamNavigationState({ data: backEnd, telemetry, pending, owner: () => signedIn });
    pages.push(nav);
    nav.setIds({ idAplicanteExamen: '9001', idAplicacion: '10' });
    await nav.loadNavigationConfig();
    nav.moveToQuestion(0, 0, true);
    backEnd.refuse = true;
    nav.answer = choice('x');
    await nav.persistCurrentAnswer().catch(() => {});
    expect(backEnd.saves).toHaveLength(1);

    signedIn = 'B';
    backEnd.refuse = false;
    await vi.advanceTimersByTimeAsync(120_000);
    expect(backEnd.saves).toHaveLength(1);
    expect(pending.list('A').map((e) => e.answer)).toEqual([choice('x')]);
    expect(pending.list('B')).toEqual([]);
  });
});

describe('a kept answer whose earlier save may still arrive', () => {
  it('goes at sign-in only once that save can no longer arrive (and never waits longer than the bound)', async () => {
    pending.keep({ owner: 'A', idAplicacion: '10', idAplicanteExamen: '9001', idPregunta: 'a', answer: choice('n'), at: 1 });
    pending.markUnsure('A', '9001', 'a', 30_000);
    pending.keep({ owner: 'A', idAplicacion: '10', idAplicanteExamen: '9001', idPregunta: 'b', answer: choice('m'), at: 2 });
    // The clock set back by an hour does not make the wait longer than the bound.
    pending.markUnsure('A', '9001', 'b', 3_600_000);
    const backEnd = new BackEnd();
    const waits: number[] = [];
    await pending.resendStored('A', backEnd.saveExamAnswer, {
      unsureAtMostMs: 40_000,
      concurrency: 1,
      wait: async (ms) => {
        waits.push(ms);
        expect(backEnd.saves).toHaveLength(waits.length - 1);
      }
    });
    expect(waits.sort((x, y) => x - y)).toEqual([30_000, 40_000]);
    expect(pending.list('A')).toEqual([]);
  });
});
