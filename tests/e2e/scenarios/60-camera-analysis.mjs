// Real detection through the camera preview: Chromium's fake camera plays a
// Y4M file made here from a photo, the system-check page shows it in the
// analysis view, and the real analyser decides the border: green with a person
// in view (astronaut.png), red without (chelsea.png). The pictures analysed are
// copied from the camera's frames, never drawn from the preview into a canvas:
// the engine keeps every video frame drawn into a canvas in its image cache, and
// a picture every two seconds made the window grow for as long as the camera
// ran. The user signs in through
// the sign-in page against the local stand-ins, so this file runs inside
//   bash standins/with-standins.sh node tests/e2e/run.mjs --build <dir> --filter 60-camera
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { assert, runOptions, skipUnless, sleep, waitFor } from '../lib.mjs';
import { signIn, writeY4m } from '../exam-helpers.mjs';

export const group = 'own';

const FILE = '60-camera-analysis.mjs';
// A short looping camera file showing one photo, 640 by 480.
const W = 640;
const H = 480;
const cameraFile = (dir, name) => writeY4m(dir, [[name, 0.25]], 20, `${name}.y4m`);

// Signs in, opens the system check of application 10 and waits for the
// preview's border to settle on a colour after at least two answers: for a
// border that should turn green, until it has (within a bound); for one that
// should stay red, a fixed while.
async function borderFor(ctx, y4m, expected) {
  const app = await ctx.launch({
    env: {
      QTWEBENGINE_CHROMIUM_FLAGS: `--use-fake-device-for-media-stream --use-file-for-fake-video-capture=${y4m}`,
    },
  });
  const page = await app.connect();
  await signIn(page);
  await page.evaluate(() => window.location.assign('/user/1/10/configurar-sistema'));
  // The preview starts once a camera and a microphone are chosen in the page's two lists.
  await waitFor('the device lists', () => page.evaluate(() => {
    const lists = ['camera', 'audio'].map((id) => document.getElementById(id));
    return lists.every((l) => l && !l.disabled && [...l.options].some((o) => o.value !== ''));
  }), { timeout: 20000 });
  // Every canvas drawing from here on, by the kind of its source.
  await page.evaluate(() => {
    window.__canvasDraws = {};
    const count = (kind) => { window.__canvasDraws[kind] = (window.__canvasDraws[kind] ?? 0) + 1; };
    const draw = CanvasRenderingContext2D.prototype.drawImage;
    CanvasRenderingContext2D.prototype.drawImage = function (source, ...rest) {
      count(source?.constructor?.name ?? String(source));
      return draw.call(this, source, ...rest);
    };
    const put = CanvasRenderingContext2D.prototype.putImageData;
    CanvasRenderingContext2D.prototype.putImageData = function (...args) {
      count('ImageData');
      return put.apply(this, args);
    };
  });
  await page.evaluate(() => {
    for (const id of ['camera', 'audio']) {
      const list = document.getElementById(id);
      list.value = [...list.options].find((o) => o.value !== '').value;
      list.dispatchEvent(new Event('change', { bubbles: true }));
    }
  });
  await waitFor('the camera preview playing', () => page.evaluate(() => {
    const v = document.getElementById('videoPreview');
    return location.pathname === '/user/1/10/configurar-sistema' && v && v.videoWidth > 0 && !v.paused;
  }), { timeout: 20000 });
  const size = await page.evaluate(() => {
    const v = document.getElementById('videoPreview');
    return [v.videoWidth, v.videoHeight];
  });
  // Count the analyser runs through the shell's console line, one per call.
  const calls = () => (app.stderr.match(/\[analyze_frame\] sidecar=/g) ?? []).length;
  await waitFor('two analyze_frame calls', () => calls() >= 2, { timeout: 30000 });
  if (expected === 'green') {
    await waitFor('a green border', async () => {
      const { className, border } = await page.evaluate(() => {
        const v = document.getElementById('videoPreview');
        return { className: v.className, border: getComputedStyle(v).borderTopColor };
      });
      return className.includes('border-green-500') && hue(border) === 'green';
    }, { timeout: 15000 }).catch(() => {});
  } else {
    await sleep(1500);
  }
  const look = await page.evaluate(() => {
    const v = document.getElementById('videoPreview');
    return { className: v.className, border: getComputedStyle(v).borderTopColor, width: getComputedStyle(v).borderTopWidth,
             tracks: v.srcObject.getTracks().map((t) => t.kind),
             frameRate: v.srcObject.getVideoTracks()[0]?.getSettings().frameRate,
             draws: window.__canvasDraws };
  });
  return { ...look, size, calls: calls() };
}

