// A profile disk that fills during an exam: the program's profile lives on a small file system of
// its own (a tmpfs in a private mount namespace). The object store refuses every connection from
// the start, so what is recorded waits; the disk is then filled to the last megabyte while the
// applicant answers. Nothing already kept is lost: new recordings wait in memory, the applicant
// sees a notice and analytics hears of it. Space comes back, then the store: the finish completes,
// every camera chunk (consecutive indexes, each decoding on its own) and every screen picture is
// stored, and every answer is at the back end. About four minutes. Then answers on a full disk, each
// checked by a power cut (every process killed at once) and a restart: the disk full at sign-in, an
// answer refused and a block, whose dialog says the answer is kept only when the restart finds it;
// the disk full at an answer, freed, a newer answer refused: the newer one is stored. About two minutes.
//   unshare -n (see RULES) ... bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 89-full-disk
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assert, assertEqual, clickAt, skipUnless, sleep, waitFor } from '../lib.mjs';
import {
  admin, analyticsEvents, answerSecondAndThird, cameraChunksNotDecoding, cameraFlags, chooseOptions, clearFaults, endpoints,
  enterExam, examHook, keptKeys, optionSelector, powerCut, press, refuseOperation, s3Fault, sendAction, signedIn,
  storedAnswers, storedObjects as allStoredObjects, threeAnswers, waitDialog, waitQuestion,
} from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '89-full-disk.mjs';
const APPLICANT = { username: 'aspirante.disco', password: 'Disco#2025' };
const EXAM = '9601';
const TYPED = 'Respuesta escrita con el disco lleno';
const EXPECTED = threeAnswers(TYPED);
// An applicant of its own for the answers kept while the disk is full (the other test finishes its exam).
const MEMORY = { username: 'aspirante.memoria', password: 'Memoria#2025' };
const MEMORY_EXAM = '9701';
const KEPT_NOTICE = 'Algunas respuestas aún no se han guardado. Se conservan en este equipo';
const UNSAFE_NOTICE = 'Algunas respuestas aún no se han guardado y todavía no están a salvo en este equipo';
const choice = (...ids) => ids.map((id) => ({ idRespuesta: id, idRespuestaSeleccionada: id }));
// Room for the profile, the disk reserve the pages keep and a few minutes of recordings.
const DISK_MB = 96;

const tools = ['ffmpeg', 'unshare', 'nsenter', 'fallocate'].filter((t) => spawnSync('which', [t]).status !== 0);
const root = process.getuid?.() === 0;
const ready = Boolean(endpoints) && tools.length === 0 && root;
const why = !endpoints ? 'needs the stand-ins (run inside standins/with-standins.sh)'
  : !root ? 'needs root (a tmpfs in a private mount namespace)' : `missing tools: ${tools.join(', ')}`;

const indexOf = (key) => Number(key.split('/').pop().split('.')[0]);
const consecutive = (indexes) => indexes.every((n, i) => i === 0 || n === indexes[i - 1] + 1);

function storedUnder(folderId) {
  const objects = new Map([...allStoredObjects()].filter(([k]) => k.includes(`/sessions/${folderId}/`)));
  const of = (re) => [...objects.keys()].filter((k) => re.test(k)).sort((a, b) => indexOf(a) - indexOf(b));
  return { objects, webcam: of(/\/webcam\/chunks\/\d+\.webm$/), desktop: of(/\/desktop\/chunks\/\d+\.png$/) };
}

