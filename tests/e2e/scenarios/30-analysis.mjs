// Frame analysis through the real window: a camera-sized JPEG goes from the
// page to analyze_frame, which runs the real detector on it.
import { spawnSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { assert, assertEqual, runOptions, skipUnless, TESTDATA } from '../lib.mjs';

export const group = 'window';

const FILE = '30-analysis.mjs';
const PHOTO = resolve(TESTDATA, 'images', 'astronaut.png');

// What analyze_frame needs beside the program: the detector, its runtime and the model.
function missingDetectorFiles() {
  const { build } = runOptions();
  if (!build) return ['(no --build)'];
  return ['pelcroft', 'libonnxruntime.so', 'yolov8n.onnx'].filter((f) => !existsSync(resolve(build, 'bin', f)));
}

// The frame the pages send: 640 by 480 (the camera's size, which the pages'
// scaling keeps), JPEG at quality 0.8, as Base64.
function cameraFrameBase64() {
  const r = spawnSync('convert', [PHOTO, '-resize', '640x480^', '-gravity', 'center', '-extent', '640x480',
                                  '-quality', '80', 'jpg:-'], { maxBuffer: 16 << 20 });
  if (r.status !== 0) throw new Error(`convert failed: ${r.stderr}`);
  return r.stdout.toString('base64');
}

const METRIC_KEYS = ['invokeSpawnMs', 'analyzerDecodeMs', 'analyzerPreprocessMs', 'analyzerModelLoadMs',
                     'analyzerInferenceMs', 'analyzerPostprocessMs', 'analyzerTotalMs', 'detectionsCount'];

function checkAnswer(text, what) {
  assert(typeof text === 'string', `${what}: the answer is JSON text, got ${typeof text}`);
  const answer = JSON.parse(text);
  assertEqual(Object.keys(answer), ['detections', 'metrics'], `${what}: answer keys`);
  const { detections, metrics } = answer;
  assert(Array.isArray(detections), `${what}: detections is an array`);
  assert(detections.some((d) => d.label === 'person'), `${what}: no person in ${JSON.stringify(detections)}`);
  for (const d of detections) {
    assertEqual(Object.keys(d), ['label', 'score', 'x1', 'x2', 'y1', 'y2'], `${what}: detection keys`);
    assert(d.score > 0 && d.score <= 1, `${what}: score ${d.score}`);
    assert(d.x1 >= 0 && d.x1 <= d.x2 && d.x2 <= 640 && d.y1 >= 0 && d.y1 <= d.y2 && d.y2 <= 480,
           `${what}: box outside the 640x480 frame: ${JSON.stringify(d)}`);
  }
  assertEqual(Object.keys(metrics), METRIC_KEYS, `${what}: metrics keys`);
  for (const key of METRIC_KEYS)
    assert(typeof metrics[key] === 'number' && metrics[key] > 0, `${what}: metrics.${key} = ${metrics[key]}`);
  assertEqual(metrics.detectionsCount, detections.length, `${what}: detectionsCount`);
  return answer;
}

const missing = missingDetectorFiles();

export const tests = [
  ...skipUnless(missing.length === 0, FILE, {
    name: 'analyze_frame finds a person in a camera JPEG sent as Base64, with every metric filled; four calls at once all answer',
    async run({ page }) {
      const frame = cameraFrameBase64();
      const one = await page.evaluate((f) => window.__ZELVANE_IPC__.invoke('analyze_frame', { frameDataBase64: f })
        .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })), frame);
      assert(one.ok, `analyze_frame rejected: ${one.error}`);
      const first = checkAnswer(one.value, 'one call');
      console.log(`      one call: ${first.detections.length} detection(s), metrics ${JSON.stringify(first.metrics)}`);

      const started = Date.now();
      const four = await page.evaluate((f) => Promise.all([0, 1, 2, 3].map(() =>
        window.__ZELVANE_IPC__.invoke('analyze_frame', { frameDataBase64: f })
          .then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })))), frame);
      const wall = Date.now() - started;
      assertEqual(four.length, 4, 'answers');
      four.forEach((r, i) => {
        assert(r.ok, `call ${i} rejected: ${r.error}`);
        const answer = checkAnswer(r.value, `call ${i} of 4`);
        // The same frame gives the same detections in every process.
        assertEqual(answer.detections.map((d) => d.label), first.detections.map((d) => d.label), `call ${i} of 4: labels`);
        answer.detections.forEach((d, j) => {
          for (const k of ['score', 'x1', 'x2', 'y1', 'y2'])
            assert(Math.abs(d[k] - first.detections[j][k]) < 1e-3, `call ${i} of 4: detection ${j}.${k} ${d[k]} vs ${first.detections[j][k]}`);
        });
      });
      console.log(`      four calls at once: ${wall} ms in all`);
    },
  }, `bin/pelcroft and its files are not built yet (missing: ${missing.join(', ')}): build the pelcroft target`),
];
