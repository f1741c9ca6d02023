// The end of an attempt while an older save of one of its questions may still
// land: the settle before the end state waits until no such save can land any
// more, and a read-back after that shows the newest answer; what it waits for
// is told as it goes (answers not seen stored, and the doubt's time left).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ExamNavigationState } from './navigation.svelte';
import { LateSaveBackEnd } from './test-storage';
import type { ExamAnswer } from './types';

const telemetry = { trackExamQuestionNavigated: () => {}, trackExamAnswerRecorded: () => {} };
const choice = (id: string): ExamAnswer => ({ respuestas: [{ idRespuesta: id, idRespuestaSeleccionada: id }], acierto: null });
const held = (backEnd: LateSaveBackEnd) => JSON.parse(backEnd.stored.get('a') ?? 'null')?.respuestas[0]?.idRespuesta ?? null;

const pages: ExamNavigationState[] = [];
beforeEach(() => {
  vi.useFakeTimers();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  for (const nav of pages.splice(0)) nav.dispose();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

async function openPage(backEnd: LateSaveBackEnd) {
  const nav = new ExamNavigationState({
    data: backEnd,
    telemetry,
    now: () => Date.now(),
    unknownWaitMs: 40_000,
    requestTimeoutMs: 20_000
  });
  pages.push(nav);
  nav.setIds({ idAplicanteExamen: '9001', idAplicacion: '10' });
  await nav.loadNavigationConfig();
  nav.moveToQuestion(0, 0, true);
  return nav;
}

describe('the end of an attempt while an older save may still land', () => {
  it.each([[35_000], [50_000]])(
    'a first save held %i ms, the newer answer stored at 21.5 s, "Terminar" at 24 s: the settle ends after the held save landed, with the newer answer held',
    async (holdMs) => {
      const backEnd = new LateSaveBackEnd(['a', 'b', 'c']);
      const nav = await openPage(backEnd);
      const start = Date.now();
      backEnd.holdNextMs = holdMs;
      nav.answer = choice('1');
      void nav.persistCurrentAnswer().catch(() => {});
      await vi.advanceTimersByTimeAsync(21_500);
      nav.answer = choice('2');
      await nav.persistCurrentAnswer();
      expect(held(backEnd)).toBe('2');
      await vi.advanceTimersByTimeAsync(24_000 - (Date.now() - start));

      const told: [number, number][] = [];
      let end: { result: { pending: string[] }; held: string | null; at: number } | null = null;
      void nav.settleAnswers(undefined, (count, doubtLeftMs) => told.push([count, doubtLeftMs])).then((result) => {
        end = { result, held: held(backEnd), at: Date.now() };
      });
      await vi.advanceTimersByTimeAsync(120_000);
      expect(end).not.toBeNull();
      const { result, held: heldAtEnd, at } = end!;
      expect(result).toEqual({ pending: [] });
      expect(backEnd.landedAt).not.toBeNull();
      expect(at).toBeGreaterThan(backEnd.landedAt!);
      expect(heldAtEnd).toBe('2');
      // It counted only answers not seen stored (none: the newer answer was stored), and said it waited for the doubt.
      expect(told.every(([count]) => count === 0)).toBe(true);
      expect(told[0][1]).toBeGreaterThan(0);
      expect(told.at(-1)).toEqual([0, 0]);
    }
  );

  it('"Terminar" pressed again does not count every question anew', async () => {
    const backEnd = new LateSaveBackEnd(['a', 'b', 'c']);
    const nav = await openPage(backEnd);
    nav.answer = choice('1');
    await nav.persistCurrentAnswer();
    nav.moveToQuestion(0, 1);
    nav.answer = choice('2');
    await nav.persistCurrentAnswer();
    for (let press = 0; press < 2; press++) {
      const counts: number[] = [];
      await nav.settleAnswers(undefined, (count) => counts.push(count));
      expect(counts.every((count) => count === 0)).toBe(true);
    }
  });
});
