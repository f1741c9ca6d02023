// The device and system check, the stages page and the documents page in the
// real window against the local stand-ins, with Chromium's fake camera and
// microphone. Runs inside
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 65-system
import { readFileSync } from 'node:fs';
import {
  adminCall, assert, assertDoubleClickKeeps, assertEqual, clickAt, objectRequest, skipUnless, sleep, waitFor,
} from '../lib.mjs';
import { signIn } from '../exam-helpers.mjs';

export const group = 'own';

const FILE = '65-system-check-documents.mjs';
const endpointsFile = process.env.ZELVANE_STANDINS_ENDPOINTS;
const endpoints = endpointsFile ? JSON.parse(readFileSync(endpointsFile, 'utf8')) : null;
const APP = '/user/1/10';

async function postJson(url, body) {
  const r = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body) });
  return r.json();
}
const getJson = async (url) => (await fetch(url)).json();
// Analytics leave the page in batches: waits for an event that `match` accepts.
const analyticsEvent = (name, match) => waitFor(`the "${name}" analytics event`, async () =>
  (await getJson(`${endpoints.analytics.events}?event=${name}`)).find((e) => match(e.properties ?? {})), { timeout: 20000 });
const setReachable = (reachable) => postJson(`${endpoints.analytics.host}/_test/reachability`, { reachable });

async function signedIn(ctx, env = {}) {
  const app = await ctx.launch({ env });
  const page = await app.connect();
  await signIn(page);
  return { app, page };
}

const attr = (page, selector, name) =>
  page.evaluate(([s, n]) => document.querySelector(s)?.getAttribute(n) ?? null, [selector, name]);
const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent?.trim() ?? null, selector);
const stageCompleted = (page, id) => attr(page, `[data-testid="stage-card"][data-id="${id}"]`, 'data-completed');

async function openStagesFromHome(page) {
  await waitFor('the application card', () => page.evaluate(() =>
    document.querySelector('[data-testid="application-card"][data-id="10"]') !== null), { timeout: 20000 });
  await clickAt(page, '[data-testid="application-card"][data-id="10"]');
  await waitFor('the stage cards', () => page.evaluate(() =>
    location.pathname.endsWith('/etapas') && document.querySelectorAll('[data-testid="stage-card"]').length === 3),
    { timeout: 20000 });
}

// Chooses a camera and a microphone through the two lists, as a user would.
async function chooseDevices(page) {
  await waitFor('the device lists', () => page.evaluate(() => {
    const cam = document.getElementById('camera');
    const mic = document.getElementById('audio');
    return cam && !cam.disabled && cam.options.length > 1 && mic && !mic.disabled && mic.options.length > 1;
  }), { timeout: 20000 });
  return page.evaluate(() => {
    const pick = (id) => {
      const select = document.getElementById(id);
      const option = [...select.options].find((o) => o.value !== '');
      select.value = option.value;
      select.dispatchEvent(new Event('change', { bubbles: true }));
      return option.value;
    };
    return { videoId: pick('camera'), audioId: pick('audio') };
  });
}

const checkState = (page) => page.evaluate(() => {
  const root = document.querySelector('[data-testid="page-system-check"]');
  if (!root) return null;
  const rows = {};
  for (const li of document.querySelectorAll('[data-testid^="check-row-"]'))
    rows[li.dataset.testid.slice('check-row-'.length)] = { tone: li.dataset.tone, text: li.textContent.trim() };
  return {
    camera: root.dataset.cameraTest,
    network: root.dataset.networkTest,
    canComplete: root.dataset.canComplete === 'true',
    button: document.querySelector('[data-testid="complete-system-check"]').disabled ? 'disabled' : 'enabled',
    rows,
  };
});

// What files start with: a PDF and a Windows program.
const PDF_HEAD = [...Buffer.from('%PDF-1.4\n')];
const PROGRAM_HEAD = [...Buffer.from('MZ\x90\x00\x03\x00\x00\x00This program cannot be run in DOS mode.', 'latin1')];

