#!/usr/bin/env node
// CPU time and resident memory of a steady supervised exam: the supervisor, its
// web engine processes and the analyser, per process and per thread, sampled
// every second for a minute (default) while exam 9001 runs with camera and
// desktop recording, the process killer, shortcut blocking and the preview
// analysis. The camera is a real one's load: 640 × 480 at 30 frames per second
// of moving, noisy pictures (ffmpeg's testsrc2 with temporal noise, so that no
// two frames are alike and the encoder has a real camera's work). The DevTools
// connection that sets the exam up is closed before the sampling, so the
// measurement does not load the window. Afterwards every stored camera chunk is
// decoded with ffmpeg and its encoded frame rate printed; a chunk that does not
// decode fails the run.
//   bash standins/with-standins.sh node tests/e2e/measure.mjs --build <dir> [--seconds 60] [--script-profile 20]
// --script-profile N first samples the page's scripts for N seconds and prints
// their self time per function.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { printProfile, profileScripts, startProfile } from './cpu-profile.mjs';
import { sleep, startXvfb, Supervisor, waitFor } from './lib.mjs';
import {
  cameraFlags, chooseDevices, decodes, endpoints, movingCamera, openExamList, signIn, startExam, storedObjects,
} from './exam-helpers.mjs';

function parseArgs(argv) {
  const options = { build: null, seconds: 60, scripts: 0 };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--build') options.build = argv[++i];
    else if (argv[i] === '--seconds') options.seconds = Number(argv[++i]);
    else if (argv[i] === '--script-profile') options.scripts = Number(argv[++i]);
    else throw new Error(`unknown argument ${argv[i]} (usage: measure.mjs --build <dir> [--seconds N] [--script-profile N])`);
  }
  if (!options.build || !(options.seconds > 0)) throw new Error('usage: measure.mjs --build <dir> [--seconds N]');
  return options;
}

// Frames and duration of a chunk's video, and where its audio and video start, from ffprobe.
function videoFrames(file) {
  const r = spawnSync('ffprobe', ['-v', 'error', '-select_streams', 'v:0', '-count_frames', '-show_entries',
    'stream=nb_read_frames:format=duration', '-of', 'default=nw=1', file], { encoding: 'utf8' });
  const frames = Number(r.stdout.match(/nb_read_frames=(\d+)/)?.[1] ?? NaN);
  const seconds = Number(r.stdout.match(/duration=([\d.]+)/)?.[1] ?? NaN);
  const starts = spawnSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_type,start_time', '-of', 'csv=p=0',
    file], { encoding: 'utf8' }).stdout.trim().split('\n').map((l) => l.split(',')).map(([kind, at]) => `${kind} from ${at} s`);
  return `${frames} video frames in ${seconds.toFixed(1)} s (${(frames / seconds).toFixed(1)} per second); ${starts.join(', ')}`;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  if (!endpoints) throw new Error('run inside standins/with-standins.sh');
  const work = mkdtempSync(join(tmpdir(), 'zelvane-measure-'));
  const xvfb = await startXvfb();
  const app = new Supervisor({ supervisor: resolve(options.build, 'bin', 'supervisor'), display: xvfb.display }, {
    env: { QTWEBENGINE_CHROMIUM_FLAGS: cameraFlags(movingCamera(work)) },
  });
  try {
    await app.start();
    const page = await app.connect();
    await signIn(page);
    await chooseDevices(page);
    await openExamList(page, { 9001: 'startWithPreflight' });
    await startExam(page, '9001');
    const preview = await waitFor('the camera preview', () => page.evaluate(() => {
      const s = document.getElementById('videoPreview')?.srcObject?.getVideoTracks()[0]?.getSettings();
      return s ? `${s.width}×${s.height} at ${s.frameRate} frames per second` : null;
    }), { timeout: 20000 });
    // The camera itself runs at its own rate: the stored chunks below say which.
    console.log(`      preview: ${preview}`);
    // Where the page's script time goes (optional: the session loads the window while it runs).
    if (options.scripts > 0) await profileScripts(page, options.scripts);
    // The sampling must not hold a DevTools session open.
    await app.browser.close();
    app.browser = null;
    // Let the camera, the recorder and the watchers settle before sampling.
    await sleep(5000);
    const profile = startProfile(app.proc.pid);
    await sleep(options.seconds * 1000);
    printProfile(`steady exam over ${options.seconds} s`, profile.stop());

    const chunks = [...storedObjects()].filter(([k]) => /\/webcam\/chunks\/\d+\.webm$/.test(k));
    const bad = chunks.map(([key, file]) => [key, decodes(file)]).filter(([, ok]) => ok !== true);
    console.log(`      ${chunks.length} camera chunks stored, ${chunks.length - bad.length} decode cleanly`);
    for (const [key, file] of chunks) console.log(`      ${key.split('/').slice(-1)[0]}: ${videoFrames(file)}`);
    for (const [key, error] of bad) console.log(`      ${key}: ${error}`);
    if (bad.length > 0 || (chunks.length === 0 && options.seconds >= 40)) process.exitCode = 1;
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
