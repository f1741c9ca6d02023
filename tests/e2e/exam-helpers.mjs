// Shared steps of the exam-page tests and the exam measurement: the stand-ins'
// admin and analytics endpoints, a fake camera file made from photos, signing
// in through the sign-in page, opening the exam list and starting an exam,
// answering its questions and reading what the back end stored of them.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { adminCall, assert, assertEqual, clickAt, processTable, sleep, subtree, TESTDATA, waitFor } from './lib.mjs';

export const READY = { username: 'aspirante.listo', password: 'Listo#2025' };
export const APP = { idInstitucion: '1', idAplicacion: '10' };
export const EXAMS_PATH = `/user/${APP.idInstitucion}/${APP.idAplicacion}/examenes`;
export const examPath = (id) => `/user/${APP.idInstitucion}/${APP.idAplicacion}/realizar-examen/${id}`;

const endpointsFile = process.env.ZELVANE_STANDINS_ENDPOINTS;
export const endpoints = endpointsFile ? JSON.parse(readFileSync(endpointsFile, 'utf8')) : null;

export const admin = (path, method = 'GET', body = undefined) => adminCall(endpoints, path, method, body);
export const table = (name) => admin(`/_test/tables/${name}`);
export const graphqlRequests = (operationName) =>
  admin(`/_test/graphql-requests?transport=http&operationName=${encodeURIComponent(operationName)}`);
export const sendAction = (body) => admin('/actions', 'POST', { user: READY.username, ...body });
/** The lifetime of the tokens the user pool issues from now on. */
export const setTokenLifetime = (seconds) => admin('/_test/token-lifetime', 'POST', { seconds });
/** Makes `field` of the GraphQL API fail (`times` -1: until the faults are cleared). */
export const failField = (field, times = -1) => admin('/_test/faults', 'POST', { field, message: `${field} unavailable`, times });
export const clearFaults = () => admin('/_test/faults', 'DELETE');
/** Every request of the GraphQL operation `operationName` gets HTTP `status` until the faults are cleared. */
export const refuseOperation = (operationName, status = 503) =>
  admin('/_test/faults', 'POST', { operationName, status, times: -1 });
/** Runs `steps` while every `operationName` request gets HTTP `status`; the faults are cleared after, whatever happens. */
export async function whileRefused(operationName, status, steps) {
  await refuseOperation(operationName, status);
  try {
    return await steps();
  } finally {
    await clearFaults();
  }
}
/** The object store stalls (accepts, never answers) or refuses connections for `seconds`. */
export const s3Fault = (mode, seconds) => admin('/_test/faults', 'POST', { service: 's3', mode, seconds });

export async function analyticsEvents(event) {
  const res = await fetch(`${endpoints.analytics.events}?event=${encodeURIComponent(event)}`);
  return res.json();
}

// Objects stored by the stand-in object store: key -> file.
export function storedObjects() {
  const root = join(dirname(process.env.ZELVANE_STANDINS_ENDPOINTS), 's3', endpoints.s3.bucket);
  const out = new Map();
  const walk = (d) => {
    if (!existsSync(d)) return;
    for (const name of readdirSync(d)) {
      const p = join(d, name);
      if (statSync(p).isDirectory()) walk(p);
      else if (name.endsWith('._S3rver_object')) out.set(relative(root, p).replace(/\._S3rver_object$/, ''), p);
    }
  };
  walk(root);
  return out;
}

// Every frame of a recording chunk decodes: ffmpeg reads it to the end without an
// error. Answers true, or the error text.
export function decodes(file) {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'null', '-'], { encoding: 'utf8' });
  return r.status === 0 && r.stderr.trim() === '' ? true : r.stderr.trim() || `exit ${r.status}`;
}

// A file that a player can seek in: ffprobe finds each of its tracks once and a duration.
// Answers true, or what is missing.
export function seekable(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration:stream=codec_name', '-of', 'json', file],
                      { encoding: 'utf8' });
  if (r.status !== 0 || r.stderr.trim() !== '') return r.stderr.trim() || `ffprobe exit ${r.status}`;
  const { format = {}, streams = [] } = JSON.parse(r.stdout);
  const codecs = streams.map((s) => s.codec_name);
  if (codecs.length === 0 || new Set(codecs).size !== codecs.length) return `tracks: ${codecs.join(', ')}`;
  return Number(format.duration) > 0 ? true : `duration: ${format.duration}`;
}