// A command in the program's mount namespace, where its profile's file system is.
function inProfileNamespace(pid, ...command) {
  const r = spawnSync('nsenter', ['-t', String(pid), '-m', '--', ...command], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${command.join(' ')}: ${r.stderr}`);
  return r.stdout;
}
const freeBytes = (pid, dir) => Number(inProfileNamespace(pid, 'df', '-B1', '--output=avail', dir).trim().split('\n').pop());
// Fills the file system up to `leaveBytes` free (a second filler on every call).
function fill(pid, dir, leaveBytes, name) {
  const size = freeBytes(pid, dir) - leaveBytes;
  if (size > 0) inProfileNamespace(pid, 'fallocate', '-l', String(size), join(dir, name));
}

// A tmpfs of `DISK_MB` on `dir` in a private mount namespace that outlives the program (so that a
// restart after a power cut finds the same profile): the program runs in it through `wrapper`.
async function smallDiskFor(dir) {
  const holder = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
    `mount -t tmpfs -o size=${DISK_MB}m zelvane-e2e-profile "$0" && exec sleep 3600`, dir], { stdio: 'ignore' });
  await waitFor('the small disk', () =>
    spawnSync('nsenter', ['-t', String(holder.pid), '-m', '--', 'mountpoint', '-q', dir]).status === 0, { timeout: 10000 });
  return { pid: holder.pid, wrapper: ['nsenter', '-t', String(holder.pid), '-m', '--'], release: () => holder.kill('SIGKILL') };
}
// Fills the file system to its last byte: what is left after the big filler goes to small ones.
function fillToTheLastByte(pid, dir, name) {
  fill(pid, dir, 256 * 1024, name);
  inProfileNamespace(pid, 'sh', '-c',
    `i=0; while [ $i -lt 256 ] && head -c 4096 /dev/zero > '${dir}/${name}-'$i 2>/dev/null; do i=$((i+1)); done; true`);
}
const freeDisk = (pid, dir) => inProfileNamespace(pid, 'sh', '-c', `rm -f '${dir}'/filler-*`);

const notice = (page) => page.evaluate(() => document.querySelector('[data-testid="disk-low-notice"]')?.textContent.trim() ?? null);

export const tests = [
  ...skipUnless(ready, FILE, {
    name: 'the profile disk fills while the store refuses and the applicant answers: nothing kept is lost, a notice shows; space and store back, the finish stores every chunk, picture and answer',
    timeoutMs: 10 * 60000,
    async run(ctx) {
      const profileDir = mkdtempSync(join(tmpdir(), 'zelvane-e2e-disk-'));
      const env = { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags() };
      const wrapper = ['unshare', '-m', '--propagation', 'private', 'sh', '-c',
        `mount -t tmpfs -o size=${DISK_MB}m zelvane-e2e-profile "$0" && exec "$@"`, profileDir];
      try {
        await fetch(endpoints.analytics.events, { method: 'DELETE' });
        const app = await ctx.launch({ profileDir, env, wrapper });
        const page = await app.connect();
        const pid = app.proc.pid;
        await signedIn(page, APPLICANT);
        await enterExam(page, EXAM);
        await waitFor('the uploaders', async () => (await examHook(page))?.uploaders === true, { timeout: 20000 });
        const { folderId } = await examHook(page);
        await s3Fault('refuse', 3600);

        // Something is kept on disk before it fills: the first screen pictures.
        await waitFor('screen pictures waiting', async () => ((await examHook(page)).waiting?.pictures ?? 0) >= 3,
                      { timeout: 60000, interval: 1000 });
        // The disk fills to its last megabyte (another program, say), and stays full while the
        // applicant answers and a camera chunk or two are recorded.
        fill(pid, profileDir, 1024 * 1024, 'filler-1');
        await press(page, optionSelector('2'));
        await answerSecondAndThird(page, TYPED);
        // Whatever the pages gave back to the disk when they stopped writing is taken too.
        let seen = null;
        let during = null;
        await waitFor('two camera chunks waiting', async () => {
          seen ??= await notice(page);
          if (seen) fill(pid, profileDir, 256 * 1024, `filler-${Date.now()}`);
          return (during = await examHook(page)).waiting.chunks >= 2;
        }, { timeout: 150000, interval: 2000 })
          .catch((e) => { throw new Error(`${e.message}: ${JSON.stringify(during)}`); });
        console.log(`      disk full: notice "${seen}"; waiting ${JSON.stringify(during.waiting)}; ${freeBytes(pid, profileDir)} bytes free`);
        const lowEvents = await analyticsEvents('waiting_uploads_disk_low');

        // Space comes back; the notice goes once the pages write again; then the store comes back.
        inProfileNamespace(pid, 'sh', '-c', `rm -f '${profileDir}'/filler-*`);
        console.log(`      space back: ${freeBytes(pid, profileDir)} bytes free`);
        await waitFor('the notice gone', async () => (await notice(page)) === null, { timeout: 60000, interval: 1000 });
        await admin('/_test/faults?service=s3', 'DELETE');

        await clickAt(page, '[data-testid="exam-finish"]');
        await waitDialog(page, 'exam-finish-dialog');
        await clickAt(page, '[data-testid="exam-finish-confirm"]');
        await waitDialog(page, 'exam-completed-dialog', 4 * 60000);
        const after = await examHook(page);
        assertEqual([after.health.pendingChunks, after.health.rejectedChunks ?? 0], [0, 0], 'pending and given-up objects at the end');

        const now = storedUnder(folderId);
        const cam = now.webcam.map(indexOf);
        const pics = now.desktop.map(indexOf);
        assert(cam.length >= 2 && consecutive(cam), `camera chunk indexes: ${cam}`);
        assert(pics.length >= 10 && consecutive(pics), `screen picture indexes: ${pics}`);
        assertEqual(cameraChunksNotDecoding(now.objects), [], 'camera chunks that do not decode on their own');
        const errors = (await analyticsEvents('chunk_upload_error')).map((e) => e.properties);
        assertEqual(errors.filter((p) => ['chunk_upload_given_up', 'chunks_left_pending'].includes(p.error)), [], 'given up or left');
        await waitFor('every answer at the back end', async () =>
          Object.keys(await storedAnswers(EXAM, EXPECTED)).length === 3, { timeout: 30000 });
        assertEqual(await storedAnswers(EXAM, EXPECTED), EXPECTED, 'stored answers');
        console.log(`      stored: ${cam.length} camera chunks, ${pics.length} screen pictures, 3 answers`);
        // The applicant was told, and so was the supervisor.
        assert(seen, 'no notice of the full disk was shown');
        assert(lowEvents.length >= 1, 'no analytics event of the full disk');
        await app.stop();
      } finally {
        await admin('/_test/faults?service=s3', 'DELETE').catch(() => {});
        await clearFaults().catch(() => {});
        rmSync(profileDir, { recursive: true, force: true });
      }
    },
  }, why),
  ...skipUnless(ready, FILE, {
    name: 'answers on a full profile disk: full at sign-in, an answer refused, a block, freed: the dialog says kept only when it is, and the answer survives a power cut; full at an answer, freed, a newer answer refused, a power cut: the newer one is stored',
    timeoutMs: 8 * 60000,
    async run(ctx) {
      const profileDir = mkdtempSync(join(tmpdir(), 'zelvane-e2e-journal-disk-'));
      const disk = await smallDiskFor(profileDir);
      const env = { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags() };
      let app = null;
      const start = async () => {
        app = await ctx.launch({ profileDir, key: app?.key, env, wrapper: disk.wrapper });
        return app.connect();
      };
      const stored = async (question, respuestas) => {
        const expected = { [question]: { idEstado: '3', respuestas } };
        await waitFor(`${question} stored as ${JSON.stringify(respuestas)}`, async () =>
          JSON.stringify(await storedAnswers(MEMORY_EXAM, expected)) === JSON.stringify(expected), { timeout: 45000 })
          .catch(async (e) => { throw new Error(`${e.message} (stored ${JSON.stringify(await storedAnswers(MEMORY_EXAM, { 7001: 1, 7002: 1 }))})`); });
      };
      try {
        // The disk is full when the applicant signs in: the journal cannot even be opened. It stays
        // full through an answer refused by the back end and a block. What the dialog says is
        // checked against the disk by a power cut: said kept, the answer is there at the restart;
        // said not safe, it is kept once the space is back, and the dialog then says so.
        let page = await start();
        fillToTheLastByte(disk.pid, profileDir, 'filler-1');
        await signedIn(page, MEMORY);
        await enterExam(page, MEMORY_EXAM);
        await refuseOperation('SaveRespuesta', 503);
        await press(page, optionSelector('2'));
        await sendAction({ user: MEMORY.username, tipo: 'BLOCK_EXAM' });
        await waitDialog(page, 'exam-blocked-dialog');
        await clickAt(page, '[data-testid="exam-blocked-accept"]');
        const pendingNotice = () => page.evaluate(() => document.querySelector('[data-testid="exam-answers-pending"]')?.textContent.trim() ?? null);
        let text = null;
        await waitFor('the notice of answers not saved', async () => (text = await pendingNotice()) !== null, { timeout: 60000, interval: 500 });
        console.log(`      block, disk full: "${text}"; read back from the page: ${(await keptKeys(page, 'zelvane.kept-answer.')).length}`);
        const saidKept = text.startsWith(KEPT_NOTICE);
        assert(saidKept || text.startsWith(UNSAFE_NOTICE), `the notice: "${text}"`);
        if (!saidKept) {
          freeDisk(disk.pid, profileDir);
          await waitFor('the notice that the answer is kept', async () => (text = await pendingNotice())?.startsWith(KEPT_NOTICE),
            { timeout: 30000, interval: 500 }).catch((e) => { throw new Error(`${e.message}: "${text}"`); });
          console.log(`      block, space back: "${text}"`);
        }
        await powerCut(app);
        freeDisk(disk.pid, profileDir);
        await clearFaults();
        page = await start();
        await signedIn(page, MEMORY);
        await stored('7001', choice(2));

        // The disk fills as the applicant answers (stored at once); the space comes back; a newer
        // answer while saves are refused; a power cut.
        await enterExam(page, MEMORY_EXAM);
        await clickAt(page, '[data-testid="exam-next"]');
        await waitQuestion(page, 2);
        await fetch(endpoints.analytics.events, { method: 'DELETE' });
        fillToTheLastByte(disk.pid, profileDir, 'filler-2');
        await chooseOptions(page, ['a', 'c']);
        await stored('7002', choice('a', 'c'));
        // When the journal could not write them (a small write may still fit a page the disk had
        // given already), the notice names the answers and analytics hears it.
        let full = null;
        await waitFor('a notice', async () => (full = await notice(page)) !== null, { timeout: 15000, interval: 500 }).catch(() => {});
        console.log(`      disk full at an answer: notice "${full}"`);
        if (/respuestas/.test(full ?? '')) {
          await waitFor('analytics told of answers in memory only', async () =>
            (await analyticsEvents('kept_answers_memory_only')).length > 0, { timeout: 30000, interval: 1000 });
        }
        freeDisk(disk.pid, profileDir);
        await sleep(5000);
        await refuseOperation('SaveRespuesta', 503);
        await press(page, optionSelector('b'));
        await waitFor('the newer answer on disk', async () => (await keptKeys(page, 'zelvane.kept-answer.')).length > 0,
          { timeout: 20000, interval: 500 }).catch(() => console.log('      the newer answer is not seen on disk'));
        await powerCut(app);
        await clearFaults();
        page = await start();
        await signedIn(page, MEMORY);
        await stored('7002', choice('a', 'c', 'b'));
        await app.stop();
      } finally {
        await clearFaults().catch(() => {});
        if (app) await app.kill().catch(() => {});
        disk.release();
        rmSync(profileDir, { recursive: true, force: true });
      }
    },
  }, why),
];