// A file put into the page's hidden picker, as the file dialog would.
async function pickFile(page, documentId, { name, type, size, head = PDF_HEAD }) {
  await page.evaluate(([id, n, t, s, h]) => {
    const bytes = new Uint8Array(s);
    bytes.set(h.slice(0, s));
    const input = document.querySelector(`[data-testid="document-card"][data-id="${id}"] input[type=file]`);
    const dt = new DataTransfer();
    dt.items.add(new File([bytes], n, { type: t }));
    input.files = dt.files;
    input.dispatchEvent(new Event('change', { bubbles: true }));
  }, [documentId, name, type, size, head]);
}

const toasts = (page) => page.evaluate(() => [...document.querySelectorAll('[data-sonner-toast]')].map((t) => t.textContent.trim()));

async function objectExists(key) {
  return (await objectRequest(endpoints, 'HEAD', key)).status === 200;
}

async function putObject(key, body) {
  const r = await objectRequest(endpoints, 'PUT', key, { body, headers: { 'content-type': 'image/png' } });
  assert(r.ok, `put ${key}: ${r.status}`);
}

const identityId = (page) => page.evaluate(() => {
  const key = Object.keys(localStorage).find((k) => k.startsWith('aws.cognito.identity-id.'));
  return key ? localStorage.getItem(key) : null;
});

const needs = 'needs the stand-ins (run inside standins/with-standins.sh)';

