import { describe, expect, it } from 'vitest';
import { TransferScheduler, type TransferTicket } from './transfer-scheduler';

/** A transfer that runs until `finish` is called; `order` records when each started. */
function transfers(scheduler: TransferScheduler) {
  const started: string[] = [];
  const finishers = new Map<string, () => void>();
  const start = (name: string, ticket: TransferTicket, signal?: AbortSignal) =>
    scheduler.run(
      ticket,
      () =>
        new Promise<void>((resolve) => {
          started.push(name);
          finishers.set(name, resolve);
        }),
      signal
    );
  const finish = async (name: string) => {
    finishers.get(name)!();
    await new Promise((r) => setTimeout(r, 0));
  };
  return { started, start, finish };
}

describe('TransferScheduler', () => {
  it('runs one transfer at a time: camera chunks first in index order, then snapshots, then pictures', async () => {
    const s = new TransferScheduler(1);
    const t = transfers(s);
    const all = [
      t.start('picture 5', { kind: 'picture', order: 5 }),
      t.start('camera 9', { kind: 'camera', order: 9 }),
      t.start('snapshot 0', { kind: 'snapshot', order: 0 }),
      t.start('picture 4', { kind: 'picture', order: 4 }),
      t.start('camera 7', { kind: 'camera', order: 7 }),
      t.start('camera 8', { kind: 'camera', order: 8 })
    ];
    await new Promise((r) => setTimeout(r, 0));
    // The first to ask finds the line free; the rest wait for their turn.
    expect(t.started).toEqual(['picture 5']);
    expect(s.active).toBe(1);
    expect(s.queued).toBe(5);
    for (const name of ['picture 5', 'camera 7', 'camera 8', 'camera 9', 'snapshot 0', 'picture 4']) await t.finish(name);
    await Promise.all(all);
    expect(t.started).toEqual(['picture 5', 'camera 7', 'camera 8', 'camera 9', 'snapshot 0', 'picture 4']);
    expect(s.active).toBe(0);
  });

  it('a few slots run side by side; a failed transfer frees its slot too', async () => {
    const s = new TransferScheduler(2);
    const failing = s.run({ kind: 'camera', order: 1 }, async () => {
      throw new Error('store unreachable');
    });
    const t = transfers(s);
    const a = t.start('a', { kind: 'camera', order: 2 });
    const b = t.start('b', { kind: 'camera', order: 3 });
    const c = t.start('c', { kind: 'camera', order: 4 });
    await expect(failing).rejects.toThrow('store unreachable');
    await new Promise((r) => setTimeout(r, 0));
    expect(t.started).toEqual(['a', 'b']);
    await t.finish('a');
    expect(t.started).toEqual(['a', 'b', 'c']);
    await t.finish('b');
    await t.finish('c');
    await Promise.all([a, b, c]);
  });

  it('an abort while waiting takes the transfer out of the line; it never runs', async () => {
    const s = new TransferScheduler(1);
    const t = transfers(s);
    const first = t.start('first', { kind: 'camera', order: 1 });
    const controller = new AbortController();
    const waiting = t.start('waiting', { kind: 'camera', order: 2 }, controller.signal);
    const reason = new Error('disposed');
    controller.abort(reason);
    await expect(waiting).rejects.toBe(reason);
    expect(s.queued).toBe(0);
    await t.finish('first');
    await first;
    expect(t.started).toEqual(['first']);
  });
});
