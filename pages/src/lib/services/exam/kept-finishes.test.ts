// A finish counts as waiting (the page then says it is sent again, also at the next sign-in) only
// while the disk holds it: not before its first write is on disk, still while a later write (one of
// the two mutations recorded) is on its way, no longer once both are recorded.
import { describe, expect, it } from 'vitest';
import { KeptFinishes } from './kept-finishes';
import { MemoryStorage } from './test-storage';

/** A store whose writes reach "the disk" only when `persist` is called. */
class SlowDisk extends MemoryStorage {
  readonly disk = new Map<string, string>();
  persist(): void {
    this.disk.clear();
    for (const [k, v] of this.items) this.disk.set(k, v);
  }
  onDisk(key: string): boolean {
    return this.disk.has(key);
  }
  whenKept(): Promise<void> {
    return Promise.resolve();
  }
}

/** The two state mutations, each answering as told. */
function backEnd() {
  const replies = { tg: false as unknown, sp: false as unknown };
  const answer = (which: 'tg' | 'sp') => async () => replies[which];
  return { replies, port: { updateTgEstadoAplicanteExamen: answer('tg'), updateSpChangeEstadoAplicanteExamen: answer('sp') } };
}

describe('a kept finish', () => {
  it('waits only while the disk holds it', async () => {
    const disk = new SlowDisk();
    const { replies, port } = backEnd();
    const finishes = new KeptFinishes({ storage: () => disk, data: () => port, signedIn: () => 'A', retryDelayMs: () => 60_000 });
    const waiting = () => finishes.waiting('A', '9001');

    // [step, waiting after it]
    const steps: [string, () => Promise<unknown> | void, boolean][] = [
      ['both refused: kept in memory only', () => finishes.record('A', '9001', '4'), false],
      ['on disk', () => disk.persist(), true],
      ['one recorded, its write not on disk yet', async () => {
        replies.tg = true;
        await finishes.resend('A');
      }, true],
      ['that write on disk', () => disk.persist(), true],
      ['both recorded', async () => {
        replies.sp = true;
        await finishes.resend('A');
      }, false]
    ];
    const seen: [string, boolean][] = [];
    for (const [step, run] of steps) {
      await run();
      seen.push([step, waiting()]);
    }
    expect(seen).toEqual(steps.map(([step, , expected]) => [step, expected]));
    expect(disk.getItem(`zelvane.kept-finish.A.9001`)).toBeNull();
  });
});

describe('a finish whose mutations were applied but answered with an error', () => {
  it('is read back before it is sent again: each mutation is recorded once, and the finish no longer waits', async () => {
    const disk = new SlowDisk();
    // The back end's records, and a link that loses the reply of each first request.
    const records: string[] = [];
    const states = { tg: null as string | null, sp: null as string | null };
    const lost = new Set<string>(['tg', 'sp']);
    const mutation = (which: 'tg' | 'sp') => async ({ idEstado }: { idEstado: string }) => {
      records.push(which);
      states[which] = idEstado;
      if (lost.delete(which)) throw new Error('HTTP 500');
      return true;
    };
    const port = {
      updateTgEstadoAplicanteExamen: mutation('tg'),
      updateSpChangeEstadoAplicanteExamen: mutation('sp'),
      getAttemptStates: async () => ({ ...states })
    };
    const finishes = new KeptFinishes({ storage: () => disk, data: () => port, signedIn: () => 'A', retryDelayMs: () => 0 });
    await finishes.record('A', '9001', '4');
    disk.persist();
    expect(finishes.waiting('A', '9001')).toBe(true);
    // The next round (a retry, or the next sign-in's resend) reads the state back first.
    await finishes.resend('A');
    expect(records.sort()).toEqual(['sp', 'tg']);
    disk.persist();
    expect(finishes.waiting('A', '9001')).toBe(false);
  });
});
