// What an earlier run left waiting on disk is sent once its applicant signs in again: under the
// keys it was taken with, the detection events after the chunks they name, and nothing of another
// applicant's, nor anything this run's own uploaders still hold.
import { describe, expect, it } from 'vitest';
import { resendWaiting, type ResendDeps } from './resend-waiting';
import { StoreGate } from './store-probe';
import type { WaitingObject } from './waiting-store';
import { DiskStandIn } from './waiting-test-disk';

const IDENTITY = 'us-east-1:id-1';
const plan = (pathType: 'webcam' | 'desktop', fileName: string) => ({ orgId: '1', appId: '10', uuid: 'sess-1', pathType, fileName });

function object(o: Partial<WaitingObject> & Pick<WaitingObject, 'id' | 'owner' | 'kind'>): WaitingObject {
  return { type: 'video/webm', size: 3, takenAt: 1, body: new Blob([o.id]), ...o };
}

function setUp(putObject: ResendDeps['putObject'] = async () => {}) {
  const disk = new DiskStandIn();
  const stored = new Map<string, string>();
  const saved: Record<string, unknown>[] = [];
  const ownRun = new Set<string>();
  const deps: ResendDeps = {
    waiting: disk,
    tally: { has: (id) => ownRun.has(id), hasEvent: (id) => ownRun.has(id) },
    gate: new StoreGate([5]),
    identityId: async () => IDENTITY,
    putObject: async (key, body, signal) => {
      await putObject(key, body, signal);
      stored.set(key, new TextDecoder().decode(body));
    },
    renewCredentials: async () => {},
    saveEvent: async (record) => {
      saved.push(record);
      return true;
    },
    stallLimitMs: 1000,
    retryDelaysMs: [5]
  };
  return { disk, stored, saved, ownRun, deps };
}

describe('resendWaiting', () => {
  it('sends the applicant\'s chunks, pictures and snapshots under their keys, then the events, and empties the disk', async () => {
    const t = setUp();
    await t.disk.keep(object({ id: 'sess-1/webcam/7', owner: 'sub-1', kind: 'chunk', plan: plan('webcam', '7.webm'), index: 7 }));
    await t.disk.keep(object({ id: 'sess-1/webcam/8', owner: 'sub-1', kind: 'chunk', plan: plan('webcam', '8.webm'), index: 8 }));
    await t.disk.keep(object({ id: 'sess-1/desktop/40', owner: 'sub-1', kind: 'picture', plan: plan('desktop', '40.png'), index: 40, type: 'image/png' }));
    const snapshotKey = `1/10/${IDENTITY}/webcam_event_frames/NO_PEOPLE_FOUND/u-1.png`;
    await t.disk.keep(object({ id: snapshotKey, owner: 'sub-1', kind: 'snapshot', key: snapshotKey, type: 'image/png' }));
    await t.disk.keepEvent({
      id: snapshotKey,
      owner: 'sub-1',
      record: { idInstitucion: '1', idAplicacion: '10', tipoEvento: 'NO_PEOPLE_FOUND', frameKey: snapshotKey, chunkKeys: '[]' },
      chunkIds: ['sess-1/webcam/7', 'sess-1/webcam/8'],
      takenAt: 1
    });
    // Another applicant's, and one this run's own uploader holds.
    await t.disk.keep(object({ id: 'sess-2/webcam/1', owner: 'sub-2', kind: 'chunk', plan: { ...plan('webcam', '1.webm'), uuid: 'sess-2' } }));
    await t.disk.keep(object({ id: 'sess-1/webcam/9', owner: 'sub-1', kind: 'chunk', plan: plan('webcam', '9.webm'), index: 9 }));
    t.ownRun.add('sess-1/webcam/9');

    const report = await resendWaiting('sub-1', t.deps);

    const chunkKey = (i: number) => `1/10/${IDENTITY}/sessions/sess-1/webcam/chunks/${i}.webm`;
    expect(Object.fromEntries(t.stored)).toEqual({
      [chunkKey(7)]: 'sess-1/webcam/7',
      [chunkKey(8)]: 'sess-1/webcam/8',
      [`1/10/${IDENTITY}/sessions/sess-1/desktop/chunks/40.png`]: 'sess-1/desktop/40',
      [snapshotKey]: snapshotKey
    });
    expect(t.saved).toEqual([expect.objectContaining({ frameKey: snapshotKey, chunkKeys: JSON.stringify([chunkKey(7), chunkKey(8)]) })]);
    expect(report).toEqual({ stored: 4, rejected: 0, events: 1 });
    expect([...t.disk.objects.keys()].sort()).toEqual(['sess-1/webcam/9', 'sess-2/webcam/1']);
    expect(t.disk.events.size).toBe(0);
  });

  it.each([
    ['a store that refuses twice', [Object.assign(new Error('AccessDenied'), { name: 'AccessDenied', $metadata: { httpStatusCode: 403 } })], 'stored'],
    ['a malformed request', [Object.assign(new Error('InvalidArgument'), { name: 'InvalidArgument', $metadata: { httpStatusCode: 400 } })], 'rejected']
  ] as const)('%s: the object leaves the disk once the store has answered for good', async (_name, failures, outcome) => {
    const left = [...failures, ...(outcome === 'stored' ? failures : [])];
    const t = setUp(async () => {
      const failure = left.shift();
      if (failure) throw failure;
    });
    await t.disk.keep(object({ id: 'sess-1/webcam/7', owner: 'sub-1', kind: 'chunk', plan: plan('webcam', '7.webm'), index: 7 }));
    const report = await resendWaiting('sub-1', t.deps);
    expect(report[outcome]).toBe(1);
    expect(t.disk.objects.size).toBe(0);
  });

  it('an event whose chunks still wait stays on disk for the next start', async () => {
    const t = setUp(async () => {
      throw Object.assign(new Error('InvalidArgument'), { name: 'InvalidArgument', $metadata: { httpStatusCode: 400 } });
    });
    await t.disk.keep(object({ id: 'sess-1/webcam/7', owner: 'sub-1', kind: 'chunk', plan: plan('webcam', '7.webm'), index: 7 }));
    t.ownRun.add('sess-1/webcam/7');
    await t.disk.keepEvent({ id: 'e-1', owner: 'sub-1', record: { idInstitucion: '1', idAplicacion: '10' }, chunkIds: ['sess-1/webcam/7'], takenAt: 1 });
    await resendWaiting('sub-1', t.deps);
    expect(t.saved).toEqual([]);
    expect(t.disk.events.has('e-1')).toBe(true);
  });
});
