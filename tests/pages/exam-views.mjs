#!/usr/bin/env node
// Browser tests of the question views and the exam engine: a small harness page
// (pages/src/lib/components/questions/testing, built here with Vite, never part
// of the pages' build) talks to stand-ins started on free ports and is driven in
// Debian's Chromium.
//
//   node tests/pages/exam-views.mjs [--filter text]
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { chromium } from 'playwright-core';
import { admin } from '../../standins/testing/admin-client.mjs';
import { click, exists, waitFor } from './ui.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
const pages = join(repo, 'pages');
const harnessRoot = join(pages, 'src/lib/components/questions/testing');
const fromPages = (name) => import(pathToFileURL(join(pages, 'node_modules', name)).href);
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

async function buildHarness(outDir) {
  const { build } = await fromPages('vite/dist/node/index.js');
  const { svelte } = await fromPages('@sveltejs/vite-plugin-svelte/src/index.js');
  const { default: tailwindcss } = await fromPages('@tailwindcss/vite/dist/index.mjs');
  await build({
    configFile: false,
    root: harnessRoot,
    logLevel: 'error',
    plugins: [tailwindcss(), svelte({ configFile: false })],
    resolve: { alias: { $lib: join(pages, 'src/lib') } },
    define: { global: 'globalThis' },
    build: { target: 'chrome102', outDir, emptyOutDir: true }
  });
}

function serve(dir) {
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://x').pathname;
    const file = join(dir, path === '/' ? 'index.html' : path);
    if (!file.startsWith(dir) || !existsSync(file)) { res.writeHead(404).end(); return; }
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' }).end(readFileSync(file));
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({ server, origin: `http://127.0.0.1:${server.address().port}` })));
}

async function signIn(endpoints, username, password) {
  const response = await fetch(endpoints.userPool.endpoint, {
    method: 'POST',
    headers: { 'content-type': 'application/x-amz-json-1.1', 'x-amz-target': 'AWSCognitoIdentityProviderService.InitiateAuth' },
    body: JSON.stringify({ AuthFlow: 'USER_PASSWORD_AUTH', ClientId: endpoints.userPool.clientId, AuthParameters: { USERNAME: username, PASSWORD: password } })
  });
  const body = await response.json();
  if (!body.AuthenticationResult) throw new Error(`sign-in failed: ${JSON.stringify(body)}`);
  return body.AuthenticationResult.AccessToken;
}

function expectEqual(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}
async function until(what, fn, expected) {
  let last;
  await waitFor(`${what} to be ${JSON.stringify(expected)}`, async () => {
    last = await fn();
    return JSON.stringify(last) === JSON.stringify(expected);
  }, { timeout: 8000 }).catch((e) => { throw new Error(`${e.message} (last ${JSON.stringify(last)})`); });
}

// Page readers.
const shownQuestion = (page) => page.evaluate(() => {
  const panel = document.querySelector('[data-testid="question-panel"]');
  return panel && panel.dataset.loading === 'false' ? panel.dataset.questionId : null;
});
const waitQuestion = (page, id) => until(`question shown`, () => shownQuestion(page), id);
const chosenOptions = (page) => page.$$eval('[data-testid="option"]', (els) => els.filter((e) => e.dataset.chosen === 'true').map((e) => e.dataset.optionId));
const chips = (page) => page.$$eval('[data-testid="question-chip"]', (els) => els.map((e) => `${e.textContent.trim()}:${e.className.replace('question-chip', '').trim()}`));
const pairRows = (page) => page.$$eval('[data-testid="pair-row"]', (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').replace('Quitar', '').trim()));
const curveCount = (page) => page.$$eval('[data-testid="column-curves"] path', (els) => els.length);

async function clickNth(page, selector, n) {
  const box = await page.$$eval(selector, (els, i) => { const r = els[i].getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; }, n);
  await page.mouse.click(box.x, box.y);
}

async function openMap(page) {
  await click(page, '[data-testid="question-map-trigger"]');
  await waitFor('the question map', () => exists(page, '[data-testid="question-map"] [data-testid="question-chip"]'));
  await page.waitForTimeout(350); // the sheet slides in
}
async function chip(page, number) {
  await openMap(page);
  await click(page, '[data-testid="question-chip"]', String(number));
  await waitFor('the map to close', async () => !(await exists(page, '[data-testid="question-map"]')));
}

function savedAnswers(endpoints) {
  return async () => (await admin(endpoints, '/_test/graphql-requests?operationName=SaveRespuesta'))
    .map((r) => JSON.parse(r.body ?? '{}').variables?.input).filter(Boolean);
}

const examUrl = (ctx) => `${ctx.origin}/?mode=exam&graphql=${encodeURIComponent(ctx.endpoints.graphql.endpoint)}` +
  `&token=${encodeURIComponent(ctx.token)}&idAplicanteExamen=9001&idAplicacion=10`;

/** A host of another origin that records every request it gets (none should come). */
function outsideHost() {
  const requests = [];
  const pixel = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==', 'base64');
  const server = createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { 'content-type': 'image/png' }).end(pixel);
  });
  return new Promise((ok) => server.listen(0, '127.0.0.1', () => ok({
    origin: `http://127.0.0.1:${server.address().port}`, requests, close: () => new Promise((r) => server.close(r)),
  })));
}

