// Recordings survive an object store that misbehaves: an exam with camera and screen recording
// during which the store first accepts connections and never answers (150 s), then refuses them
// (150 s). The person in front of the camera leaves and returns every minute, so detection
// events close (and their snapshots are stored) during both faults. The exam is finished
// afterwards; every camera chunk from the first index to the last is stored and decodes on its
// own, every screen picture taken and every snapshot is stored, every detection event names
// every chunk it spans, and nothing is left pending. About nine minutes.
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 85-recording
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assert, assertEqual, clickAt, skipUnless, sleep, waitFor } from '../lib.mjs';
import {
  analyticsEvents, cameraFlags, chooseDevices, dialogOpen, endpoints, openExamList, s3Fault, signIn, startExam,
  storedObjects as allStoredObjects, table, waitDialog, writeY4m, examHook, cameraChunksNotDecoding,
} from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '85-recording-faults.mjs';

const STALL_S = 150;
const REFUSE_S = 150;

const tools = ['ffmpeg', 'ffprobe', 'convert'].filter((t) => spawnSync('which', [t]).status !== 0);
const ready = Boolean(endpoints) && tools.length === 0;
const why = !endpoints ? 'needs the stand-ins (run inside standins/with-standins.sh)' : `missing tools: ${tools.join(', ')}`;

let workDir = null;
process.on('exit', () => { if (workDir) rmSync(workDir, { recursive: true, force: true }); });

// Objects stored by the stand-in object store under the attempt's folder: key -> file.
function storedObjects(folderId) {
  return new Map([...allStoredObjects()].filter(([k]) => k.includes(`/sessions/${folderId}/`)));
}

const indexOf = (key) => Number(key.split('/').pop().split('.')[0]);
const consecutive = (indexes) => indexes.every((n, i) => i === 0 || n === indexes[i - 1] + 1);

