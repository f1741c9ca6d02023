import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LeftAnswers } from './left-answers';
import { ExamNavigationState } from './navigation.svelte';
import { claimAttempt, attemptIsOpen, PendingAnswers } from './pending-answers';
import { LateSaveBackEnd as BackEnd, MemoryStorage } from './test-storage';
import type { ExamAnswer } from './types';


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

function resolver(backEnd: BackEnd, more: Partial<ConstructorParameters<typeof LeftAnswers>[0]> = {}) {
  return new LeftAnswers({
    ...more,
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

/** When the page of the case under way opened (test clock). */
let start = 0;

/**
 * The first save of a question is held 35 s and lands after the 20 s time
 * limit; 1.5 s after the time-out the applicant chooses again (stored at once)
 * and the page is left at 28 s, while the doubt is open: the late save lands
 * after the page is gone.
 */
async function finishBeforeTheLateSave(backEnd: BackEnd, left: LeftAnswers, beforeAnswering = () => {}) {
  start = Date.now();
  const nav = await openPage(backEnd, left);
  beforeAnswering();
  backEnd.holdNextMs = 35_000;
  nav.answer = choice('1');
  void nav.persistCurrentAnswer().catch(() => {});
  await vi.advanceTimersByTimeAsync(21_500);
  nav.answer = choice('2');
  await nav.persistCurrentAnswer();
  await vi.advanceTimersByTimeAsync(25_000 - 21_500);
  expect(held(backEnd)).toBe('2');
  await vi.advanceTimersByTimeAsync(28_000 - Date.now() + start);
  nav.dispose();
  return nav;
}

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

  it('goes on while a sign-out of the session it began in waits for it; sends nothing once that sign-out begins', async () => {
    // [the sign-out begins (the session no longer live) this long after the page was left, the back end then holds]
    const cases: [number, string][] = [
      [Infinity, '2'],
      [1_000, '1']
    ];
    const seen: [number, string][] = [];
    for (const [endsAfterMs] of cases) {
      const backEnd = new BackEnd();
      const session = { live: true, open: true };
      const holds: Promise<void>[] = [];
      let settled = false;
      const left = resolver(backEnd, { session: () => session, hold: (run) => void holds.push(run.then(() => void (settled = true))) });
      // Signing out: its end is asked for, then the page is left.
      await finishBeforeTheLateSave(backEnd, left, () => (session.open = false));
      expect(holds).toHaveLength(1);
      if (Number.isFinite(endsAfterMs)) {
        await vi.advanceTimersByTimeAsync(endsAfterMs);
        session.live = false;
      }
      await vi.advanceTimersByTimeAsync(3 * 60_000);
      expect(settled).toBe(true);
      seen.push([endsAfterMs, held(backEnd)]);
      storage.items.clear();
    }
    expect(seen).toEqual(cases);
  });

  it('while its session signs out, an answer only refused (not in doubt) is left to the next sign-in: nothing is read or sent', async () => {
    const backEnd = new BackEnd();
    const reads = vi.spyOn(backEnd, 'getRespuestasCompletadas');
    pending.keepNewest({ owner: 'A', idAplicacion: '10', idAplicanteExamen: '9001', idPregunta: 'b', answer: choice('3') });
    const session = { live: true, open: false };
    await resolver(backEnd, { session: () => session }).resolve('A', '9001');
    expect([reads.mock.calls.length, backEnd.saves.length, pending.list('A').length]).toEqual([0, 0, 1]);
  });
});