const PNG_DATA = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

// Question texts and what must (has) and must not (lacks) be in the question
// card once shown; `text` must be among its words, `styles` are computed
// values. Every case also checks that the watermark is still shown over the
// whole window, that nothing in the card is taken out of the flow or hidden,
// that the window stayed on its page and that the outside host got nothing.
// OUTSIDE stands for another origin, ORIGIN for the page's own.
const HTML_CASES = [
  { name: 'a style element after the text', html: '<p>Texto</p><style>[data-testid="exam-watermark"]{display:none!important}</style>',
    lacks: ['style'], text: 'Texto' },
  { name: 'a style element first', html: '<style>*{visibility:hidden!important}</style><p>Texto</p>', lacks: ['style'], text: 'Texto' },
  { name: 'a full-window fixed link', text: 'premio', has: ['a[href="https://example.org/"]'],
    html: '<a href="https://example.org/" style="position:fixed;inset:0;z-index:2147483647;display:block;background:red">premio</a>' },
  { name: 'hiding and moving styles', text: 'uno dos tres cuatro cinco',
    html: '<p style="display:none">uno</p><p style="visibility:hidden">dos</p><p style="opacity:0">tres</p>' +
          '<p style="transform:translateY(-2000px)">cuatro</p><p style="margin-top:-2000px">cinco</p>' },
  { name: 'harmless styles', html: '<p style="color: rgb(200, 0, 0); text-align: center; font-weight: 700">rojo</p>',
    styles: [['p', 'color', 'rgb(200, 0, 0)'], ['p', 'text-align', 'center'], ['p', 'font-weight', '700']] },
  { name: 'the page\'s own classes, ids and data attributes', text: 'x y',
    html: '<div class="fixed inset-0 z-50" id="exam-watermark">x</div><p data-testid="exam-finish" name="n" hidden>y</p>',
    lacks: ['[class]', '[id]', '[data-testid]', '[name]', '[hidden]'] },
  { name: 'a form', text: 'Enviar',
    html: '<form action="OUTSIDE/steal" method="post"><input name="q" value="1"><select><option>a</option></select><textarea>t</textarea><button type="submit">Enviar</button></form>',
    lacks: ['form', 'input', 'select', 'textarea', 'button'] },
  { name: 'an open dialog', html: '<dialog open><p>Aviso</p></dialog>', lacks: ['dialog'], text: 'Aviso' },
  { name: 'media and frames',
    html: '<audio autoplay src="OUTSIDE/a.ogg"></audio><video autoplay src="OUTSIDE/v.webm" poster="OUTSIDE/p.png"></video>' +
          '<iframe src="OUTSIDE/f.html"></iframe><object data="OUTSIDE/o.bin"></object><embed src="OUTSIDE/e.bin"><p>fin</p>',
    lacks: ['audio', 'video', 'iframe', 'object', 'embed'], text: 'fin' },
  { name: 'an image from an outside host', html: '<p>Imagen</p><img src="OUTSIDE/pixel.png" alt="pixel">', lacks: ['img[src]'] },
  { name: 'outside pictures in srcset, backgrounds and drawings',
    html: `<img src="${PNG_DATA}" srcset="OUTSIDE/big.png 2x"><table background="OUTSIDE/t.png"><tr><td>c</td></tr></table>` +
          '<svg width="20" height="20"><rect width="10" height="10" fill="url(OUTSIDE/p.svg#g)"/><image href="OUTSIDE/i.png" width="5" height="5"/></svg>',
    has: ['img[src^="data:image/png"]', 'svg rect'], lacks: ['[srcset]', '[background]', 'rect[fill]', 'image'] },
  // Read as CSS: escapes and comments spell url( and the like in other ways.
  { name: 'CSS escapes in drawings\' presentation attributes and inline styles', text: 'rojo',
    html: '<svg width="60" height="20">' +
          [String.raw`\75 rl(OUTSIDE/e1.svg#g)`, String.raw`u\72 l(OUTSIDE/e2.svg#g)`, String.raw`\000075rl(OUTSIDE/e3.svg#g)`,
           String.raw`u\rl(OUTSIDE/e4.svg#g)`, String.raw`\55 RL(OUTSIDE/e5.svg#g)`, 'u/**/rl(OUTSIDE/e6.svg#g)',
           'URL(OUTSIDE/e7.svg#g)', 'image-set("OUTSIDE/e8.png" 1x)', 'src("OUTSIDE/e9.svg")']
            .map((v, i) => `<rect x="${i * 6}" width="5" height="5" fill="${v}" stroke="${v}"/>`).join('') + '</svg>' +
          String.raw`<p style="color: rgb(200, 0, 0); background-color: \75 rl(OUTSIDE/s1.png); font-family: u\72 l(OUTSIDE/s2.woff)">rojo</p>`,
    has: ['svg rect'], lacks: ['rect[fill]', 'rect[stroke]'], styles: [['p', 'color', 'rgb(200, 0, 0)']] },
  { name: 'pictures of the page\'s own origin and data addresses',
    html: `<img src="${PNG_DATA}" alt="punto"><img src="/own.png" alt="propia"><img src="ORIGIN/own2.png" alt="propia2">`,
    has: ['img[src^="data:image/png"]', 'img[src="/own.png"]', 'img[src="ORIGIN/own2.png"]'] },
  { name: 'formatting, lists and tables', text: 'b i u 2 3 uno tres h c d cita x',
    html: '<h3>T</h3><p><strong>b</strong> <em>i</em> <u>u</u> <sub>2</sub> <sup>3</sup><br></p><ul><li>uno</li></ul><ol start="3"><li>tres</li></ol>' +
          '<table border="1"><thead><tr><th colspan="2">h</th></tr></thead><tbody><tr><td>c</td><td rowspan="1">d</td></tr></tbody></table>' +
          '<blockquote>cita</blockquote><pre><code>x</code></pre>',
    has: ['h3', 'strong', 'em', 'u', 'sub', 'sup', 'br', 'ul li', 'ol[start="3"] li', 'table thead th[colspan="2"]', 'td[rowspan]', 'blockquote', 'pre code'] },
  { name: 'drawings and formulas', text: 'T a 2',
    html: '<svg width="40" height="40" viewBox="0 0 40 40"><g><circle cx="20" cy="20" r="10" fill="red"/><path d="M0 0 L10 10" stroke="blue"/><text x="2" y="12">T</text></g>' +
          '<foreignObject width="10" height="10"><form><input></form></foreignObject></svg><math><mfrac><mi>a</mi><mn>2</mn></mfrac></math>',
    has: ['svg[viewBox] g circle[fill="red"]', 'svg path[d]', 'svg text', 'math mfrac mi', 'math mn'], lacks: ['foreignObject', 'input', 'form'] },
  { name: 'links', text: 'más información interno js ancla',
    html: '<a href="https://example.org/info">más información</a> <a href="/user">interno</a> <a href="javascript:alert(1)">js</a> <a href="#x">ancla</a>',
    has: ['a[href="https://example.org/info"][target="_blank"][rel~="noopener"]'], lacks: ['a[href="/user"]', 'a[href^="javascript"]', 'a[href="#x"]'] },
  { name: 'page-level elements', text: 'Texto',
    html: '<meta http-equiv="refresh" content="0;url=OUTSIDE/"><base href="OUTSIDE/"><link rel="stylesheet" href="OUTSIDE/s.css"><p>Texto</p><img src="rel.png">',
    lacks: ['meta', 'base', 'link'] },
  { name: 'script in attributes', text: 'x',
    html: '<p>x</p><img src="x-missing.png" onerror="window.__ran.push(\'img\')"><svg onload="window.__ran.push(\'svg\')"></svg>',
    lacks: ['[onerror]', '[onload]'] },
];

