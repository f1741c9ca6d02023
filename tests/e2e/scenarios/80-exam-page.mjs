// The exam list and the supervised exam page in the real window, against the
// local stand-ins: a remote block, a recording the uploader cannot use, a
// time-out, and last a whole exam (forbidden program, blocked combination, a
// camera that shows no person for a while, answers of every kind, the finish
// and its uploads), with the process figures of a steady exam printed.
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 80-exam
// The tests share the stand-ins' data and run in this order: the first three
// leave exam 9001 startable, the whole exam finishes it.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { printProfile, startProfile } from '../cpu-profile.mjs';
import { assert, assertEqual, clickAt, onDisplay, runOptions, skipUnless, sleep, waitFor } from '../lib.mjs';
import {
  EXAMS_PATH, admin, analyticsEvents, cameraFlags, chooseDevices, dialogOpen, endpoints, examCards, graphqlRequests,
  openExamList, sendAction, signIn, startExam, table, waitDialog, writeY4m,
  storedObjects, decodes, examHook,
} from '../exam-helpers.mjs';

export const group = 'own';
const FILE = '80-exam-page.mjs';

const { build } = runOptions();
const missing = build ? ['pelcroft', 'libonnxruntime.so', 'yolov8n.onnx'].filter((f) => !existsSync(resolve(build, 'bin', f)))
                      : ['(no --build)'];
const tools = ['xcalc', 'xev', 'ffprobe', 'convert'].filter((t) => spawnSync('which', [t]).status !== 0);
const ready = Boolean(endpoints) && missing.length === 0 && tools.length === 0;
const why = !endpoints ? 'needs the stand-ins (run inside standins/with-standins.sh)'
  : missing.length ? `missing in the build: ${missing.join(', ')}` : `missing tools: ${tools.join(', ')}`;

let workDir = null;
function dir() {
  workDir ??= mkdtempSync(join(tmpdir(), 'zelvane-e2e-exam-'));
  return workDir;
}
process.on('exit', () => { if (workDir) rmSync(workDir, { recursive: true, force: true }); });

async function signedInWindow(ctx, y4m) {
  const app = await ctx.launch({ env: { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags(y4m) } });
  const page = await app.connect();
  await signIn(page);
  await chooseDevices(page);
  return { app, page };
}

const stateRows = async (id) => (await table('state_changes')).filter((r) => r.id_aplicante_examen === id)
  .map((r) => [r.mutation, r.id_estado]);
const onList = (page) => page.evaluate((p) => location.pathname === p, EXAMS_PATH);
// Is a process with this command name running?
const running = (name) => spawnSync('pgrep', ['-x', name]).status === 0;

function probe(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name,width,height',
                                  '-of', 'json', file], { encoding: 'utf8' });
  return r.status === 0 ? JSON.parse(r.stdout).streams : { error: r.stderr };
}

// Drags with the X server's pointer from the centre of one element of the page to the centre of
// another, in small steps as a hand moves; `held` runs over the target before the button is let go.
async function xDrag(display, pid, page, fromSelector, toSelector, held) {
  const [win] = (onDisplay(display, 'xdotool', 'search', '--onlyvisible', '--pid', String(pid)) ?? '').split('\n').filter(Boolean);
  assert(win, 'no visible window of the program');
  await page.evaluate((s) => document.querySelector(s).scrollIntoView({ block: 'center' }), fromSelector);
  const [from, to] = await page.evaluate((selectors) => selectors.map((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: (r.left + r.width / 2) * devicePixelRatio, y: (r.top + r.height / 2) * devicePixelRatio,
             inside: r.top >= 0 && r.bottom <= innerHeight && r.left >= 0 && r.right <= innerWidth };
  }), [fromSelector, toSelector]);
  assert(from.inside && to.inside, `both ends in view: ${JSON.stringify([from, to])}`);
  const moveTo = (x, y) => assert(onDisplay(display, 'xdotool', 'mousemove', '--window', win, String(Math.round(x)), String(Math.round(y))) !== null,
                                  'xdotool mousemove failed');
  moveTo(from.x, from.y);
  assert(onDisplay(display, 'xdotool', 'mousedown', '1') !== null, 'xdotool mousedown failed');
  try {
    for (let i = 1; i <= 10; i++) {
      await sleep(30);
      moveTo(from.x + ((to.x - from.x) * i) / 10, from.y + ((to.y - from.y) * i) / 10);
    }
    await held();
  } finally {
    onDisplay(display, 'xdotool', 'mouseup', '1');
  }
}