export const tests = [
  ...skipUnless(ready, FILE, {
    name: 'an exam through a stalled and then refusing object store loses no camera chunk and no screen picture',
    timeoutMs: 15 * 60000,
    async run(ctx) {
      workDir = mkdtempSync(join(tmpdir(), 'zelvane-e2e-faults-'));
      // A person for 40 s, nobody for 20 s, in a loop: a NO_PEOPLE_FOUND event closes every minute.
      const y4m = writeY4m(workDir, [['astronaut.png', 40], ['chelsea.png', 20]], 2);
      const app = await ctx.launch({ env: { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags(y4m) } });
      const page = await app.connect();
      const lines = [];
      page.on('console', (m) => { if (/recorder|uploader/.test(m.text())) lines.push(m.text().slice(0, 300)); });
      await signIn(page);
      await chooseDevices(page);
      await openExamList(page, { 9001: 'startWithPreflight' });
      await fetch(endpoints.analytics.events, { method: 'DELETE' });
      await startExam(page, '9001');
      const startedAt = Date.now();
      await waitFor('the uploaders', async () => (await examHook(page))?.uploaders === true, { timeout: 20000 });
      const { folderId } = await examHook(page);
      const cameraKeys = () => [...storedObjects(folderId).keys()].filter((k) => /\/webcam\/chunks\/\d+\.webm$/.test(k));
      await waitFor('the first camera chunk stored', () => cameraKeys().length > 0, { timeout: 90000 })
        .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await examHook(page))}\n${lines.join('\n')}`); });

      // The store accepts connections and never answers, then comes back.
      await s3Fault('stall', STALL_S);
      const before = cameraKeys().length;
      await sleep(STALL_S * 1000 / 2);
      assertEqual(cameraKeys().length, before, 'camera chunks stored while the store stalls');
      const pendingDuringStall = (await examHook(page)).health.pendingChunks;
      assert(pendingDuringStall > 0, `pending chunks while the store stalls: ${pendingDuringStall}`);
      await sleep(STALL_S * 1000 / 2 + 45000);

      // Later it refuses connections, then comes back.
      await s3Fault('refuse', REFUSE_S);
      await sleep(REFUSE_S * 1000 + 20000);
      const recordedFor = Math.round((Date.now() - startedAt) / 1000);

      // The finish waits for the uploads, then completes.
      await clickAt(page, '[data-testid="exam-finish"]');
      await waitDialog(page, 'exam-finish-dialog');
      await clickAt(page, '[data-testid="exam-finish-confirm"]');
      await waitDialog(page, 'exam-completed-dialog', 5 * 60000);
      assert(!(await dialogOpen(page, 'exam-upload-dialog')), 'the upload dialog is still open');
      const after = await examHook(page);
      assertEqual(after.health.pendingChunks, 0, 'pending chunks at the end');
      assertEqual((await table('state_changes')).filter((r) => r.id_aplicante_examen === '9001').map((r) => [r.mutation, r.id_estado]).sort(),
                  [['sp', '4'], ['tg', '4']], 'states');

      // The person left and returned about once a minute: the events that closed during the faults
      // are saved once the chunks they span are stored (read before the decoding below, which
      // holds this process for a while).
      const events = await waitFor('the detection events of the attempt', async () => {
        const found = (await table('events_ia')).map((r) => JSON.parse(r.input))
          .filter((i) => i.tipoEvento === 'NO_PEOPLE_FOUND' && i.chunkKeys.includes(`/sessions/${folderId}/`));
        return found.length >= Math.floor(recordedFor / 60) - 1 ? found : null;
      }, { timeout: 60000, interval: 1000 });
      const snapshotErrors = await analyticsEvents('event_frame_upload_error');
      assert(snapshotErrors.length > 0, 'no snapshot attempt failed during the faults');

      // The screen picture taken at the finish may still be on its way: wait
      // (within a bound) for the pictures the checks below count on.
      const pictureIndexes = () => [...storedObjects(folderId).keys()].filter((k) => /\/desktop\/chunks\/\d+\.png$/.test(k))
        .map(indexOf).sort((a, b) => a - b);
      await waitFor('the screen pictures stored', () => {
        const indexes = pictureIndexes();
        return consecutive(indexes) && indexes.length >= Math.floor(recordedFor / 5) - 2;
      }, { timeout: 15000, interval: 500 }).catch(() => {});
      const errors = (await analyticsEvents('chunk_upload_error')).map((e) => e.properties);
      // Every camera chunk from the first index to the last, each decoding by itself.
      const objects = storedObjects(folderId);
      const webcam = [...objects].filter(([k]) => /\/webcam\/chunks\/\d+\.webm$/.test(k)).sort(([a], [b]) => indexOf(a) - indexOf(b));
      const desktop = [...objects].filter(([k]) => /\/desktop\/chunks\/\d+\.png$/.test(k)).sort(([a], [b]) => indexOf(a) - indexOf(b));
      const camIndexes = webcam.map(([k]) => indexOf(k));
      assert(consecutive(camIndexes), `camera chunk indexes with gaps: ${camIndexes}`);
      // 30-second chunks over the whole recording, the last one cut short by the finish.
      assert(webcam.length >= Math.floor(recordedFor / 30), `${webcam.length} camera chunks for ${recordedFor} s`);
      assertEqual(cameraChunksNotDecoding(objects), [], 'camera chunks that do not decode on their own');

      // Every screen picture taken (one each 5 s) is stored: consecutive indexes, none missing.
      const picIndexes = desktop.map(([k]) => indexOf(k));
      assert(consecutive(picIndexes), `screen picture indexes with gaps: ${picIndexes}`);
      assert(desktop.length >= Math.floor(recordedFor / 5) - 2, `${desktop.length} screen pictures for ${recordedFor} s`);

      // Every detection event of the attempt: its snapshot stored, and the keys of every chunk it
      // spans, all stored, with no index missing between them.
      const camKeys = new Set(webcam.map(([k]) => k));
      const everything = allStoredObjects();
      for (const e of events) {
        const keys = JSON.parse(e.chunkKeys);
        assert(keys.length > 0 && keys.every((k) => camKeys.has(k)), `event chunk keys not stored: ${e.chunkKeys}`);
        assert(consecutive(keys.map(indexOf)), `event chunk keys with gaps: ${e.chunkKeys}`);
        assert(everything.has(e.frameKey), `snapshot ${e.frameKey} not stored`);
      }

      // Nothing was given up or left behind, and the failed attempts were reported as they happened.
      assertEqual(errors.filter((p) => ['chunk_upload_given_up', 'chunks_left_pending'].includes(p.error)), [], 'given up or left');
      assert(errors.some((p) => String(p.error).startsWith('upload_attempt_timed_out')), 'no attempt was reported as timed out');
      console.log(`      ${recordedFor} s recorded: ${webcam.length} camera chunks, ${desktop.length} screen pictures and ` +
                  `${events.length} event snapshots stored; ${errors.length + snapshotErrors.length} failed attempts reported`);
    },
  }, why),
];