export const tests = [
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'system check: the check passes and stores the devices; the stages page shows it done; reopening clears it',
    async run(ctx) {
      await setReachable(true);
      const { page } = await signedIn(ctx);
      await openStagesFromHome(page);
      assertEqual(await stageCompleted(page, '2'), 'false', 'device-check stage before the check');
      assertEqual(await attr(page, '[data-testid="stages-continue"]', 'disabled'), '', 'Continuar before the check');
      await clickAt(page, '[data-testid="stage-card"][data-id="2"] [data-testid="stage-open"]');
      await waitFor('the system check', () => checkState(page));
      const chosen = await chooseDevices(page);
      await waitFor('the preview playing', () => page.evaluate(() => {
        const v = document.getElementById('videoPreview');
        return v && v.videoWidth > 0 && !v.paused;
      }), { timeout: 20000 });
      const state = await waitFor('completion allowed', async () => {
        const s = await checkState(page);
        return s.canComplete && s.rows.os.text !== 'Sistema operativo- -' ? s : null;
      }, { timeout: 20000 }).catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await checkState(page))}`); });
      assertEqual([state.camera, state.network, state.button], ['1', '1', 'enabled'], 'tests and button');
      assertEqual(state.rows.permissions.tone, 'green', 'permission dot');
      assertEqual(state.rows.network.tone, 'green', 'network dot');
      assertEqual(state.rows.webcodecs.tone, 'green', 'WebCodecs dot');
      assert(state.rows.os.text.includes('Linux'), `os row ${state.rows.os.text}`);
      assert(state.rows.criterion.text.includes('Informativo en esta plataforma'), `criterion ${state.rows.criterion.text}`);
      await waitFor('the microphone level moving', async () => Number(await attr(page, '[data-testid="mic-level"]', 'data-level')) > 0,
                    { timeout: 10000 });

      await clickAt(page, '[data-testid="complete-system-check"]');
      await waitFor('the stages page again', () => page.evaluate(() => location.pathname === '/user/1/10/etapas' &&
        document.querySelectorAll('[data-testid="stage-card"]').length === 3), { timeout: 20000 });
      const stored = await page.evaluate(() => localStorage.getItem('systemConfigSettings'));
      assertEqual(JSON.parse(stored), chosen, 'stored device choice');
      assertEqual(await stageCompleted(page, '2'), 'true', 'device-check stage after the check');
      assertEqual(await text(page, '[data-testid="stage-card"][data-id="2"] [data-testid="stage-done"]'), 'Completado', 'stage action');
      assertEqual(await attr(page, '[data-testid="stages-continue"]', 'disabled'), null, 'Continuar after the check');
      await analyticsEvent('system_check_completed', (p) => p.videoId === chosen.videoId && p.audioId === chosen.audioId);
      await analyticsEvent('application_stage_completed', (p) => p.stageId === '2');

      // "Continuar" while the exam list cannot be had: the list says so, and its cards come once the service answers.
      await adminCall(endpoints, '/_test/faults', 'POST',
        { field: 'spAplicacionesByAplicanteSub', message: 'unavailable', times: -1 });
      try {
        await page.evaluate(() => document.querySelector('[data-testid="stages-continue"]').scrollIntoView({ block: 'center' }));
        await clickAt(page, '[data-testid="stages-continue"]');
        await waitFor('the exam list saying it could not load', async () =>
          (await text(page, '[data-testid="exams-load-error"] h3')) === 'No se pudieron cargar los exámenes', { timeout: 30000 })
          .catch(async (e) => { throw new Error(`${e.message} (the page shows: "${await text(page, 'main')}")`); });
      } finally {
        await adminCall(endpoints, '/_test/faults', 'DELETE');
      }
      await waitFor('the exam cards once the service answers', () => page.evaluate(() =>
        document.querySelectorAll('[data-testid="exam-card"]').length === 3 &&
        document.querySelector('[data-testid="exams-load-error"]') === null), { timeout: 20000 });
      await clickAt(page, 'button[aria-label="Regresar"]');
      await waitFor('the stages page', () => page.evaluate(() => location.pathname === '/user/1/10/etapas'), { timeout: 20000 });

      // Opening the check again clears the stored choice at once; leaving without completing leaves the stage open.
      await page.evaluate((p) => window.location.assign(`${p}/configurar-sistema`), APP);
      await waitFor('the check cleared the choice', () => page.evaluate(() =>
        document.querySelector('[data-testid="page-system-check"]') !== null && localStorage.getItem('systemConfigSettings') === null),
        { timeout: 20000 });
      await clickAt(page, 'button[aria-label="Regresar"]');
      await waitFor('the stages page without the check', async () => (await stageCompleted(page, '2')) === 'false',
                    { timeout: 20000 });
      assertEqual(await attr(page, '[data-testid="stages-continue"]', 'disabled'), '', 'Continuar after reopening');
    },
  }, needs),
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'system check: with the camera refused the help dialog offers the permission pages',
    async run(ctx) {
      await setReachable(true);
      const { app, page } = await signedIn(ctx, {
        QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream --use-fake-ui-for-media-stream=deny',
      });
      await page.evaluate((p) => window.location.assign(`${p}/configurar-sistema`), APP);
      await waitFor('the refused permission', async () => (await checkState(page))?.camera === '2', { timeout: 20000 })
        .catch(async (e) => { throw new Error(`${e.message}: ${JSON.stringify(await checkState(page))}`); });
      const state = await checkState(page);
      assertEqual([state.rows.permissions.tone, state.button], ['red', 'disabled'], 'permission dot and button');
      assertEqual(await page.evaluate(() => [document.getElementById('camera').disabled, document.getElementById('audio').disabled]),
                  [true, true], 'lists disabled');
      assert((await text(page, '[data-testid="preview-placeholder"]')).includes('Permita el uso de la cámara y el micrófono'),
             'preview asks for the permission');
      // Opened with a double click (real X input), the dialog stays open.
      await assertDoubleClickKeeps(app, ctx.display, page, '[data-testid="permission-help-trigger"]',
                                   '[data-testid="permission-help-dialog"]');
      const dialog = await page.evaluate(() => {
        const d = document.querySelector('[data-testid="permission-help-dialog"]');
        return {
          text: d.textContent,
          platform: d.dataset.platform,
          mic: d.querySelector('[data-testid="help-link-microphone"]').dataset.href,
          camera: d.querySelector('[data-testid="help-link-camera"]').dataset.href,
          labels: [...d.querySelectorAll('button[aria-label]')].map((b) => b.getAttribute('aria-label')),
        };
      });
      assert(dialog.text.includes('Acceso a cámara y micrófono'), 'dialog title');
      assertEqual(dialog.platform, 'linux', 'platform from the shell');
      // Any platform other than Windows gets the macOS pages.
      assert(/^https:\/\/[^/]+\/es-mx\/guide\/mac-help\/mchla1b1e1fe\/mac$/.test(dialog.mic), `microphone page ${dialog.mic}`);
      assert(/\/es-es\/guide\/mac-help\/mchlf88b936b\/mac#:~:text=/.test(dialog.camera), `camera page ${dialog.camera}`);
      assert(dialog.labels.includes('Controlar el acceso al micrófono') &&
             dialog.labels.includes('Permitir el uso de la cámara y la entrada de vídeo'), `labels ${dialog.labels}`);
      await clickAt(page, '[data-testid="help-link-microphone"]');
      await clickAt(page, '[data-testid="help-link-camera"]');
      await waitFor('the help pages handed to the system browser', () => app.opened().length >= 2);
      assertEqual(app.opened(), [dialog.mic, dialog.camera], 'opened help pages');
      // "Verificar permisos" closes the dialog and repeats the test (still refused here).
      await clickAt(page, '[data-testid="permission-verify"]');
      await waitFor('the dialog closed', () => page.evaluate(() => document.querySelector('[data-testid="permission-help-dialog"]') === null));
      await waitFor('the camera test to fail again', async () => (await checkState(page)).camera === '2', { timeout: 10000 }).catch(() => {});
      assertEqual((await checkState(page)).camera, '2', 'camera test after verifying again');
    },
  }, needs),
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'system check: with the reachability file unreachable the network test fails and completion is barred',
    async run(ctx) {
      await setReachable(false);
      try {
        const { page } = await signedIn(ctx);
        await page.evaluate((p) => window.location.assign(`${p}/configurar-sistema`), APP);
        await waitFor('the network test failed', async () => (await checkState(page))?.network === '2', { timeout: 20000 });
        await chooseDevices(page);
        const state = await waitFor('the camera test passed', async () => {
          const s = await checkState(page);
          return s.camera === '1' ? s : null;
        }, { timeout: 20000 });
        assertEqual([state.rows.network.tone, state.canComplete, state.button], ['red', false, 'disabled'], 'network and button');
        await analyticsEvent('network_reachability_check', (p) => p.reachable === false);
        await analyticsEvent('system_check_test_completed', (p) => p.test === 'network' && p.succeeded === false);
      } finally {
        await setReachable(true);
      }
    },
  }, needs),
  ...skipUnless(Boolean(endpoints), FILE, {
    name: 'documents: a stored document is found on opening; a PDF uploads under its key; an empty file, 6 MB and .docx are refused',
    async run(ctx) {
      const { page } = await signedIn(ctx);
      // The identity id is known once the page context has fetched credentials; the home page does that.
      const id = await waitFor('the identity id', () => identityId(page), { timeout: 20000 });
      const base = `1/10/${id}/files`;
      await putObject(`${base}/comprobante_de_domicilio.png`, 'png bytes');
      await openStagesFromHome(page);
      await clickAt(page, '[data-testid="stage-card"][data-id="1"] [data-testid="stage-open"]');
      await waitFor('the document cards checked', () => page.evaluate(() => {
        const cards = [...document.querySelectorAll('[data-testid="document-card"]')];
        return cards.length === 3 && cards.every((c) => c.dataset.status !== 'checkingS3');
      }), { timeout: 20000 });
      const statuses = await page.evaluate(() => Object.fromEntries(
        [...document.querySelectorAll('[data-testid="document-card"]')].map((c) => [c.dataset.id, c.dataset.status])));
      const names = await page.evaluate(() => Object.fromEntries(
        [...document.querySelectorAll('[data-testid="document-card"]')].map((c) => [c.dataset.id, c.querySelector('h3').textContent.trim()])));
      const stored = Object.keys(names).find((k) => names[k] === 'Comprobante de domicilio');
      assert(stored, `a "Comprobante de domicilio" card among ${JSON.stringify(names)}`);
      assertEqual(statuses[stored], '1', `the stored document's card (${JSON.stringify(statuses)})`);
      assertEqual(statuses['501'], '0', 'the birth certificate card');

      // Refused by their content, whatever their name and type say: a Windows program named
      // programa.pdf, and a PDF named foto.png.
      const card501 = '[data-testid="document-card"][data-id="501"]';
      const refusedOrStored = (message) => waitFor(`"${message}" or the card completed`, async () =>
        (await toasts(page)).some((t) => t.includes(message)) ? 'refused'
          : (await attr(page, card501, 'data-status')) === '1' ? 'stored' : null, { timeout: 20000 });
      await pickFile(page, '501', { name: 'programa.pdf', type: 'application/pdf', size: 40 * 1024, head: PROGRAM_HEAD });
      assertEqual(await refusedOrStored('El contenido del archivo no es un PDF, PNG o JPEG, aunque su nombre lo indique.'),
                  'refused', 'a Windows program named programa.pdf');
      await pickFile(page, '501', { name: 'foto.png', type: 'image/png', size: 2000 });
      assertEqual(await refusedOrStored('El contenido del archivo es PDF, pero su nombre indica PNG.'), 'refused', 'a PDF named foto.png');
      // What is accepted shows before the first upload.
      assertEqual(await text(page, `${card501} [data-testid="document-rules-hint"]`),
                  'Formatos aceptados: PDF, PNG, JPG o JPEG. Tamaño máximo: 5 MB.', 'the accepted types and size');

      // Refused: an empty file, more than 5 MB, and a Word file; nothing is stored.
      await pickFile(page, '501', { name: 'acta.pdf', type: 'application/pdf', size: 0 });
      await waitFor('the empty-file toast', async () => (await toasts(page)).some((t) => t.includes('El archivo está vacío.')));
      await pickFile(page, '501', { name: 'acta.pdf', type: 'application/pdf', size: 6 * 1024 * 1024 });
      await waitFor('the size toast', async () => (await toasts(page)).some((t) => t.includes('El archivo supera el tamaño máximo de 5 MB.')));
      await pickFile(page, '501', { name: 'acta.docx', type: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document', size: 2000 });
      await waitFor('the type toast', async () => (await toasts(page)).some((t) => t.includes('Solo se permiten archivos PDF, PNG, JPG o JPEG.')));
      await sleep(500);
      for (const ext of ['.pdf', '.png', '.jpeg', '.jpg', '.docx'])
        assertEqual(await objectExists(`${base}/acta_de_nacimiento${ext}`), false, `object ${ext} after the refused files`);
      assertEqual(await attr(page, '[data-testid="document-card"][data-id="501"]', 'data-status'), '0', 'card after refusals');

      // A PDF under 5 MB: stored under the document's key, the requirement marked completed.
      await pickFile(page, '501', { name: 'Acta.PDF', type: 'application/pdf', size: 200 * 1024 });
      await waitFor('the card completed', async () =>
        (await attr(page, '[data-testid="document-card"][data-id="501"]', 'data-status')) === '1', { timeout: 20000 });
      assertEqual(await objectExists(`${base}/acta_de_nacimiento.pdf`), true, 'stored object');
      const done = await waitFor('the requirement completed', async () => {
        const rows = await adminCall(endpoints, '/_test/tables/requirement_completions');
        return rows.some((r) => String(r.id_requerimiento) === '501') ? rows : null;
      }, { timeout: 10000 });
      assert(done.length >= 1, 'requirement_completions');
      await analyticsEvent('document_upload_completed', (p) => p.documentId === '501' && p.fileName === 'Acta.PDF' &&
        p.fileType === 'application/pdf' && typeof p.durationMs === 'number');
    },
  }, needs),
];