// Every stored camera chunk among `objects` (key -> file) plays on its own: answers the chunks
// that ffmpeg cannot read to the end by themselves, or that a player could not seek in, as
// [key, error].
export function cameraChunksNotDecoding(objects) {
  return [...objects]
    .filter(([key]) => /\/webcam\/chunks\/\d+\.webm$/.test(key))
    .map(([key, file]) => {
      const decoded = decodes(file);
      return [key, decoded === true ? seekable(file) : decoded];
    })
    .filter(([, result]) => result !== true);
}

// ---- fake camera ---------------------------------------------------------------------------

const IMAGES = resolve(TESTDATA, 'images');
const W = 640;
const H = 480;

function photoRgb(name) {
  const r = spawnSync('convert', [join(IMAGES, name), '-resize', `${W}x${H}^`, '-gravity', 'center', '-extent',
                                  `${W}x${H}`, '-depth', '8', 'rgb:-'], { maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`convert failed: ${r.stderr}`);
  if (r.stdout.length !== W * H * 3) throw new Error(`convert gave ${r.stdout.length} bytes`);
  return r.stdout;
}

// RGB to planar 4:2:0 (full-range BT.601, as "C420jpeg" declares).
function rgbToI420(rgb) {
  const y = Buffer.alloc(W * H);
  const u = Buffer.alloc((W / 2) * (H / 2));
  const v = Buffer.alloc((W / 2) * (H / 2));
  const clamp = (x) => Math.max(0, Math.min(255, Math.round(x)));
  for (let j = 0; j < H; j++) {
    for (let i = 0; i < W; i++) {
      const p = (j * W + i) * 3;
      y[j * W + i] = clamp(0.299 * rgb[p] + 0.587 * rgb[p + 1] + 0.114 * rgb[p + 2]);
    }
  }
  for (let j = 0; j < H / 2; j++) {
    for (let i = 0; i < W / 2; i++) {
      let r = 0, g = 0, b = 0;
      for (const [dj, di] of [[0, 0], [0, 1], [1, 0], [1, 1]]) {
        const p = ((2 * j + dj) * W + 2 * i + di) * 3;
        r += rgb[p]; g += rgb[p + 1]; b += rgb[p + 2];
      }
      r /= 4; g /= 4; b /= 4;
      u[j * (W / 2) + i] = clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
      v[j * (W / 2) + i] = clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
    }
  }
  return Buffer.concat([y, u, v]);
}

// A looping camera file at `fps`: each [photo, seconds] shows that photo for that long.
export function writeY4m(dir, scenes, fps = 2, fileName = 'camera.y4m') {
  const parts = [Buffer.from(`YUV4MPEG2 W${W} H${H} F${fps}:1 Ip A1:1 C420jpeg\n`)];
  for (const [name, seconds] of scenes) {
    const frame = rgbToI420(photoRgb(name));
    for (let i = 0; i < seconds * fps; i++) parts.push(Buffer.from('FRAME\n'), frame);
  }
  const file = join(dir, fileName);
  writeFileSync(file, Buffer.concat(parts));
  return file;
}

// The fake camera's file: 10 s of 640 × 480 at 30 frames per second (the engine
// plays it in a loop), uncompressed, so that reading it costs the engine little.
export function movingCamera(dir) {
  const file = join(dir, 'camera.y4m');
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i',
    'testsrc2=size=640x480:rate=30,noise=alls=16:allf=t+u,format=yuv420p', '-t', '10', '-f', 'yuv4mpegpipe', file],
    { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg could not write the camera file: ${r.stderr}`);
  return file;
}

export const cameraFlags = (y4m) =>
  `--use-fake-device-for-media-stream${y4m ? ` --use-file-for-fake-video-capture=${y4m}` : ''}`;

// ---- the window ----------------------------------------------------------------------------

// Types `values` (input id -> text) into the page's inputs, as the page hears typing.
export async function fillInputs(page, values) {
  await page.evaluate((entries) => {
    for (const [id, value] of entries) {
      const input = document.getElementById(id);
      input.value = value;
      input.dispatchEvent(new Event('input', { bubbles: true }));
    }
  }, Object.entries(values));
}

// Signs an applicant (the ready one by default) in through the sign-in page, from wherever the window is.
export async function signIn(page, user = READY) {
  if (await page.evaluate(() => location.pathname) !== '/guest/login')
    await page.evaluate(() => window.location.assign('/guest/login'));
  await waitFor('the sign-in form', () => page.evaluate(() =>
    document.querySelector('#username') !== null && document.querySelector('#password') !== null), { timeout: 20000 });
  await fillInputs(page, { username: user.username, password: user.password });
  await clickAt(page, '[data-testid="login-submit"]');
  await waitFor('the home page after sign-in', () => page.evaluate(() => location.pathname === '/user'),
                { timeout: 20000 });
}

// The top bar's "Cerrar sesión" and its confirmation, as a person does it; ends on the sign-in form
// (`timeout`: how long the sign-out may wait for what it settles first).
export async function signOutFromTopBar(page, timeout = 20000) {
  await waitFor('the log-out button', () => page.evaluate(() =>
    document.querySelector('[data-testid="logout-button"]') !== null), { timeout: 20000 });
  await clickAt(page, '[data-testid="logout-button"]');
  await waitFor('the confirmation dialog', () => page.evaluate(() =>
    document.querySelector('[data-testid="logout-confirm-button"]') !== null));
  await clickAt(page, '[data-testid="logout-confirm-button"]');
  await waitFor('the sign-in form', () => page.evaluate(() =>
    location.pathname === '/guest/login' && document.querySelector('[data-testid="login-submit"]') !== null &&
    !document.querySelector('[data-testid="login-submit"]').disabled), { timeout });
}

// Signs in unless the kept session already did (the sign-in page then moves on to the home page).
export async function signedIn(page, user = READY) {
  const where = () => page.evaluate(() => location.pathname === '/user' ? 'home'
    : location.pathname === '/guest/login' && document.querySelector('#username') ? 'sign-in' : null);
  await waitFor('the home page or the sign-in form', where, { timeout: 20000 });
  if (await where() === 'sign-in') await signIn(page, user);
}

// Stores the fake camera and microphone as the device check's choice, as the
// system-check page does once its tests have passed.
export async function chooseDevices(page) {
  await page.evaluate(async () => {
    const stream = await navigator.mediaDevices.getUserMedia({ video: true, audio: true });
    stream.getTracks().forEach((t) => t.stop());
    const devices = await navigator.mediaDevices.enumerateDevices();
    const videoId = devices.find((d) => d.kind === 'videoinput')?.deviceId;
    const audioId = devices.find((d) => d.kind === 'audioinput')?.deviceId;
    localStorage.setItem('systemConfigSettings', JSON.stringify({ videoId, audioId }));
  });
}

// Opens the exam list and waits until the given cards show the given footers
// (a card's footer changes as its remaining time and configuration arrive).
export async function openExamList(page, footers) {
  await page.evaluate((p) => location.assign(p), EXAMS_PATH);
  let cards = [];
  await waitFor(`the exam cards ${JSON.stringify(footers)}`, async () => {
    cards = await examCards(page);
    return cards.length > 0 && Object.entries(footers).every(([id, f]) => cards.find((c) => c.id === id)?.footer === f);
  }, { timeout: 20000 }).catch((e) => { throw new Error(`${e.message} (cards: ${JSON.stringify(cards)})`); });
  return cards;
}

export const examCards = (page) => page.evaluate(() =>
  [...document.querySelectorAll('[data-testid="exam-card"]')].map((c) => ({
    id: c.getAttribute('data-exam-id'),
    footer: c.getAttribute('data-footer'),
    title: c.querySelector('h3')?.textContent.trim(),
    button: c.querySelector('[data-testid="exam-card-footer"] button')?.textContent.trim() ?? null,
  })));

// Starts an exam from its card (through the blocked-programs dialog when the card offers it).
export async function startExam(page, id) {
  const card = `[data-testid="exam-card"][data-exam-id="${id}"]`;
  const footer = await page.evaluate((s) => {
    const el = document.querySelector(s);
    el.scrollIntoView({ block: 'center' });
    return el.getAttribute('data-footer');
  }, card);
  if (footer === 'startWithPreflight') {
    await clickAt(page, `${card} [data-testid="exam-start-preflight"]`);
    await waitFor('the blocked-programs dialog', () => page.evaluate(() =>
      document.querySelector('[data-testid="blocked-programs-dialog"]') !== null));
    await clickAt(page, '[data-testid="exam-start-confirm"]');
  } else {
    await clickAt(page, `${card} [data-testid="exam-start"]`);
  }
  await waitFor('the exam page', () => page.evaluate((p) => location.pathname === p, examPath(id)), { timeout: 20000 })
    .catch(async (e) => {
      await page.screenshot({ path: '/tmp/zelvane-e2e-start-exam.png' }).catch(() => {});
      throw new Error(`${e.message} (at ${await page.evaluate(() => location.pathname)}, cards ${JSON.stringify(await examCards(page))})`);
    });
  await waitFor('the first question', () => page.evaluate(() =>
    document.querySelector('[data-testid="question-placeholder"]') === null &&
    document.querySelector('[data-testid="exam-question-line"]')?.textContent.includes('Pregunta 1')), { timeout: 20000 });
}

// Chooses the devices, opens the exam list and starts `exam` from its card, which shows `footer`.
export async function enterExam(page, exam, footer = 'startWithPreflight') {
  await chooseDevices(page);
  await openExamList(page, { [exam]: footer });
  await startExam(page, exam);
}

// The exam page's test hook: its orchestration state, or null outside an exam.
export const examHook = (page) => page.evaluate(() => window.__zelvaneExamTest?.state() ?? null);

export const dialogOpen = (page, testid) =>
  page.evaluate((t) => document.querySelector(`[data-testid="${t}"]`) !== null, testid);

export async function waitDialog(page, testid, timeout = 20000) {
  await waitFor(`the dialog ${testid}`, () => dialogOpen(page, testid), { timeout });
  return page.evaluate((t) => {
    const d = document.querySelector(`[data-testid="${t}"]`);
    return {
      title: d.querySelector('[role="heading"]')?.textContent.trim() ?? d.querySelector('h2')?.textContent.trim(),
      text: d.textContent.replace(/\s+/g, ' ').trim(),
    };
  }, testid);
}

// ---- answering -----------------------------------------------------------------------------

// Clicks `selector` once it is scrolled into view: the window is small, and the
// options may lie below the fold of the question area.
export async function press(page, selector) {
  await page.evaluate((s) => document.querySelector(s).scrollIntoView({ block: 'center' }), selector);
  await clickAt(page, selector);
}

export const optionSelector = (id) => `[data-testid="option"][data-option-id="${id}"]`;

/** The ids of the options chosen on the question shown. */
export const chosenOptions = (page) => page.evaluate(() =>
  [...document.querySelectorAll('[data-testid="option"][data-chosen="true"]')].map((o) => o.dataset.optionId));

/** Chooses each option in turn, waiting until the page shows it chosen. */
export async function chooseOptions(page, ids) {
  for (const id of ids) {
    await press(page, optionSelector(id));
    await waitFor(`option ${id} chosen`, async () => (await chosenOptions(page)).includes(id));
  }
}

/** Waits until question `n` is shown and loaded. */
export async function waitQuestion(page, n) {
  await waitFor(`question ${n}`, () => page.evaluate((k) =>
    (document.querySelector('[data-testid="exam-question-line"]')?.textContent ?? '').includes(`Pregunta ${k} `) &&
    document.querySelector('[data-testid="question-panel"]')?.dataset.loading === 'false', n));
}

// From the first question of the three-question exam: options a and c of the
// second, `typed` into the third, then back to the second (moving on stores
// the typed answer too).
export async function answerSecondAndThird(page, typed) {
  await clickAt(page, '[data-testid="exam-next"]');
  await waitQuestion(page, 2);
  await chooseOptions(page, ['a', 'c']);
  await clickAt(page, '[data-testid="exam-next"]');
  await waitQuestion(page, 3);
  await page.evaluate(() => document.querySelector('[data-testid="open-answer-text"]').focus());
  await page.keyboard.type(typed);
  await clickAt(page, '[data-testid="exam-previous"]');
  await waitQuestion(page, 2);
}

// What the back end must end up holding of the three-question exam after
// option 2 of the first question and answerSecondAndThird(page, typed).
export const threeAnswers = (typed) => ({
  7001: { idEstado: '3', respuestas: [{ idRespuesta: 2, idRespuestaSeleccionada: 2 }] },
  7002: { idEstado: '3', respuestas: [{ idRespuesta: 'a', idRespuestaSeleccionada: 'a' }, { idRespuesta: 'c', idRespuestaSeleccionada: 'c' }] },
  7003: { idEstado: '3', respuestas: [{ idRespuesta: '7003', idRespuestaSeleccionada: typed }] },
});

/** The back end's answers of `exam` to the questions in `expected`: question id -> { idEstado, respuestas }. */
export async function storedAnswers(exam, expected) {
  const rows = (await table('answers')).filter((a) => a.id_aplicante_examen === exam);
  return Object.fromEntries(rows.filter((r) => expected[r.id_pregunta])
    .map((r) => [r.id_pregunta, { idEstado: r.id_estado, respuestas: JSON.parse(r.detalle).respuestas }]));
}

// Of the SaveRespuesta requests for `exam`'s questions in `expected`, some were
// refused (the outage happened) and none that was stored carried no answer.
export async function assertSavesRefusedNoneEmpty(exam, expected) {
  const saves = (await graphqlRequests('SaveRespuesta'))
    .map((q) => ({ status: q.status, input: JSON.parse(q.body).variables.input }))
    .filter((q) => q.input.idAplicanteExamen === exam && expected[q.input.idPregunta]);
  assert(saves.some((q) => q.status === 503), 'no refused save');
  const empty = saves.filter((q) => q.status === 200 && JSON.parse(q.input.respuesta).respuestas.length === 0);
  assertEqual(empty.map((q) => q.input.idPregunta), [], 'answers stored empty');
}

/**
 * The keys starting with `prefix` in the pages' journal of what is kept (what the back end has not
 * confirmed or recorded yet), as it is on disk: its database, and over it the spare entries it
 * writes once the database failed, in generations (an entry without a value is a removal). A database that cannot
 * be opened holds nothing readable.
 */
export const keptKeys = (page, prefix) => page.evaluate(async (p) => {
  const inDatabase = await new Promise((resolve) => {
    const open = indexedDB.open('zelvane-kept');
    open.onerror = () => resolve([]);
    // Not made yet: nothing kept.
    open.onupgradeneeded = () => open.transaction.abort();
    open.onsuccess = () => {
      const db = open.result;
      if (!db.objectStoreNames.contains('entries')) return resolve([]);
      const all = db.transaction('entries').objectStore('entries').getAllKeys();
      all.onsuccess = () => { db.close(); resolve(all.result); };
      all.onerror = () => resolve([]);
    };
  });
  const keys = new Set(inDatabase);
  try {
    const generations = (await caches.keys()).filter((n) => /^zelvane-kept-spare-\d+$/.test(n))
      .sort((a, b) => Number(a.split('-').pop()) - Number(b.split('-').pop()));
    for (const name of generations) {
      const spare = await caches.open(name);
      for (const request of await spare.keys()) {
        const key = decodeURIComponent(new URL(request.url).pathname.slice(1));
        const { value } = await (await spare.match(request)).json();
        if (value === null) keys.delete(key);
        else keys.add(key);
      }
    }
  } catch { /* no readable spare entries */ }
  return [...keys].filter((k) => k.startsWith(p));
}, prefix);

export async function powerCut(app) {
  const stopped = new Set();
  for (let grew = true; grew;) {
    grew = false;
    for (const pid of subtree(app.proc.pid, processTable())) {
      if (stopped.has(pid)) continue;
      try { process.kill(pid, 'SIGSTOP'); } catch { /* already gone */ }
      stopped.add(pid);
      grew = true;
    }
  }
  for (const pid of stopped) try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
  const r = await app.result({ timeout: 10000 });
  assertEqual(r.signal, 'SIGKILL', 'the supervisor\'s end');
  await waitFor('no process of the program left', () =>
    [...stopped].every((pid) => { try { process.kill(pid, 0); return false; } catch { return true; } }), { timeout: 10000 });
  return stopped.size;
}

/** "Terminar", then its confirmation. */
export async function confirmFinish(page) {
  await clickAt(page, '[data-testid="exam-finish"]');
  await waitDialog(page, 'exam-finish-dialog');
  await clickAt(page, '[data-testid="exam-finish-confirm"]');
}

export { sleep };
