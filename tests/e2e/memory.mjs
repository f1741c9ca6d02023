#!/usr/bin/env node
// Resident memory through a long supervised exam: exam 9001 runs with camera and
// desktop recording, the watchers and the preview analysis, on a moving 640 × 480
// camera (the same file as measure.mjs), optionally while the object store refuses
// every connection for the whole exam. The resident memory of the web engine's
// renderer and of the supervisor is read from /proc every --sample seconds, with
// no DevTools session open, and printed at each checkpoint (minutes; 5, 20 and 40
// by default) with the slope since the previous checkpoint and the least-squares
// slope from --settle minutes on (goal: flat, under 1 MB a minute). Figures only.
//   bash standins/with-standins.sh node tests/e2e/memory.mjs --build <dir> [--minutes 5,20,40] [--outage]
//        [--sample 30] [--settle 5]
// At the end the page's script heap and DOM counters are printed beside the
// resident memory, so that a growth outside the script heap shows as such.
import { readFileSync } from 'node:fs';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { rendererOf } from './cpu-profile.mjs';
import { sleep, Supervisor, startXvfb, waitFor } from './lib.mjs';
import { cameraFlags, chooseDevices, endpoints, movingCamera, openExamList, s3Fault, signIn, startExam } from './exam-helpers.mjs';

function parseArgs(argv) {
  const options = { build: null, minutes: [5, 20, 40], outage: false, sample: 30, settle: 5 };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--build') options.build = argv[++i];
    else if (argv[i] === '--minutes') options.minutes = argv[++i].split(',').map(Number);
    else if (argv[i] === '--outage') options.outage = true;
    else if (argv[i] === '--sample') options.sample = Number(argv[++i]);
    else if (argv[i] === '--settle') options.settle = Number(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  const good = options.build && options.minutes.length > 0 && options.minutes.every((m) => m > 0) &&
    options.sample > 0 && options.settle >= 0;
  if (!good) {
    throw new Error('usage: memory.mjs --build <dir> [--minutes 5,20,40] [--outage] [--sample 30] [--settle 5]');
  }
  options.minutes.sort((a, b) => a - b);
  return options;
}

// Resident memory of a process in MB, with its anonymous, file-backed and shared parts.
function residentOf(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const kb = (name) => Number(status.match(new RegExp(`${name}:\\s+(\\d+)`))?.[1] ?? 0);
    return { rss: kb('VmRSS') / 1024, anon: kb('RssAnon') / 1024, file: kb('RssFile') / 1024, shmem: kb('RssShmem') / 1024 };
  } catch {
    return null;
  }
}

// Least-squares slope of mb over minutes.
function slope(points) {
  if (points.length < 2) return NaN;
  const n = points.length;
  const mx = points.reduce((s, p) => s + p.minutes, 0) / n;
  const my = points.reduce((s, p) => s + p.mb, 0) / n;
  let num = 0;
  let den = 0;
  for (const p of points) {
    num += (p.minutes - mx) * (p.mb - my);
    den += (p.minutes - mx) ** 2;
  }
  return den > 0 ? num / den : NaN;
}

const mb = (n) => n.toFixed(0).padStart(5);
const rate = (n) => (Number.isFinite(n) ? `${n >= 0 ? '+' : ''}${n.toFixed(1)}` : '?').padStart(6);

async function main() {
  const options = parseArgs(process.argv.slice(2));
  if (!endpoints) throw new Error('run inside standins/with-standins.sh');
  const work = mkdtempSync(join(tmpdir(), 'zelvane-memory-'));
  const xvfb = await startXvfb();
  const app = new Supervisor({ supervisor: resolve(options.build, 'bin', 'supervisor'), display: xvfb.display }, {
    env: { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags(movingCamera(work)) },
  });
  const last = options.minutes[options.minutes.length - 1];
  try {
    await app.start();
    let page = await app.connect();
    await signIn(page);
    await chooseDevices(page);
    await openExamList(page, { 9001: 'startWithPreflight' });
    await startExam(page, '9001');
    await waitFor('the camera preview', () => page.evaluate(() =>
      document.getElementById('videoPreview')?.srcObject?.getVideoTracks()[0]?.readyState === 'live'), { timeout: 20000 });
    // The store refuses every connection for the whole exam (and a while after).
    if (options.outage) await s3Fault('refuse', last * 60 + 600);
    const renderer = rendererOf(app.proc.pid);
    if (!renderer) throw new Error('no renderer process found');
    await app.browser.close();
    app.browser = null;

    console.log(`      exam 9001, moving 640x480 camera, ${options.outage ? 'the store refusing every connection' : 'the store up'}; ` +
                `sampled every ${options.sample} s`);
    console.log('      minute  renderer MB (anon  file shmem)  supervisor MB   MB/min since previous (renderer, supervisor)');
    const started = performance.now();
    const samples = [];
    let previous = null;
    let next = 0;
    for (;;) {
      const minutes = (performance.now() - started) / 60000;
      const r = residentOf(renderer);
      const s = residentOf(app.proc.pid);
      if (!r || !s) throw new Error(`a process ended at minute ${minutes.toFixed(1)}`);
      samples.push({ minutes, r, s });
      if (next < options.minutes.length && minutes >= options.minutes[next] - 1e-3) {
        const since = previous ? minutes - previous.minutes : NaN;
        console.log(`      ${minutes.toFixed(1).padStart(6)}  ${mb(r.rss)}       (${mb(r.anon)} ${mb(r.file)} ${mb(r.shmem)})` +
                    `  ${mb(s.rss)}          ${rate((r.rss - (previous?.r.rss ?? NaN)) / since)}` +
                    ` ${rate((s.rss - (previous?.s.rss ?? NaN)) / since)}`);
        previous = { minutes, r, s };
        next++;
        if (next === options.minutes.length) break;
      }
      const wake = Math.min(options.sample * 1000, options.minutes[next] * 60000 - (performance.now() - started));
      await sleep(Math.max(0, wake));
    }
    const settled = samples.filter((p) => p.minutes >= options.settle);
    console.log(`      least-squares slope from minute ${options.settle} on (${settled.length} samples): ` +
                `renderer ${rate(slope(settled.map((p) => ({ minutes: p.minutes, mb: p.r.rss }))))} MB/min, ` +
                `supervisor ${rate(slope(settled.map((p) => ({ minutes: p.minutes, mb: p.s.rss }))))} MB/min`);

    page = await app.connect();
    const path = await page.evaluate(() => location.pathname);
    const cdp = await page.context().newCDPSession(page);
    // The script heap as the engine counts it (garbage not yet collected included), and the DOM.
    const heap = await cdp.send('Runtime.getHeapUsage');
    const dom = await cdp.send('Memory.getDOMCounters');
    await cdp.detach().catch(() => {});
    console.log(`      at the end: script heap ${(heap.usedSize / 1048576).toFixed(1)} MB used of ` +
                `${(heap.totalSize / 1048576).toFixed(1)} MB, documents ${dom.documents}, nodes ${dom.nodes}, ` +
                `listeners ${dom.jsEventListeners}; page ${path}`);
  } finally {
    await app.stop();
    await xvfb.stop();
    rmSync(work, { recursive: true, force: true });
  }
}

main().catch((e) => {
  console.error(e && e.stack ? e.stack : e);
  process.exitCode = 1;
});
