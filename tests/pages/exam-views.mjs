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
import { adminRequest } from '../../standins/testing/admin-client.mjs';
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
  return async () => {
    const list = (await adminRequest(endpoints, '/_test/graphql-requests?operationName=SaveRespuesta')).body;
    const items = Array.isArray(list) ? list : list.requests ?? list.items ?? [];
    return items.map((r) => JSON.parse(r.body ?? r.bodyText ?? '{}').variables?.input).filter(Boolean);
  };
}

const tests = [
  {
    name: 'one question of each kind is answered, the map moves between sections, a reload restores the answers',
    async run(page, ctx) {
      const url = `${ctx.origin}/?mode=exam&graphql=${encodeURIComponent(ctx.endpoints.graphql.endpoint)}` +
        `&token=${encodeURIComponent(ctx.token)}&idAplicanteExamen=9001&idAplicacion=10`;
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
  }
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
