// Recordings that wait survive the program's end: an exam with camera and screen recording while
// the object store refuses every connection. The applicant finishes; the upload dialog counts what
// waits with the bytes left, and once nothing has been stored for a while offers to leave, saying
// that the recordings are kept on this computer; the applicant leaves and signs out (which takes
// seconds, the store still refusing), and the program is ended by SIGTERM. The store comes back; the program starts again on the same profile and the same
// applicant signs in. Every camera chunk and screen picture taken in the first run is then stored
// under its attempt's folder, with consecutive indexes, each camera chunk decoding on its own, and
// nothing is left waiting in the pages' storage. About eight minutes.
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 86-waiting
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assert, assertEqual, clickAt, skipUnless, waitFor } from '../lib.mjs';
import {
  EXAMS_PATH, admin, clearFaults, waitDialog, cameraChunksNotDecoding, cameraFlags, endpoints, enterExam, examHook, s3Fault, signedIn,
  storedObjects as allStoredObjects,
} from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '86-waiting-recordings.mjs';
// An applicant of its own, so that no other test's finish makes the exam unstartable.
const APPLICANT = { username: 'aspirante.espera', password: 'Espera#2025' };
const EXAM = '9301';

const tools = ['ffmpeg'].filter((t) => spawnSync('which', [t]).status !== 0);
const ready = Boolean(endpoints) && tools.length === 0;
const why = !endpoints ? 'needs the stand-ins (run inside standins/with-standins.sh)' : `missing tools: ${tools.join(', ')}`;

const indexOf = (key) => Number(key.split('/').pop().split('.')[0]);
const consecutive = (indexes) => indexes.every((n, i) => i === 0 || n === indexes[i - 1] + 1);

// Objects stored under the attempt's folder, camera chunks and screen pictures apart, by index.
function storedUnder(folderId) {
  const objects = new Map([...allStoredObjects()].filter(([k]) => k.includes(`/sessions/${folderId}/`)));
  const of = (re) => [...objects.keys()].filter((k) => re.test(k)).sort((a, b) => indexOf(a) - indexOf(b));
  return { objects, webcam: of(/\/webcam\/chunks\/\d+\.webm$/), desktop: of(/\/desktop\/chunks\/\d+\.png$/) };
}

// How many objects the pages keep waiting on disk (one cache entry each).
const keptOnDisk = (page) => page.evaluate(async () => {
  try {
    if (!(await caches.has('zelvane-waiting-objects'))) return { count: 0 };
    return { count: (await (await caches.open('zelvane-waiting-objects')).keys()).length };
  } catch (e) {
    return { error: String(e) };
  }
});

export const tests = [
  ...skipUnless(ready, FILE, {
    name: 'an exam while the store refuses, the finish offers to leave, SIGTERM, the store back, a restart and sign-in: every chunk and picture of the first run is stored',
    timeoutMs: 14 * 60000,
    async run(ctx) {
      const profileDir = mkdtempSync(join(tmpdir(), 'zelvane-e2e-waiting-'));
      const env = { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags() };
      try {
        const app = await ctx.launch({ profileDir, env });
        const page = await app.connect();
        await signedIn(page, APPLICANT);
        await enterExam(page, EXAM);
        await waitFor('the uploaders', async () => (await examHook(page))?.uploaders === true, { timeout: 20000 });
        const { folderId } = await examHook(page);

        // The store refuses every connection from before the first chunk until after the restart.
        await s3Fault('refuse', 3600);
        let taken = null;
        // Two camera chunks waiting: a minute of recording, a screen picture every 5 s.
        await waitFor('two camera chunks waiting', async () => {
          taken = await examHook(page);
          return taken.health.pendingChunks >= 2;
        }, { timeout: 150000, interval: 1000 })
          .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(taken)}`); });
        assertEqual(storedUnder(folderId).webcam, [], 'camera chunks stored while the store refuses');

        // The applicant finishes: the upload dialog counts what waits, then offers to leave.
        await clickAt(page, '[data-testid="exam-finish"]');
        await waitDialog(page, 'exam-finish-dialog');
        await clickAt(page, '[data-testid="exam-finish-confirm"]');
        await waitDialog(page, 'exam-upload-dialog', 30000);
        const line = await waitFor('the waiting line with the bytes left', () => page.evaluate(() =>
          document.querySelector('[data-testid="exam-upload-left"]')?.textContent.trim() ?? null), { timeout: 30000 });
        assert(/^Faltan \d/.test(line), `bytes left: ${line}`);
        const offer = await waitFor('the offer to leave', () => page.evaluate(() =>
          document.querySelector('[data-testid="exam-upload-stalled"]')?.textContent ?? null), { timeout: 5 * 60000, interval: 2000 });
        assert(offer.includes('se guardan en esta computadora'), `offer: ${offer}`);
        taken = await examHook(page);
        const picturesTaken = Math.max(10, taken.waiting?.pictures ?? 0);
        const disk = await keptOnDisk(page);
        console.log(`      waiting at the end of the first run: ${JSON.stringify(taken.waiting)}; on disk ${JSON.stringify(disk)}`);
        await clickAt(page, '[data-testid="exam-upload-leave"]');
        await waitFor('the exam list', () => page.evaluate((p) => location.pathname === p, EXAMS_PATH), { timeout: 20000 });

        // Leaving means leaving: what is kept on this computer holds no sign-out. "Cerrar sesión"
        // waits only for what is not yet on disk, a few seconds at most.
        await clickAt(page, '[data-testid="logout-button"]');
        await clickAt(page, '[data-testid="logout-confirm-button"]');
        const signOutStarted = Date.now();
        await waitFor('the sign-in page after "Cerrar sesión"', () => page.evaluate(() => location.pathname === '/guest/login'),
                      { timeout: 20000, interval: 250 });
        console.log(`      signed out in ${((Date.now() - signOutStarted) / 1000).toFixed(1)} s with the store refusing`);

        app.proc.kill('SIGTERM');
        const r = await app.result({ timeout: 20000 });
        assertEqual([r.code, r.signal], [0, null], 'exit on SIGTERM');

        // The store is back; the program starts again on the same profile and the applicant signs in.
        await admin('/_test/faults?service=s3', 'DELETE');
        const again = await ctx.launch({ profileDir, key: app.key, env });
        const page2 = await again.connect();
        await signedIn(page2, APPLICANT);

        let now = null;
        await waitFor('every chunk and picture of the first run stored', async () => {
          now = storedUnder(folderId);
          return now.webcam.length >= taken.health.pendingChunks && now.desktop.length >= picturesTaken;
        }, { timeout: 180000, interval: 2000 })
          .catch((e) => { throw new Error(`${e.message}: ${now?.webcam.length} camera chunks, ${now?.desktop.length} pictures`); });
        await waitFor('nothing left waiting on disk', async () => (await keptOnDisk(page2)).count === 0, { timeout: 30000 });

        const cam = now.webcam.map(indexOf);
        const pics = now.desktop.map(indexOf);
        assert(consecutive(cam), `camera chunk indexes with gaps: ${cam}`);
        assert(consecutive(pics), `screen picture indexes with gaps: ${pics}`);
        assertEqual(cameraChunksNotDecoding(now.objects), [], 'camera chunks that do not decode on their own');
        console.log(`      after the restart: ${cam.length} camera chunks and ${pics.length} screen pictures stored`);
        await again.stop();
      } finally {
        await admin('/_test/faults?service=s3', 'DELETE').catch(() => {});
        await clearFaults().catch(() => {});
        rmSync(profileDir, { recursive: true, force: true });
      }
    },
  }, why),
];
