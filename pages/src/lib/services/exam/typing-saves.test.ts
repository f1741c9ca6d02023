// A typed answer while it is typed: kept in the pages' storage about a second after a pause, sent a
// few seconds after it, newest-wins, never a request per keystroke; the text kept survives the
// page (a crash) and an older save that lands late does not take the newer text off the storage.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ExamNavigationState } from './navigation.svelte';
import { PendingAnswers } from './pending-answers';
import type { ExamDataPort } from './ports';
import { MemoryStorage } from './test-storage';
import type { ExamAnswer, RespuestaAplicante } from './types';
import { KEEP_AFTER_TYPING_MS, SAVE_AFTER_TYPING_MS, TypingSaves } from './typing-saves';

class BackEnd implements ExamDataPort {
  saves: RespuestaAplicante[] = [];
  /** While set, saves wait for `release`. */
  hold = false;
  readonly held: (() => void)[] = [];
  async getPreguntasExamen() {
    return { navegacion: null, secciones: [{ id: 's', nombre: 'S', reactivos: [{ idReactivo: 'q', idEstado: 1 }] }] };
  }
  async getRespuestasCompletadas() {
    return [];
  }
  async getReactivoById() {
    return null;
  }
  async getPreguntaById() {
    return null;
  }
  async saveExamAnswer(input: RespuestaAplicante) {
    this.saves.push(input);
    if (this.hold) await new Promise<void>((r) => this.held.push(r));
    return true;
  }
}

const typed = (text: string): ExamAnswer => ({ respuestas: [{ idRespuesta: 'q', idRespuestaSeleccionada: text }], acierto: null });
const textOf = (raw: string | null | undefined) => (raw ? JSON.parse(raw).respuestas[0]?.idRespuestaSeleccionada : null);

let storage: MemoryStorage;
let pending: PendingAnswers;
let nav: ExamNavigationState;
let backEnd: BackEnd;
let typing: TypingSaves;

beforeEach(async () => {
  vi.useFakeTimers();
  storage = new MemoryStorage();
  pending = new PendingAnswers(() => storage);
  backEnd = new BackEnd();
  nav = new ExamNavigationState({ data: backEnd, telemetry: { trackExamQuestionNavigated: () => {}, trackExamAnswerRecorded: () => {} }, pending, owner: () => 'A' });
  nav.setIds({ idAplicanteExamen: '9001', idAplicacion: '10' });
  await nav.loadNavigationConfig();
  nav.moveToQuestion(0, 0, true);
  typing = new TypingSaves({ keep: () => nav.keepCurrentAnswer(), save: () => void nav.persistCurrentAnswer().catch(() => {}) });
});
afterEach(() => {
  typing.cancel();
  nav.dispose();
  vi.useRealTimers();
});

/** Types `text` after `before` a character every `everyMs`, as the text area hands it over. */
async function type(text: string, before = '', everyMs = 150) {
  for (let i = 1; i <= text.length; i++) {
    nav.answer = typed(before + text.slice(0, i));
    typing.typed('q');
    await vi.advanceTimersByTimeAsync(everyMs);
  }
}
const kept = () => textOf(pending.get('A', '9001', 'q') && JSON.stringify(pending.get('A', '9001', 'q')!.answer));

describe('an open answer while it is typed', () => {
  it('is kept a second after the typing pauses and sent a few seconds after, once, with the newest text', async () => {
    await type('Una respuesta larga');
    // Typing for seconds sent nothing and kept nothing yet.
    expect([backEnd.saves.length, kept()]).toEqual([0, null]);
    await vi.advanceTimersByTimeAsync(KEEP_AFTER_TYPING_MS);
    expect([backEnd.saves.length, kept()]).toEqual([0, 'Una respuesta larga']);
    await vi.advanceTimersByTimeAsync(SAVE_AFTER_TYPING_MS - KEEP_AFTER_TYPING_MS);
    expect(backEnd.saves.map((s) => textOf(s.respuesta))).toEqual(['Una respuesta larga']);
    // Confirmed: nothing is kept any more.
    await vi.advanceTimersByTimeAsync(0);
    expect(kept()).toBeNull();
  });

  it('an older save that lands while newer text is kept leaves the newer text kept, and it is sent next', async () => {
    await type('Primera');
    backEnd.hold = true;
    await vi.advanceTimersByTimeAsync(SAVE_AFTER_TYPING_MS);
    await type(' y segunda', 'Primera');
    await vi.advanceTimersByTimeAsync(KEEP_AFTER_TYPING_MS);
    expect(kept()).toBe('Primera y segunda');
    // The first save lands now: the newer text stays kept.
    backEnd.hold = false;
    backEnd.held.splice(0).forEach((release) => release());
    await vi.advanceTimersByTimeAsync(0);
    expect(kept()).toBe('Primera y segunda');
    await vi.advanceTimersByTimeAsync(SAVE_AFTER_TYPING_MS);
    expect(backEnd.saves.map((s) => textOf(s.respuesta))).toEqual(['Primera', 'Primera y segunda']);
    expect(kept()).toBeNull();
  });
});