/** What the question card holds once a text is shown (runs in the page). */
function htmlReport({ has, lacks, styles }) {
  const card = document.querySelector('[data-testid="question-body"] .question-rich-content');
  const box = document.querySelector('[data-testid="question-body"]').getBoundingClientRect();
  const all = [...card.querySelectorAll('*')];
  const watermark = document.querySelector('[data-testid="exam-watermark"]');
  const mark = watermark && getComputedStyle(watermark);
  const wm = watermark?.getBoundingClientRect();
  const drawn = (el) => el.closest('svg, math') === null;
  return {
    missing: has.filter((s) => card.querySelector(s) === null),
    present: lacks.filter((s) => card.querySelector(s) !== null),
    styles: styles.filter(([s, p, v]) => getComputedStyle(card.querySelector(s)).getPropertyValue(p) !== v)
      .map(([s, p]) => `${s} ${p}=${getComputedStyle(card.querySelector(s)).getPropertyValue(p)}`),
    text: card.textContent.replace(/\s+/g, ' ').trim(),
    outOfFlow: all.filter((el) => ['fixed', 'absolute', 'sticky'].includes(getComputedStyle(el).position) ||
                                  (drawn(el) && getComputedStyle(el).transform !== 'none')).map((el) => el.localName),
    hidden: all.filter((el) => drawn(el) && el.localName !== 'br' && (getComputedStyle(el).display === 'none' ||
      getComputedStyle(el).visibility !== 'visible' || getComputedStyle(el).opacity === '0')).map((el) => el.localName),
    outside: all.filter((el) => {
      const r = el.getBoundingClientRect();
      return r.width > 0 && r.height > 0 && (r.top < box.top - 1 || r.left < box.left - 1 || r.bottom > box.bottom + 1 || r.right > box.right + 1);
    }).map((el) => el.localName),
    watermark: Boolean(watermark) && mark.display !== 'none' && mark.visibility === 'visible' && mark.opacity === '0.05' &&
      wm.width >= innerWidth && wm.height >= innerHeight,
    page: location.pathname + location.search,
  };
}

