// Test support (imported by tests only): the pages' local storage as a map,
// which survives leaving a page, a sign-out and a restart as the real one does;
// a bounded wait for a condition; and a back end behind a link that can hold a
// save until after its client gave up.
import { RequestTimeoutError } from '$lib/services/net/timed-fetch';
import type { ExamStructure, RespuestaAplicante, SavedAnswerRecord } from './types';
export class MemoryStorage {
  readonly items = new Map<string, string>();
  get length() {
    return this.items.size;
  }
  key(i: number) {
    return [...this.items.keys()][i] ?? null;
  }
  getItem(k: string) {
    return this.items.get(k) ?? null;
  }
  setItem(k: string, v: string) {
    this.items.set(k, v);
  }
  removeItem(k: string) {
    this.items.delete(k);
  }
}

/** Resolves once `check` holds; throws after `ms` without it. */
export async function until(check: () => Promise<boolean> | boolean, what: string, ms = 10_000): Promise<void> {
  const end = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > end) throw new Error(`still not: ${what}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** A back end keeping one answer per question; the link can hold the next save and deliver it late. */
export class LateSaveBackEnd {
  saves: RespuestaAplicante[] = [];
  stored = new Map<string, string>();
  /** The next save reaches the back end this late; the page hears a time-out after 20 s. */
  holdNextMs: number | null = null;
  /** When (test clock) the held save landed. */
  landedAt: number | null = null;
  constructor(private readonly questions = ['a', 'b']) {}
  async getPreguntasExamen(): Promise<ExamStructure> {
    return { navegacion: null, secciones: [{ id: 's1', reactivos: this.questions.map((q) => ({ idReactivo: q, idEstado: 1 })) }] };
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
      setTimeout(() => {
        this.stored.set(input.idPregunta, input.respuesta);
        this.landedAt = Date.now();
      }, hold);
      await new Promise((r) => setTimeout(r, 20_000));
      throw new RequestTimeoutError('GraphQL', 20_000);
    }
    this.stored.set(input.idPregunta, input.respuesta);
    return true;
  };
}