// Each analysed picture was put into its canvas from a copy of the frame; none
// was drawn from the preview (or from a frame or bitmap taken of it).
function assertCopied(r) {
  const fromVideo = ['HTMLVideoElement', 'VideoFrame', 'ImageBitmap'].filter((k) => r.draws[k] > 0);
  assert(fromVideo.length === 0, `camera pictures drawn from the video: ${JSON.stringify(r.draws)}`);
  assert(r.draws.ImageData >= 2, `camera pictures copied: ${JSON.stringify(r.draws)}`);
}

// Which primary dominates a computed "rgb(r, g, b)" colour.
function hue(css) {
  const [r, g, b] = (css.match(/\d+(\.\d+)?/g) ?? []).map(Number);
  if (g > r && g > b) return 'green';
  if (r > g && r > b) return 'red';
  return css;
}

const { build } = runOptions();
const missing = build ? ['pelcroft', 'libonnxruntime.so', 'yolov8n.onnx'].filter((f) => !existsSync(resolve(build, 'bin', f)))
                      : ['(no --build)'];
const standins = Boolean(process.env.ZELVANE_STANDINS_ENDPOINTS);

let workDir = null;
function dir() {
  workDir ??= mkdtempSync(join(tmpdir(), 'zelvane-e2e-camera-'));
  return workDir;
}
process.on('exit', () => { if (workDir) rmSync(workDir, { recursive: true, force: true }); });

export const tests = [
  ...skipUnless(missing.length === 0 && standins, FILE, {
    name: 'a camera showing a person gives the system-check preview a green border',
    async run(ctx) {
      const r = await borderFor(ctx, cameraFile(dir(), 'astronaut.png'), 'green');
      assert(r.size[0] === W && r.size[1] === H, `fake camera size ${r.size}`);
      assert(r.className.includes('border-green-500') && !r.className.includes('border-red-500'),
             `expected a green border after ${r.calls} calls, got classes "${r.className}"`);
      assert(hue(r.border) === 'green', `border colour ${r.border}`);
      assert(r.width === '2px', `border width ${r.width}`);
      assertCopied(r);
      // The preview holds the camera only: a microphone track would keep an audio output running.
      assert(r.tracks.join() === 'video', `preview tracks ${r.tracks}`);
      // The window draws the preview at a low rate; the camera keeps its own.
      assert(r.frameRate > 0 && r.frameRate <= 10, `preview frame rate ${r.frameRate}`);
    },
  }, missing.length ? `missing in the build: ${missing.join(', ')}` : 'needs the stand-ins (run inside standins/with-standins.sh)'),
  ...skipUnless(missing.length === 0 && standins, FILE, {
    name: 'a camera showing a cat keeps the system-check preview border red',
    async run(ctx) {
      const r = await borderFor(ctx, cameraFile(dir(), 'chelsea.png'), 'red');
      assert(r.className.includes('border-red-500') && !r.className.includes('border-green-500'),
             `expected a red border after ${r.calls} calls, got classes "${r.className}"`);
      assert(hue(r.border) === 'red', `border colour ${r.border}`);
      assertCopied(r);
    },
  }, missing.length ? `missing in the build: ${missing.join(', ')}` : 'needs the stand-ins (run inside standins/with-standins.sh)'),
];