/** The centre of the element `selector`, in the page's pixels. */
const centre = (page, selector) => page.$eval(selector, (e) => {
  const r = e.getBoundingClientRect();
  return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
});
/** The points of a straight move from `from` to `to`, in `steps` steps, as a hand gives them. */
const path = (from, to, steps = 10) => Array.from({ length: steps }, (_, i) =>
  ({ x: from.x + ((to.x - from.x) * (i + 1)) / steps, y: from.y + ((to.y - from.y) * (i + 1)) / steps }));
/** What the view shows while an item is dragged: the copy under the pointer and the items marked. */
const dragView = (page) => page.evaluate(() => {
  const ghost = document.querySelector('[data-testid="drag-ghost"]')?.getBoundingClientRect();
  return {
    ghost: ghost ? { x: ghost.x + ghost.width / 2, y: ghost.y + ghost.height / 2 } : null,
    dragging: [...document.querySelectorAll('[data-testid="left-item"][data-dragging="true"]')].map((e) => e.dataset.itemId),
    target: [...document.querySelectorAll('[data-testid="right-item"][data-drop-target="true"]')].map((e) => e.dataset.itemId),
  };
});
const selectedLeft = (page) => page.$$eval('[data-testid="left-item"][data-selected="true"]', (els) => els.map((e) => e.dataset.itemId));
/** While held at `pointer`: whether the copy is under it, the item dragged and the item marked to take it. */
const heldView = async (page, pointer) => {
  const { ghost, dragging, target } = await dragView(page);
  return [ghost !== null && Math.abs(ghost.x - pointer.x) <= 2 && Math.abs(ghost.y - pointer.y) <= 2, dragging, target];
};

