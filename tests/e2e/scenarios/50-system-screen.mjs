// System facts, the display watcher and the screen recorder through the real
// window, on the harness's X server.
import { cpus, totalmem } from 'node:os';
import { assert, assertEqual, collect, invoke, onDisplay, pending, sleep, startPending, waitFor } from '../lib.mjs';

export const group = 'window';

const SYSTEM_INFO_KEYS = ['os', 'osName', 'osVersion', 'ramTotal', 'ramUsed', 'physicalCpu', 'logicalCpu', 'diskSpace',
                          'speedCpu', 'webEngineName'];
// The facts that do not change between two readings.
const STABLE_KEYS = ['os', 'osName', 'osVersion', 'ramTotal', 'physicalCpu', 'logicalCpu', 'diskSpace', 'webEngineName'];

const readU32 = (bytes, at) => ((bytes[at] << 24) | (bytes[at + 1] << 16) | (bytes[at + 2] << 8) | bytes[at + 3]) >>> 0;

export const tests = [
  {
    name: 'get_system_info and get_runtime_environment answer SystemInfo, keys in order, engine "QtWebEngine"',
    async run({ page }) {
      const [info, env] = await Promise.all([invoke(page, 'get_system_info', {}),
                                             invoke(page, 'get_runtime_environment', {})]);
      for (const [what, r] of [['get_system_info', info], ['get_runtime_environment', env]]) {
        assert(r.ok, `${what} rejected: ${r.error}`);
        assertEqual(Object.keys(r.value), SYSTEM_INFO_KEYS, `${what} keys`);
      }
      const v = info.value;
      assertEqual(v.webEngineName, 'QtWebEngine', 'webEngineName');
      assert(v.os.length > 0 && v.osName.length > 0, `os texts: ${JSON.stringify([v.os, v.osName, v.osVersion])}`);
      assertEqual(v.ramTotal, totalmem(), 'ramTotal');
      assert(v.ramUsed > 0 && v.ramUsed < v.ramTotal, `ramUsed ${v.ramUsed}`);
      assertEqual(v.logicalCpu, cpus().length, 'logicalCpu');
      assert(v.physicalCpu >= 1 && v.physicalCpu <= v.logicalCpu, `physicalCpu ${v.physicalCpu}`);
      assert(v.diskSpace > 0, `diskSpace ${v.diskSpace}`);
      assert(Number.isInteger(v.speedCpu) && v.speedCpu >= 0, `speedCpu ${v.speedCpu}`);
      for (const key of STABLE_KEYS) assertEqual(env.value[key], v[key], `get_runtime_environment ${key}`);
    },
  },
  {
    name: 'the display watcher sends false at once, then true once a second RandR monitor is added; stop ends it',
    async run({ page, display }) {
      const log = await collect(page, 'monitor-listener-log');
      let added = false;
      try {
        assertEqual(await invoke(page, 'has_multiple_monitors', {}), { ok: true, value: false }, 'one monitor');
        const startAt = Date.now();
        await startPending(page, 'monitor', 'start_monitor_listener', {});
        const first = await waitFor('the first event', async () => { const s = await log.seen(); return s.length && s; },
                                    { timeout: 3000 });
        console.log(`      first event ${Date.now() - startAt} ms after the start`);
        assertEqual(first[0], false, 'the first event with one monitor');

        added = onDisplay(display, 'xrandr', '--setmonitor', 'e2e-second', '640/169x480/127+1280+0', 'none') !== null;
        assert(added, 'xrandr --setmonitor failed');
        const before = (await log.seen()).length;
        await waitFor('a true event', async () => (await log.seen()).slice(before).includes(true), { timeout: 5000 });
        assertEqual(await invoke(page, 'has_multiple_monitors', {}), { ok: true, value: true }, 'two monitors');
        assert((await pending(page, 'monitor')) === null, 'start_monitor_listener answered while the watcher runs');

        const stopAt = Date.now();
        assertEqual(await invoke(page, 'stop_monitor_listener', {}), { ok: true, value: true }, 'stop_monitor_listener');
        const stopMs = Date.now() - stopAt;
        assert(stopMs < 1000, `stop_monitor_listener took ${stopMs} ms`);
        const start = await waitFor('start_monitor_listener to answer', () => pending(page, 'monitor'), { timeout: 4000 });
        assertEqual([start.ok, start.value], [true, true], 'start_monitor_listener answer');
        const seen = await log.seen();
        assert(seen.every((e) => typeof e === 'boolean'), `payloads: ${JSON.stringify(seen)}`);
        console.log(`      stop answered in ${stopMs} ms, the start ${start.at - stopAt} ms after the stop; events ${JSON.stringify(seen)}`);
      } finally {
        await invoke(page, 'stop_monitor_listener', {});
        if (added) onDisplay(display, 'xrandr', '--delmonitor', 'e2e-second');
        await log.stop();
      }
    },
  },
  {
    name: 'start_screen_recording sends a "screen_frame" holding an 854 by 480 PNG; stop answers at once, the start within 5 s',
    async run({ page }) {
      // Only what the test needs of each picture: its time, size, and the
      // checks that need all bytes, made in the page.
      await page.evaluate(async () => {
        window.__e2eFrames = [];
        window.__e2eFramesUnlisten = await window.__ZELVANE_IPC__.listen('screen_frame', async (m) => {
          const bytes = m.payload;
          const frame = { at: Date.now(), length: bytes.length, head: bytes.slice(0, 24), tail: bytes.slice(-8),
                          allBytes: Array.isArray(bytes) && bytes.every((b) => Number.isInteger(b) && b >= 0 && b <= 255) };
          window.__e2eFrames.push(frame);
          try {
            const bitmap = await createImageBitmap(new Blob([Uint8Array.from(bytes)], { type: 'image/png' }));
            frame.decoded = [bitmap.width, bitmap.height];
          } catch (e) {
            frame.decoded = String(e);
          }
        });
      });
      const frames = () => page.evaluate(() => window.__e2eFrames);
      try {
        const startAt = Date.now();
        await startPending(page, 'recording', 'start_screen_recording', {});
        const [frame] = await waitFor('a "screen_frame"', async () => {
          const f = await frames();
          return f.length && f[0].decoded !== undefined && f;
        }, { timeout: 5000 });
        console.log(`      first picture ${frame.at - startAt} ms after the start, ${frame.length} bytes`);
        assert(frame.allBytes, 'the payload is an array of numbers from 0 to 255');
        assertEqual(frame.head.slice(0, 8), [137, 80, 78, 71, 13, 10, 26, 10], 'PNG signature');
        assertEqual(frame.head.slice(12, 16), [...Buffer.from('IHDR')], 'first chunk');
        assertEqual([readU32(frame.head, 16), readU32(frame.head, 20)], [854, 480], 'IHDR width and height');
        assertEqual(frame.tail, [...Buffer.from('IEND'), 0xae, 0x42, 0x60, 0x82], 'IEND chunk at the end');
        assertEqual(frame.decoded, [854, 480], 'the picture as the page decodes it');

        const stopAt = Date.now();
        assertEqual(await invoke(page, 'stop_screen_recording', {}), { ok: true, value: true }, 'stop_screen_recording');
        const stopMs = Date.now() - stopAt;
        assert(stopMs < 1000, `stop_screen_recording took ${stopMs} ms`);
        const count = (await frames()).length;
        const start = await waitFor('start_screen_recording to answer', () => pending(page, 'recording'), { timeout: 8000 });
        assertEqual([start.ok, start.value], [true, true], 'start_screen_recording answer');
        console.log(`      stop answered in ${stopMs} ms, the start ${start.at - stopAt} ms after the stop`);
        await sleep(200);
        assertEqual((await frames()).length, count, 'pictures after the stop');
      } finally {
        await invoke(page, 'stop_screen_recording', {});
        await page.evaluate(() => window.__e2eFramesUnlisten());
      }
    },
  },
];
