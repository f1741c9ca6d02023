#!/usr/bin/env node
// The end-to-end tests: the real supervisor in a private X server, driven over
// the DevTools protocol with playwright-core.
//
//   node tests/e2e/run.mjs --build <build dir> [--filter <text>] [--skip <text>]
//
// --filter keeps the tests whose "file name" contains the text; --skip leaves them out.
//
// Every file in scenarios/ exports `tests`, a list of { name, run(ctx), timeoutMs? (90 s) }, and
// `group`:
//   'window'  the tests share one supervisor started for them all; ctx.app is
//             that Supervisor and ctx.page its window's page
//   'own'     each test starts the processes it needs with ctx.launch(options)
//             (see Supervisor in lib.mjs); they are stopped after the test
// Every test gets ctx.supervisor (the program's path) and ctx.display.
import { readdirSync, existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { skipped, startXvfb, Supervisor } from './lib.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const TEST_TIMEOUT_MS = 90000;

function parseArgs(argv) {
  const options = { build: null, filter: null, skip: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--build') options.build = argv[++i];
    else if (argv[i] === '--filter') options.filter = argv[++i];
    else if (argv[i] === '--skip') options.skip = argv[++i];
    else throw new Error(`unknown argument ${argv[i]} (usage: run.mjs --build <dir> [--filter <text>] [--skip <text>])`);
  }
  if (!options.build) throw new Error('usage: run.mjs --build <dir> [--filter <text>] [--skip <text>]');
  return options;
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what} timed out after ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const supervisor = resolve(options.build, 'bin', 'supervisor');
  if (!existsSync(supervisor)) throw new Error(`${supervisor} is missing: build first`);

  const files = readdirSync(join(here, 'scenarios')).filter((f) => f.endsWith('.mjs')).sort();
  const groups = [];
  for (const file of files) {
    const mod = await import(pathToFileURL(join(here, 'scenarios', file)).href);
    const tests = (mod.tests ?? []).filter((t) => {
      const name = `${file} ${t.name}`;
      return (!options.filter || name.includes(options.filter)) && (!options.skip || !name.includes(options.skip));
    });
    if (tests.length) groups.push({ file, group: mod.group ?? 'own', tests });
  }

  const xvfb = await startXvfb();
  const base = { supervisor, display: xvfb.display };
  let passed = 0;
  let failed = 0;
  let shared = null;

  const report = (name, error, procs) => {
    if (!error) {
      passed++;
      console.log(`ok    ${name}`);
      return;
    }
    failed++;
    console.log(`FAIL  ${name}\n      ${String(error && error.stack ? error.stack : error).split('\n').join('\n      ')}`);
    for (const p of procs) {
      const tail = p.stderr.trim().split('\n').slice(-15).join('\n        ');
      if (tail) console.log(`      supervisor stderr (key ${p.key}):\n        ${tail}`);
    }
  };

  try {
    for (const { file, group, tests } of groups) {
      for (const test of tests) {
        const name = `${file.replace(/\.mjs$/, '')}: ${test.name}`;
        const launched = [];
        let error = null;
        try {
          let ctx = { ...base };
          if (group === 'window') {
            if (!shared || shared.proc.exitCode !== null) {
              shared = new Supervisor(base);
              await shared.start();
              await withTimeout(shared.connect(), 60000, 'starting supervisor');
            }
            ctx = { ...ctx, app: shared, page: shared.page };
          } else {
            ctx.launch = async (opts) => {
              const s = new Supervisor(base, opts);
              launched.push(s);
              return s.start();
            };
          }
          // A test may state a longer bound of its own (long fault scenarios).
          await withTimeout(Promise.resolve().then(() => test.run(ctx)), test.timeoutMs ?? TEST_TIMEOUT_MS, name);
        } catch (e) {
          error = e;
        }
        for (const s of launched) await s.stop();
        // A window closed by SIGTERM ends with exit code 0, whatever the test did.
        const bad = launched.find((s) => s.endedBadly);
        if (!error && bad) error = new Error(`a window closed by SIGTERM ended with ${bad.endedBadly} (key ${bad.key})`);
        report(name, error, group === 'window' && shared ? [shared, ...launched] : launched);
      }
    }
  } finally {
    if (shared) {
      await shared.stop();
      if (shared.endedBadly)
        report('the shared window', new Error(`closed by SIGTERM, it ended with ${shared.endedBadly}`), [shared]);
    }
    await xvfb.stop();
  }

  console.log(`${passed} passed, ${failed} failed` + (skipped ? `, ${skipped} skipped` : ''));
  process.exitCode = failed > 0 ? 1 : 0;
}

// Exit explicitly: a test that failed half-way may leave a timer or a socket
// behind, which must not keep the run waiting.
main().then(
  () => process.exit(),
  (e) => {
    console.error(e && e.stack ? e.stack : e);
    console.log('0 passed, 1 failed');
    process.exit(1);
  },
);