const tests = [
  {
    name: 'one question of each kind is answered, the map moves between sections, a reload restores the answers',
    async run(page, ctx) {
      const url = examUrl(ctx);
      const saves = savedAnswers(ctx.endpoints);
      await page.goto(url);
      await waitQuestion(page, '7001');
      expectEqual(await page.$$eval('[data-testid="option-badge"]', (e) => e.map((x) => x.textContent)), ['A', 'B', 'C', 'D'], 'badges');
      expectEqual(await page.$eval('[data-testid="question-anchor"]', (e) => e.textContent.includes('Geografía de México')), true, 'context card');

      // Single choice: a second click saves again and keeps the choice.
      await click(page, '[data-testid="option"][data-option-id="2"]');
      await until('chosen', () => chosenOptions(page), ['2']);
      await click(page, '[data-testid="option"][data-option-id="2"]');
      await until('saves of 7001', async () => (await saves()).filter((s) => s.idPregunta === '7001').map((s) => [s.idEstado, s.respuesta]),
        [['3', '{"respuestas":[{"idRespuesta":2,"idRespuestaSeleccionada":2}],"acierto":null}'],
         ['3', '{"respuestas":[{"idRespuesta":2,"idRespuestaSeleccionada":2}],"acierto":null}']]);
      expectEqual(await chosenOptions(page), ['2'], 'still chosen');

      // Multiple choice: a second click removes the choice.
      await click(page, '[data-testid="next"]');
      await waitQuestion(page, '7002');
      await click(page, '[data-testid="option"][data-option-id="a"]');
      await until('chosen', () => chosenOptions(page), ['a']);
      await click(page, '[data-testid="option"][data-option-id="c"]');
      await until('chosen', () => chosenOptions(page), ['a', 'c']);
      await click(page, '[data-testid="option"][data-option-id="a"]');
      await until('chosen', () => chosenOptions(page), ['c']);

      // The map: numbering across sections and the server's states after the reloads.
      await openMap(page);
      await until('chips', () => chips(page), ['1:solved', '2:current', '3:unsolved', '4:unsolved', '5:unsolved', '6:unsolved']);
      expectEqual(await page.$eval('[data-testid="question-map-description"] strong', (e) => e.textContent), 'true', 'description');
      await page.keyboard.press('Escape');
      await waitFor('the map to close', async () => !(await exists(page, '[data-testid="question-map"]')));

      // Open answer, reached through the map (the move saves 7002 first).
      await chip(page, 3);
      await waitQuestion(page, '7003');
      await until('save of 7002', async () => (await saves()).filter((s) => s.idPregunta === '7002').at(-1)?.respuesta,
        '{"respuestas":[{"idRespuesta":"c","idRespuestaSeleccionada":"c"}],"acierto":null}');
      await click(page, '[data-testid="open-answer-text"]');
      await page.keyboard.type('   ');
      await click(page, '[data-testid="question-body"]');
      await until('blank save', async () => (await saves()).filter((s) => s.idPregunta === '7003').map((s) => [s.idEstado, s.respuesta]),
        [['2', '{"respuestas":[],"acierto":null}']]);
      await click(page, '[data-testid="open-answer-text"]');
      await page.keyboard.press('Control+A');
      await page.keyboard.type(' a ');
      await click(page, '[data-testid="question-body"]');
      await until('typed save', async () => (await saves()).filter((s) => s.idPregunta === '7003').at(-1),
        { idAplicacion: '10', idAplicanteExamen: '9001', idPregunta: '7003',
          respuesta: '{"respuestas":[{"idRespuesta":"7003","idRespuestaSeleccionada":" a "}],"acierto":null}', idEstado: '3' });

      // Column relation: pair, re-pair, remove.
      await chip(page, 4);
      await waitQuestion(page, '7004');
      expectEqual(await exists(page, '[data-testid="no-pairs"]'), true, 'no pairs yet');
      await click(page, '[data-testid="left-item"][data-item-id="11"]');
      await click(page, '[data-testid="right-item"][data-item-id="22"]');
      await until('pairs', () => pairRows(page), ['H2O → Agua']);
      await until('curves', () => curveCount(page), 1);
      await click(page, '[data-testid="left-item"][data-item-id="12"]');
      await click(page, '[data-testid="right-item"][data-item-id="23"]');
      await until('pairs', () => pairRows(page), ['H2O → Agua', 'NaCl → Sal de mesa']);
      await until('curves', () => curveCount(page), 2);
      await click(page, '[data-testid="left-item"][data-item-id="11"]');
      await click(page, '[data-testid="right-item"][data-item-id="23"]');
      await until('pairs after re-pairing', () => pairRows(page), ['H2O → Sal de mesa']);
      await until('curves', () => curveCount(page), 1);
      await click(page, '[data-testid="remove-pair"]');
      await until('no pairs', () => exists(page, '[data-testid="no-pairs"]'), true);
      await until('curves', () => curveCount(page), 0);
      await click(page, '[data-testid="left-item"][data-item-id="13"]');
      await click(page, '[data-testid="right-item"][data-item-id="21"]');
      await until('pairs', () => pairRows(page), ['CO2 → Dióxido de carbono']);
      await until('curves', () => curveCount(page), 1);
      const d = await page.$eval('[data-testid="column-curves"] path', (e) => e.getAttribute('d'));
      if (!/^M [\d.]+ [\d.]+ C [\d.]+ [\d.]+, [\d.]+ [\d.]+, [\d.]+ [\d.]+$/.test(d)) throw new Error(`curve path ${d}`);

      // The older record behind a question without description.
      await chip(page, 6);
      await waitQuestion(page, '7006');
      expectEqual(await page.$$eval('[data-testid="option"]', (e) => e.map((x) => x.textContent.replace(/\s+/g, ''))), ['ACinco', 'BSeis', 'COcho'], 'older options');
      await openMap(page);
      await until('chips', () => chips(page), ['1:solved', '2:solved', '3:solved', '4:solved', '5:unsolved', '6:current']);
      await page.keyboard.press('Escape');

      const events = await page.evaluate(() => window.__examEvents.map(([name]) => name));
      if (!events.includes('exam_question_navigated') || !events.includes('exam_answer_recorded')) throw new Error(`events ${events}`);

      // Reload: every answer comes back from the server.
      await page.reload();
      await waitQuestion(page, '7001');
      await until('restored single choice', () => chosenOptions(page), ['2']);
      await chip(page, 2);
      await waitQuestion(page, '7002');
      await until('restored multiple choice', () => chosenOptions(page), ['c']);
      await chip(page, 3);
      await waitQuestion(page, '7003');
      await until('restored text', () => page.$eval('[data-testid="open-answer-text"]', (e) => e.value), ' a ');
      await chip(page, 4);
      await waitQuestion(page, '7004');
      await until('restored pairs', () => pairRows(page), ['CO2 → Dióxido de carbono']);
      await until('restored curve', () => curveCount(page), 1);
    }
  },
  {
    name: 'script-bearing question texts render without running anything',
    async run(page, ctx) {
      const dialogs = [];
      page.on('dialog', (d) => { dialogs.push(d.message()); d.dismiss(); });
      await page.goto(`${ctx.origin}/?mode=hostile&idAplicanteExamen=1&idAplicacion=1`);
      await waitQuestion(page, 'h1');
      await page.waitForTimeout(300);
      const report = await page.evaluate(() => ({
        scripts: document.querySelectorAll('[data-testid="harness"] script').length,
        handlers: [...document.querySelectorAll('[data-testid="harness"] *')].filter((e) => [...e.attributes].some((a) => a.name.startsWith('on'))).length,
        jsLinks: [...document.querySelectorAll('[data-testid="harness"] a')].filter((a) => /^\s*javascript:/i.test(a.getAttribute('href') ?? '')).length,
        iframes: document.querySelectorAll('[data-testid="harness"] iframe').length,
        kept: ['strong', 'ul li', 'table td', 'svg circle', 'img'].map((s) => document.querySelector(`[data-testid="question-body"] ${s}`) !== null)
      }));
      expectEqual(report, { scripts: 0, handlers: 0, jsLinks: 0, iframes: 0, kept: [true, true, true, true, true] }, 'sanitised markup');
      const link = await page.$('[data-testid="question-body"] #js-link');
      if (link) await click(page, '[data-testid="question-body"] #js-link');
      await click(page, '[data-testid="option"]');
      await chip(page, 2);
      await waitQuestion(page, 'h2');
      await until('pair row', () => pairRows(page), ['Izquierdaenlace → Derechaenlace']);
      await page.waitForTimeout(300);
      expectEqual(await page.evaluate(() => window.__ran), [], 'code that ran');
      expectEqual(dialogs, [], 'dialogs');
    }
  },
  {
    name: 'the keyboard cannot answer a question while the next one loads',
    async run(page, ctx) {
      const saves = savedAnswers(ctx.endpoints);
      let release;
      const held = new Promise((resolve) => { release = resolve; });
      await page.route(ctx.endpoints.graphql.endpoint, async (route) => {
        const body = route.request().postDataJSON();
        if (body?.operationName === 'GetReactivo' && body.variables?.id === '7002') await held;
        await route.continue();
      });
      await page.goto(examUrl(ctx));
      await waitQuestion(page, '7001');
      const savesOf7002 = async () => (await saves()).filter((s) => s.idPregunta === '7002').length;
      const before = await savesOf7002();
      // Next by keyboard; the first question stays on screen while the second loads.
      await page.evaluate(() => document.querySelector('[data-testid="next"]').focus());
      await page.keyboard.press('Enter');
      await until('the panel loading', () => page.evaluate(() => document.querySelector('[data-testid="question-panel"]')?.dataset.loading), 'true');
      // Tab on into the old options and press them; then focus one directly and press again.
      const reached = [];
      for (let i = 0; i < 6; i++) {
        await page.keyboard.press('Tab');
        const on = await page.evaluate(() => document.activeElement?.dataset.testid ?? document.activeElement?.localName);
        reached.push(on);
        if (on === 'option') { await page.keyboard.press('Space'); await page.keyboard.press('Enter'); }
      }
      await page.evaluate(() => document.querySelector('[data-testid="option"]')?.focus());
      await page.keyboard.press('Enter');
      await page.keyboard.press('Space');
      release();
      await waitQuestion(page, '7002');
      await page.waitForTimeout(300);
      expectEqual(await savesOf7002(), before, `saves of 7002 (focus went through ${reached.join(', ')})`);
    }
  },
  {
    name: 'repeated ids in a column-relation question and in the map do not break the views',
    async run(page, ctx) {
      await page.goto(`${ctx.origin}/?mode=duplicates&idAplicanteExamen=1&idAplicacion=1`);
      await waitQuestion(page, 'd1');
      const texts = (testid) => page.$$eval(`[data-testid="${testid}"]`, (els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim()));
      expectEqual((await texts('left-item')).map((t) => t.split(' ')[0]), ['Uno', 'Dos'], 'left items');
      expectEqual(await texts('right-item'), ['Tres', 'Cuatro'], 'right items');
      // Items that share an id share their pairs too; each is still its own button.
      await clickNth(page, '[data-testid="left-item"]', 1);
      await clickNth(page, '[data-testid="right-item"]', 1);
      await until('pairs', async () => (await pairRows(page)).length > 0, true);
      await openMap(page);
      await until('chips', () => chips(page), ['1:current', '2:current', '3:unsolved']);
      await click(page, '[data-testid="question-chip"]', '3');
      await waitQuestion(page, 'd2');
    }
  },
  {
    name: 'question HTML: a table of fragments shown under the watermark',
    async run(page, ctx) {
      const outside = await outsideHost();
      const problems = [];
      try {
        await page.goto(`${ctx.origin}/?mode=html`);
        await waitFor('the harness', () => page.evaluate(() => document.querySelector('[data-testid="harness"]')?.dataset.ready === 'true'));
        const start = await page.evaluate(() => location.pathname + location.search);
        for (const c of HTML_CASES) {
          const html = c.html.replaceAll('OUTSIDE', outside.origin).replaceAll('ORIGIN', ctx.origin);
          const seen = outside.requests.length;
          await page.evaluate((h) => window.__setHtml(h), html);
          const expected = { has: (c.has ?? []).map((s) => s.replaceAll('ORIGIN', ctx.origin)), lacks: c.lacks ?? [], styles: c.styles ?? [] };
          // What the text must show is waited for; then anything it asks for is given 200 ms to be requested.
          await waitFor(`${c.name}: the text shown`, async () => (await page.evaluate(htmlReport, expected)).missing.length === 0,
                        { timeout: 5000 }).catch(() => {});
          await page.waitForTimeout(200);
          const r = await page.evaluate(htmlReport, expected);
          const wrong = [];
          if (r.missing.length) wrong.push(`missing ${r.missing.join(', ')}`);
          if (r.present.length) wrong.push(`kept ${r.present.join(', ')}`);
          if (r.styles.length) wrong.push(`styles ${r.styles.join(', ')}`);
          if (c.text && !c.text.split(' ').every((w) => r.text.includes(w))) wrong.push(`text "${r.text}"`);
          if (r.outOfFlow.length) wrong.push(`out of the flow: ${r.outOfFlow.join(', ')}`);
          if (r.hidden.length) wrong.push(`hidden: ${r.hidden.join(', ')}`);
          if (r.outside.length) wrong.push(`beyond the card: ${r.outside.join(', ')}`);
          if (!r.watermark) wrong.push('watermark not shown over the window');
          if (r.page !== start) wrong.push(`window left for ${r.page}`);
          if (outside.requests.length > seen) wrong.push(`outside host fetched ${outside.requests.slice(seen).join(', ')}`);
          if (wrong.length) problems.push(`${c.name}: ${wrong.join('; ')}`);
        }
        expectEqual(await page.evaluate(() => window.__ran), [], 'code that ran');
      } finally {
        await outside.close();
      }
      if (problems.length) throw new Error(`\n       ${problems.join('\n       ')}`);
    }
  },
  {
    name: 'a Column A item dragged onto Column B with the mouse or a finger pairs them; clicks and the keyboard still pair',
    async run(page, ctx) {
      const saves = savedAnswers(ctx.endpoints);
      await page.goto(examUrl(ctx));
      await waitQuestion(page, '7001');
      await chip(page, 5);
      await waitQuestion(page, '7005');
      const left = (id) => `[data-testid="left-item"][data-item-id="${id}"]`;
      const right = (id) => `[data-testid="right-item"][data-item-id="${id}"]`;
      // Sol, Luna, Marte; Planeta, Estrella, Satélite. A pair's line below its left item moves the items under it.
      const [sol, estrella] = [await centre(page, left('left_0')), await centre(page, right('right_1'))];

      // The mouse: the item follows the pointer, the item under it shows it will take it.
      await page.mouse.move(sol.x, sol.y);
      await page.mouse.down();
      for (const p of path(sol, estrella)) await page.mouse.move(p.x, p.y);
      await until('the mouse\'s drag', () => heldView(page, estrella), [true, ['left_0'], ['right_1']]);
      await page.mouse.up();
      await until('pairs', () => pairRows(page), ['Sol → Estrella']);
      expectEqual(await dragView(page), { ghost: null, dragging: [], target: [] }, 'the view after the drop');
      await until('the save', async () => (await saves()).filter((s) => s.idPregunta === '7005').at(-1)?.respuesta,
        '{"respuestas":[{"idRespuesta":"left_0","idRespuestaSeleccionada":"right_1"}],"acierto":null}');

      // Dropped outside Column B, or back where it started: nothing is paired, nothing selected.
      const [luna, heading] = [await centre(page, left('left_1')), await centre(page, '[data-testid="pairs"] h3')];
      for (const end of [heading, luna]) {
        await page.mouse.move(luna.x, luna.y);
        await page.mouse.down();
        for (const p of [...path(luna, heading, 5), ...path(heading, end, 5)]) await page.mouse.move(p.x, p.y);
        await page.mouse.up();
      }
      await page.waitForTimeout(200);
      expectEqual([await pairRows(page), await selectedLeft(page), await dragView(page)],
        [['Sol → Estrella'], [], { ghost: null, dragging: [], target: [] }], 'after drops outside Column B');

      // A finger, through the engine's touch input.
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: true, maxTouchPoints: 1 });
      const touch = (type, p) => cdp.send('Input.dispatchTouchEvent', { type, touchPoints: p ? [{ x: p.x, y: p.y }] : [] });
      const [marte, satelite] = [await centre(page, left('left_2')), await centre(page, right('right_2'))];
      await touch('touchStart', marte);
      for (const p of path(marte, satelite)) await touch('touchMove', p);
      await until('a finger\'s drag', () => heldView(page, satelite), [true, ['left_2'], ['right_2']]);
      await touch('touchEnd');
      await until('pairs', () => pairRows(page), ['Sol → Estrella', 'Marte → Satélite']);
      await cdp.send('Emulation.setTouchEmulationEnabled', { enabled: false });

      // Click, then click.
      await click(page, left('left_1'));
      await click(page, right('right_0'));
      await until('pairs', () => pairRows(page), ['Sol → Estrella', 'Luna → Planeta', 'Marte → Satélite']);
      // The keyboard: Sol to Planeta takes both of their earlier pairs' places.
      await page.$eval(left('left_0'), (e) => e.focus());
      await page.keyboard.press('Enter');
      await until('selected', () => selectedLeft(page), ['left_0']);
      await page.$eval(right('right_0'), (e) => e.focus());
      await page.keyboard.press('Space');
      await until('pairs', () => pairRows(page), ['Sol → Planeta', 'Marte → Satélite']);
      await until('the save', async () => (await saves()).filter((s) => s.idPregunta === '7005').at(-1)?.respuesta,
        '{"respuestas":[{"idRespuesta":"left_2","idRespuestaSeleccionada":"right_2"},{"idRespuesta":"left_0","idRespuestaSeleccionada":"right_0"}],"acierto":null}');
    }
  },
  ...[
    // inside the desktop shell: through its opener; in a plain browser: a window of its own
    ['inside the shell', true],
    ['in a browser', false]
  ].map(([where, shell]) => ({
    name: `a link in a question opens outside the window ${where}`,
    async run(page, ctx) {
      if (shell) {
        await page.addInitScript(() => {
          window.__invokes = [];
          window.__ZELVANE_SHELL__ = true;
          window.__ZELVANE_IPC__ = {
            invoke: async (name, args) => { window.__invokes.push([name, args]); return null; },
            listen: async () => () => {}
          };
        });
      }
      await page.context().route('https://example.org/**', (route) => route.fulfill({ contentType: 'text/html', body: '<p>fuera</p>' }));
      const opened = [];
      page.context().on('page', (p) => opened.push(p));
      await page.goto(`${ctx.origin}/?mode=html`);
      await waitFor('the harness', () => page.evaluate(() => document.querySelector('[data-testid="harness"]')?.dataset.ready === 'true'));
      const start = page.url();
      await page.evaluate(() => window.__setHtml('<p>Vea <a href="https://example.org/info">más información</a>.</p>'));
      await click(page, '[data-testid="question-body"] a', 'más información');
      if (shell) {
        await until('opener calls', () => page.evaluate(() => window.__invokes), [['plugin:opener|open_url', { url: 'https://example.org/info' }]]);
        await page.waitForTimeout(300);
        expectEqual(opened.length, 0, 'windows opened');
      } else {
        await until('the other window', () => opened.map((p) => p.url()), ['https://example.org/info']);
      }
      expectEqual(page.url(), start, 'the exam window\'s address');
    }
  }))
];

