#!/usr/bin/env node
// CPU of one screen picture over the whole path in the real window: capture on
// a 1920x1080 screen with a photo as its wallpaper, the PNG, its delivery on
// the supervisor's main thread and its reading in the page. The supervisor's and the renderer's threads are read from /proc (their
// run time in nanoseconds) over a stretch without pictures and stretches with
// them, with no DevTools session open during any; the difference per picture
// is printed per thread: once up to the payload handed to the page, once with
// the pages' own handling of each picture. Figures only.
//   bash standins/with-standins.sh node tests/e2e/screen-cost.mjs --build <dir> [--seconds 40]
import { spawnSync } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { rendererOf } from './cpu-profile.mjs';
import { invoke, sleep, startXvfb, Supervisor, TESTDATA, waitFor } from './lib.mjs';

function parseArgs(argv) {
  const options = { build: null, seconds: 40 };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--build') options.build = argv[++i];
    else if (argv[i] === '--seconds') options.seconds = Number(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]} (usage: screen-cost.mjs --build <dir> [--seconds N])`);
  }
  if (!options.build || !(options.seconds > 0)) throw new Error('usage: screen-cost.mjs --build <dir> [--seconds N]');
  return options;
}

const read = (path) => {
  try {
    return readFileSync(path, 'utf8');
  } catch {
    return null;
  }
};

// Run time in nanoseconds of every thread of a process, by thread id.
function threadTimes(pid) {
  const out = new Map();
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    const ns = Number((read(`/proc/${pid}/task/${tid}/schedstat`) ?? '').split(' ')[0]);
    // Threads the program starts itself may carry its name: the main thread is told apart.
    const comm = Number(tid) === pid ? 'main thread' : (read(`/proc/${pid}/task/${tid}/comm`) ?? '?').trim();
    if (Number.isFinite(ns)) out.set(tid, { comm, ns });
  }
  return out;
}

// CPU time per thread name grown over `seconds`, in ms.
async function grown(pid, seconds) {
  const before = threadTimes(pid);
  await sleep(seconds * 1000);
  const after = threadTimes(pid);
  const byName = new Map();
  for (const [tid, t] of after) {
    const ms = (t.ns - (before.get(tid)?.ns ?? 0)) / 1e6;
    byName.set(t.comm, (byName.get(t.comm) ?? 0) + ms);
  }
  return byName;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  const xvfb = await startXvfb({ width: 1920, height: 1080 });
  // A wallpaper as busy as a desktop's (display sets it and may still exit non-zero).
  spawnSync('display', ['-window', 'root', '-resize', '1920x1080!', resolve(TESTDATA, 'images', 'astronaut.png')],
            { env: { ...process.env, DISPLAY: xvfb.display }, stdio: 'ignore', timeout: 20000 });
  const app = new Supervisor({ supervisor: resolve(options.build, 'bin', 'supervisor'), display: xvfb.display });
  try {
    await app.start();
    let page = await app.connect();
    // A listener that only counts; the page's own listener turns each picture into a file.
    await page.evaluate(async () => {
      window.__pictures = { count: 0, bytes: 0 };
      await window.__ZELVANE_IPC__.listen('screen_frame', (m) => {
        window.__pictures.count += 1;
        window.__pictures.bytes += m.payload.length;
      });
    });
    const renderer = rendererOf(app.proc.pid);
    if (!renderer) throw new Error('no renderer process found');
    const disconnect = async () => {
      await app.browser.close();
      app.browser = null;
    };

    await disconnect();
    await sleep(3000);
    const idle = [await grown(app.proc.pid, options.seconds)];
    idle.push(await grown(renderer, options.seconds));

    page = await app.connect();
    // Started without waiting for its answer, which comes after the first picture.
    await page.evaluate(() => { window.__ZELVANE_IPC__.invoke('start_screen_recording', {}); });
    await waitFor('the first picture', () => page.evaluate(() => window.__pictures.count > 0), { timeout: 20000 });

    // One stretch with pictures: CPU per picture and thread, less the same
    // stretch without pictures.
    const sample = async () => {
      const countBefore = await page.evaluate(() => window.__pictures.count);
      await disconnect();
      const busySupervisor = grown(app.proc.pid, options.seconds);
      const busyRenderer = grown(renderer, options.seconds);
      const busy = [await busySupervisor, await busyRenderer];
      page = await app.connect();
      const { count, bytes } = await page.evaluate(() => window.__pictures);
      const pictures = count - countBefore;
      if (pictures < 1) throw new Error('no picture arrived while sampling');
      const perThread = [0, 1].map((i) => {
        const names = new Set([...idle[i].keys(), ...busy[i].keys()]);
        return [...names].map((n) => [n, ((busy[i].get(n) ?? 0) - (idle[i].get(n) ?? 0)) / pictures])
          .filter(([, ms]) => Math.abs(ms) >= 0.5).sort((a, b) => b[1] - a[1]);
      });
      return { pictures, kib: bytes / count / 1024, perThread };
    };
    const print = (title, { perThread }, roles) => {
      console.log(`      ${title}`);
      for (const [i, role] of roles) {
        const sum = perThread[i].reduce((s, [, ms]) => s + ms, 0);
        console.log(`        ${role.padEnd(12)} ${sum.toFixed(1).padStart(6)} ms CPU per picture`);
        for (const [n, ms] of perThread[i]) console.log(`          ${n.padEnd(18)} ${ms.toFixed(1).padStart(6)} ms`);
      }
    };

    const asRun = await sample();
    // The same with the pages' own handling of a picture left out (each
    // becomes a PNG Blob, which the engine stores in the supervisor's
    // process): what remains is capture to the payload handed to the page.
    await page.evaluate(() => {
      const PageBlob = window.Blob;
      window.Blob = function (parts, options) {
        return options && options.type === 'image/png' ? {} : new PageBlob(parts, options);
      };
    });
    const handedOver = await sample();
    await invoke(page, 'stop_screen_recording', {});

    console.log(`      screen pictures, whole path: ${asRun.pictures} + ${handedOver.pictures} pictures of 1920x1080 ` +
                `in 2 x ${options.seconds} s, PNG ${asRun.kib.toFixed(0)} KiB on average`);
    print('capture to the payload handed to the page (targets: 25 ms in all, 3 ms on the main thread):', handedOver,
          [[0, 'supervisor']]);
    print('as the pages run (each picture also becomes a Blob):', asRun, [[0, 'supervisor'], [1, 'renderer']]);
  } finally {
    await app.stop();
    await xvfb.stop();
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exitCode = 1;
});