// Drags with a finger from the centre of one element to the centre of another, through the
// engine's touch input (the X server has no touch device to drive).
async function touchDrag(page, fromSelector, toSelector) {
  const [from, to] = await page.evaluate((selectors) => selectors.map((s) => {
    const r = document.querySelector(s).getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }), [fromSelector, toSelector]);
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
    const touch = (type, points) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: points });
    await touch('touchStart', [from]);
    for (let i = 1; i <= 10; i++)
      await touch('touchMove', [{ x: from.x + ((to.x - from.x) * i) / 10, y: from.y + ((to.y - from.y) * i) / 10 }]);
    await touch('touchEnd', []);
    await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: false });
  } finally {
    await cdp.detach().catch(() => {});
  }
}

// Every frame of a recording chunk decodes: ffmpeg reads it to the end without an error.
export const tests = [
  ...skipUnless(ready, FILE, {
    name: 'exam list: the cards and the blocked-programs dialog; a remote block ends the exam with no state, and leaving stops the killer',
    async run(ctx) {
      const { page } = await signedInWindow(ctx);
      const cards = await openExamList(page, { 9001: 'startWithPreflight', 9002: 'outOfSchedule', 9003: 'finished' });
      assertEqual(cards.map((c) => [c.id, c.footer, c.button]), [
        ['9001', 'startWithPreflight', 'Iniciar examen'],
        ['9002', 'outOfSchedule', 'Fuera de horario'],
        ['9003', 'finished', 'Examen finalizado'],
      ], 'cards');
      const body = await page.evaluate(() => document.querySelector('[data-exam-id="9001"]').textContent.replace(/\s+/g, ' '));
      assert(body.includes('Horario: Del 2025-01-01 08:00 al 2030-12-31 20:00') && body.includes('Espacio virtual: Aula virtual A'),
             `card body: ${body}`);
      await fetch(endpoints.analytics.events, { method: 'DELETE' });
      // Earlier scenarios may have opened this exam already: count from here.
      const conexionsBefore = (await graphqlRequests('SaveConexion')).length;

      // The dialog lists the configuration's programs.
      await clickAt(page, '[data-exam-id="9001"] [data-testid="exam-start-preflight"]');
      const dialog = await waitDialog(page, 'blocked-programs-dialog');
      assert(dialog.text.startsWith('Aplicaciones no permitidas'), `dialog: ${dialog.text}`);
      assertEqual(await page.evaluate(() => [...document.querySelectorAll('[data-testid="blocked-programs-list"] li')].map((l) => l.textContent)),
                  ['gnome-calculator', 'gedit', 'xcalc', 'firefox', 'discord'], 'program lines');
      await clickAt(page, '[data-testid="exam-start-confirm"]');
      await waitFor('the exam page', () => page.evaluate(() => location.pathname.endsWith('/realizar-examen/9001')));
      await waitFor('the uploaders', async () => (await examHook(page))?.uploaders === true, { timeout: 20000 });
      assertEqual((await graphqlRequests('SaveConexion')).length - conexionsBefore, 1, 'SaveConexion requests');
      const started = await waitFor('exam_start_requested', async () => (await analyticsEvents('exam_start_requested'))[0]);
      assertEqual([started.properties.idAplicanteExamen, started.properties.viaPreflight], ['9001', true], 'exam_start_requested');

      // The killer runs: a forbidden program is ended.
      const victim = spawn('xcalc', [], { env: { ...process.env, DISPLAY: ctx.display }, stdio: 'ignore' });
      const ended = await Promise.race([new Promise((r) => victim.once('exit', () => r(true))), sleep(4000).then(() => false)]);
      assert(ended, 'xcalc still runs during the exam');

      await sendAction({ tipo: 'BLOCK_EXAM' });
      const blocked = await waitDialog(page, 'exam-blocked-dialog');
      assert(blocked.text.startsWith('Examen Bloqueado') &&
             blocked.text.includes('Su examen ha sido bloqueado por un supervisor. Será redirigido a la pantalla de exámenes.'),
             `blocked dialog: ${blocked.text}`);
      // It cannot be dismissed.
      await page.keyboard.press('Escape');
      await sleep(300);
      assert(await dialogOpen(page, 'exam-blocked-dialog'), 'Escape closed the blocked dialog');
      await clickAt(page, '[data-testid="exam-blocked-accept"]');
      await waitFor('the exam list', () => onList(page), { timeout: 20000 });
      assertEqual(await page.evaluate(() => window.__zelvaneStores?.ExamBlockedStore.isBlocked ?? null), false, 'blocked flag reset');
      assertEqual(await stateRows('9001'), [], 'states sent for a block');

      // Leaving stopped the killer: a forbidden program now lives on.
      await sleep(1500);
      const survivor = spawn('xcalc', [], { env: { ...process.env, DISPLAY: ctx.display }, stdio: 'ignore' });
      try {
        const gone = await Promise.race([new Promise((r) => survivor.once('exit', () => r(true))), sleep(3000).then(() => false)]);
        assert(!gone, 'xcalc was ended after the exam page was left');
      } finally {
        survivor.kill('SIGKILL');
      }
    },
  }, why),

  ...skipUnless(ready, FILE, {
    name: 'exam page: a recording the uploader cannot use opens the fatal dialog, which leads back to the list with no state',
    async run(ctx) {
      const { page } = await signedInWindow(ctx);
      await openExamList(page, { 9001: 'startWithPreflight' });
      await startExam(page, '9001');
      await waitFor('the recorder', async () => (await examHook(page))?.recorderStarted === true, { timeout: 20000 });
      // The first chunk of the recording is not a recording at all.
      await page.evaluate(() => window.__zelvaneExamTest.recorderChunk([...new TextEncoder().encode('not a recording')], 'text/plain'));
      const fatal = await waitDialog(page, 'exam-fatal-dialog');
      assert(fatal.text.startsWith('Problema de transmisión de video') &&
             fatal.text.includes('El navegador devolvió un formato de grabación no soportado para procesar chunks.'),
             `fatal dialog: ${fatal.text}`);
      // The capture stopped: the camera stream's tracks have ended.
      await waitFor('the camera stream to end', () => page.evaluate(() => {
        const stream = document.getElementById('videoPreview')?.srcObject;
        return stream == null || !stream.active;
      }));
      await clickAt(page, '[data-testid="exam-fatal-return"]');
      await waitFor('the exam list', () => onList(page), { timeout: 20000 });
      assertEqual(await stateRows('9001'), [], 'states sent for a fatal failure');
      const failed = await waitFor('the fatal report', async () =>
        (await analyticsEvents('operation_failed')).find((e) => e.properties?.operation === 'exam.video_transmission_fatal'));
      assertEqual([failed.properties.reason, failed.properties.mimeType], ['unsupported_media_format', 'text/plain'], 'fatal report');
    },
  }, why),

  ...skipUnless(ready, FILE, {
    name: 'exam page: the time running out opens the time-out dialog, whose button sends the states "5" and opens the list',
    async run(ctx) {
      // Exam 9002 (nothing blocked, no recording) with a few seconds left.
      await admin('/_test/schedules', 'POST', { idHorario: '402', remainingSeconds: 10 });
      const { page } = await signedInWindow(ctx);
      await openExamList(page, { 9002: 'start' });
      await startExam(page, '9002');
      const timer = await waitFor('the countdown', () => page.evaluate(() =>
        document.querySelector('[data-testid="exam-timer"]')?.textContent.trim()));
      assert(/^00:00:0\d$/.test(timer), `countdown ${timer}`);
      const timeout = await waitDialog(page, 'exam-timeout-dialog', 15000);
      assert(timeout.text.startsWith('Tiempo Agotado') &&
             timeout.text.includes('El tiempo para realizar el examen ha terminado. Su examen será finalizado automáticamente.'),
             `time-out dialog: ${timeout.text}`);
      assertEqual(await stateRows('9002'), [], 'states before the button');
      await clickAt(page, '[data-testid="exam-timeout-accept"]');
      await waitFor('the exam list', () => onList(page), { timeout: 20000 });
      await waitFor('the states "5"', async () => (await stateRows('9002')).length === 2);
      assertEqual((await stateRows('9002')).sort(), [['sp', '5'], ['tg', '5']], 'states');
    },
  }, why),

  ...skipUnless(ready, FILE, {
    name: 'whole exam: forbidden program, blocked combination, no person in view, answers of every kind, finish and uploads',
    async run(ctx) {
      // The camera shows a cat (no person) for 10 s, then a person for 10 s, in a loop.
      const y4m = writeY4m(dir(), [['chelsea.png', 10], ['astronaut.png', 10]], 2);
      const { app, page } = await signedInWindow(ctx, y4m);
      await openExamList(page, { 9001: 'startWithPreflight' });
      await fetch(endpoints.analytics.events, { method: 'DELETE' });
      await startExam(page, '9001');
      const examStartedAt = Date.now();
      await waitFor('the uploaders', async () => (await examHook(page))?.uploaders === true, { timeout: 20000 });
      const profile = startProfile(app.proc.pid);

      // 1. A forbidden program is ended within about two seconds and saved.
      const xcalcStart = Date.now();
      const victim = spawn('xcalc', [], { env: { ...process.env, DISPLAY: ctx.display }, stdio: 'ignore' });
      const endedAt = await Promise.race([new Promise((r) => victim.once('exit', () => r(Date.now()))), sleep(5000).then(() => null)]);
      assert(endedAt !== null, 'xcalc still runs 5 s after its start');
      console.log(`      xcalc ended ${endedAt - xcalcStart} ms after its start`);
      assert(endedAt - xcalcStart <= 2500, `xcalc ended only after ${endedAt - xcalcStart} ms`);
      const osEvent = await waitFor('SaveEventoOS', async () =>
        (await table('events_os')).map((r) => JSON.parse(r.input)).find((i) => i.programaDetectado === 'xcalc'));
      assertEqual([osEvent.tipoEvento, osEvent.idAplicanteExamen, osEvent.idExamen, osEvent.idAplicacion, osEvent.idInstitucion],
                  ['BLACKLISTED_PROCESS_DETECTED', '9001', '31', '10', '1'], 'SaveEventoOS input');

      // 2. A blocked combination never reaches another window; a plain key does.
      const xev = spawn('xev', ['-name', 'zelvane-e2e-xev'], { env: { ...process.env, DISPLAY: ctx.display }, stdio: ['ignore', 'pipe', 'ignore'] });
      let xevOut = '';
      xev.stdout.on('data', (d) => { xevOut += d; });
      try {
        const win = await waitFor('the xev window', () => onDisplay(ctx.display, 'xdotool', 'search', '--name', '^zelvane-e2e-xev$'));
        onDisplay(ctx.display, 'xdotool', 'windowactivate', '--sync', win.split('\n')[0]);
        await sleep(300);
        onDisplay(ctx.display, 'xdotool', 'key', 'ctrl+c');
        onDisplay(ctx.display, 'xdotool', 'key', 'x');
        await waitFor('the plain key at xev', () => xevOut.includes('(keysym 0x78, x)'), { timeout: 5000 });
        assert(!xevOut.includes('(keysym 0x63, c)'), 'the blocked Ctrl+C reached the other window');
      } finally {
        xev.kill('SIGKILL');
      }
      const pressed = await waitFor('"shortcut_pressed" at the analytics stand-in', async () =>
        (await analyticsEvents('shortcut_pressed'))[0], { timeout: 20000 });
      assert(/control\+KeyC/i.test(pressed.properties.shortcut), `shortcut ${pressed.properties.shortcut}`);

      // 3. An answer of each kind.
      const saved = async () => (await table('answers')).filter((a) => a.id_aplicante_examen === '9001');
      await clickAt(page, '[data-testid="option"]');
      await waitFor('the choice saved', async () => (await saved()).some((a) => a.id_pregunta === '7001' && a.id_estado === '3'));
      for (const next of ['7002', '7003']) {
        await clickAt(page, '[data-testid="exam-next"]');
        await waitFor(`question ${next}`, () => page.evaluate((n) =>
          document.querySelector('[data-testid="exam-question-line"]').textContent.includes(`Pregunta ${n}`), next.slice(-1)));
      }
      await waitFor('the text area', () => page.evaluate(() => document.querySelector('[data-testid="open-answer-text"]') !== null));
      await page.evaluate(() => document.querySelector('[data-testid="open-answer-text"]').focus());
      await page.keyboard.type('Una respuesta escrita');
      await clickAt(page, '[data-testid="exam-next"]');
      await waitFor('the column relation', () => page.evaluate(() => document.querySelector('[data-testid="left-item"]') !== null));
      // As its instruction says: H2O dragged onto Agua with the X server's pointer.
      await xDrag(ctx.display, app.proc.pid, page, '[data-testid="left-item"][data-item-id="11"]',
                  '[data-testid="right-item"][data-item-id="22"]', async () => {
        const view = () => page.evaluate(() => JSON.stringify({
          ghost: document.querySelector('[data-testid="drag-ghost"]')?.textContent.trim() ?? null,
          target: [...document.querySelectorAll('[data-drop-target="true"]')].map((e) => e.textContent.trim()),
        }));
        const wanted = JSON.stringify({ ghost: 'H2O', target: ['Agua'] });
        await waitFor(`${wanted} while dragged`, async () => (await view()) === wanted, { timeout: 5000 })
          .catch(async (e) => { throw new Error(`${e.message} (shows ${await view()})`); });
      });
      await waitFor('the pair H2O → Agua', () => page.evaluate(() =>
        [...document.querySelectorAll('[data-testid="pair-row"]')].map((r) => r.textContent.replace(/\s+/g, ' ').trim())
          .join() === 'H2O → Agua Quitar'));
      // And NaCl onto Sal de mesa with a finger, through the engine's touch input.
      await touchDrag(page, '[data-testid="left-item"][data-item-id="12"]', '[data-testid="right-item"][data-item-id="23"]');
      await waitFor('the pair NaCl → Sal de mesa', () => page.evaluate(() =>
        [...document.querySelectorAll('[data-testid="pair-row"]')].map((r) => r.textContent.replace(/\s+/g, ' ').trim())
          .join() === 'H2O → Agua Quitar,NaCl → Sal de mesa Quitar'));
      await waitFor('three answered questions', async () => {
        const rows = await saved();
        return ['7001', '7003', '7004'].every((id) => rows.some((a) => a.id_pregunta === id && a.id_estado === '3'));
      });
      const open = (await saved()).find((a) => a.id_pregunta === '7003');
      assertEqual(JSON.parse(open.detalle).respuestas[0].idRespuestaSeleccionada, 'Una respuesta escrita', 'typed answer');
      const relation = (await saved()).find((a) => a.id_pregunta === '7004');
      assertEqual(JSON.parse(relation.detalle).respuestas, [{ idRespuesta: '11', idRespuestaSeleccionada: '22' },
                                                           { idRespuesta: '12', idRespuestaSeleccionada: '23' }], 'dragged pairs');

      // 4. No person in view: an AI event saved with the key of a stored camera chunk.
      // Earlier attempts of this exam close their open events when their recording ends, so the
      // event looked for is the one that names this attempt's folder.
      const { folderId } = await examHook(page);
      const aiEvent = await waitFor('SaveEventoIA for no person', async () =>
        (await table('events_ia')).map((r) => JSON.parse(r.input))
          .find((i) => i.tipoEvento === 'NO_PEOPLE_FOUND' && i.chunkKeys.includes(`/sessions/${folderId}/`)), { timeout: 60000 });
      assert(JSON.parse(aiEvent.chunkKeys).every((k) => k.includes(`/sessions/${folderId}/webcam/chunks/`)),
             `chunk keys ${aiEvent.chunkKeys} outside the attempt folder ${folderId}`);

      // Steady exam figures, then the finish.
      printProfile(`steady exam, ${Math.round((Date.now() - examStartedAt) / 1000)} s after the start`, profile.stop());

      await clickAt(page, '[data-testid="exam-finish"]');
      const confirm = await waitDialog(page, 'exam-finish-dialog');
      assert(confirm.text.startsWith('¿Desea dar su aplicación como terminada?'), `confirm: ${confirm.text}`);
      await clickAt(page, '[data-testid="exam-finish-confirm"]');
      const done = await waitDialog(page, 'exam-completed-dialog', 60000);
      assert(done.text.startsWith('Aplicación finalizada') && done.text.includes('Su Aplicación se ha subido y se ha finalizado exitosamente'),
             `completion dialog: ${done.text}`);
      await waitFor('the upload and finish dialogs to close', async () =>
        !(await dialogOpen(page, 'exam-upload-dialog')) && !(await dialogOpen(page, 'exam-finish-dialog')), { timeout: 3000 });
      const after = await examHook(page);
      assertEqual(after.health.pendingChunks, 0, 'pending chunks');
      assertEqual((await stateRows('9001')).sort(), [['sp', '4'], ['tg', '4']], 'states');

      // 5. The attempt's folder holds decodable camera chunks and screen pictures.
      const objects = [...storedObjects()].filter(([k]) => k.includes(`/sessions/${folderId}/`));
      const webcam = objects.filter(([k]) => /\/webcam\/chunks\/\d+\.webm$/.test(k));
      const desktop = objects.filter(([k]) => /\/desktop\/chunks\/\d+\.png$/.test(k));
      assert(webcam.length >= 2, `camera chunks: ${webcam.map(([k]) => k)}`);
      assert(desktop.length >= 2, `screen pictures: ${desktop.map(([k]) => k)}`);
      assertEqual(objects.length, webcam.length + desktop.length, 'other objects in the attempt folder');
      for (const [key, file] of webcam) {
        const streams = probe(file);
        assert(Array.isArray(streams) && streams.some((s) => s.codec_type === 'video' && s.width === 640 && s.height === 480),
               `${key}: ${JSON.stringify(streams)}`);
        assertEqual(decodes(file), true, `${key} decodes`);
      }
      for (const [key, file] of desktop.slice(0, 3)) {
        const streams = probe(file);
        assert(Array.isArray(streams) && streams[0]?.codec_name === 'png' && streams[0].width > 0, `${key}: ${JSON.stringify(streams)}`);
      }
      console.log(`      ${webcam.length} camera chunks and ${desktop.length} screen pictures in sessions/${folderId}`);

      await clickAt(page, '[data-testid="exam-completed-accept"]');
      await waitFor('the exam list', () => onList(page), { timeout: 20000 });
      await waitFor('card 9001 finished', async () =>
        (await examCards(page)).find((c) => c.id === '9001')?.footer === 'finished');
      assert(!running('xcalc'), 'an xcalc is left running');
    },
  }, why),
];