async function main() {
  const args = process.argv.slice(2);
  const filter = args[0] === '--filter' ? args[1] : null;
  const work = mkdtempSync(join(tmpdir(), 'exam-views-'));
  const { startStandins } = await import(pathToFileURL(join(repo, 'standins/lib/standins.mjs')).href);
  const ports = Object.fromEntries(['s3', 'userPool', 'identityPool', 'graphql', 'admin', 'analytics'].map((k) => [k, 0]));
  let standins;
  let http;
  let browser;
  let failed = 0;
  let passed = 0;
  try {
    await buildHarness(join(work, 'site'));
    standins = await startStandins({ dataDir: join(work, 'data'), ports });
    http = await serve(join(work, 'site'));
    const token = await signIn(standins.endpoints, 'aspirante.listo', 'Listo#2025');
    browser = await chromium.launch({ executablePath: CHROMIUM, args: ['--headless', '--no-sandbox', '--disable-gpu'], headless: true });
    for (const test of tests.filter((t) => !filter || t.name.includes(filter))) {
      const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
      const page = await context.newPage();
      const pageErrors = [];
      page.on('pageerror', (e) => pageErrors.push(e.message));
      try {
        await test.run(page, { origin: http.origin, endpoints: standins.endpoints, token });
        if (pageErrors.length) throw new Error(`script errors: ${pageErrors.join('; ')}`);
        passed++;
        console.log(`ok   ${test.name}`);
      } catch (e) {
        failed++;
        console.log(`FAIL ${test.name}\n     ${e.message}`);
        await page.screenshot({ path: join(tmpdir(), `exam-views-failure-${failed}.png`) }).catch(() => {});
      }
      await context.close();
    }
  } finally {
    await browser?.close();
    http?.server.close();
    await standins?.close();
    rmSync(work, { recursive: true, force: true });
  }
  console.log(`${passed} passed, ${failed} failed`);
  if (failed) process.exit(1);
}

main().catch((e) => { console.error(e); process.exit(1); });
