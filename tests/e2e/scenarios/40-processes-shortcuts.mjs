// Process control and shortcut blocking through the real window: the page
// calls the commands and its listeners receive "pk-log" and "shortcut-log".
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assert, assertEqual, collect, invoke, onDisplay, pending, sleep, startPending, waitFor } from '../lib.mjs';

export const group = 'window';

export const tests = [
  {
    name: 'start_process_killer ends a forbidden program within about a second and a page listener gets its "pk-log"',
    async run({ page }) {
      // A harmless program under a name of its own: a copy of sleep. The name
      // is longer than the kernel's 15-character process name, so the ended
      // process can never match again through that name.
      const dir = mkdtempSync(join(tmpdir(), 'zelvane-e2e-pk-'));
      const name = `ZelvaneE2E-victim-${process.pid}`;
      const exe = join(dir, `${name}.exe`);
      copyFileSync('/bin/sleep', exe);
      chmodSync(exe, 0o755);
      const victim = spawn(exe, ['300'], { stdio: 'ignore' });
      const ended = new Promise((r) => victim.once('exit', (code, signal) => r({ signal, at: Date.now() })));
      let log = null;
      try {
        await waitFor('the program to run', async () =>
          (await invoke(page, 'query_all_processes', {})).value.includes(name));

        // The listing match is exact: the normalised name is listed as
        // forbidden, its lower-case form is not.
        const exact = await invoke(page, 'check_running_programs', { blacklist: [name] });
        assertEqual(exact.value.runningProcessesNotAllowed, [name], 'forbidden with the exact name');
        assert(!exact.value.runningProgramsAllowed.includes(name), 'the exact name is not allowed');
        const lower = await invoke(page, 'check_running_programs', { blacklist: [name.toLowerCase()] });
        assertEqual(lower.value.runningProcessesNotAllowed, [], 'forbidden with the lower-case name');
        assert(lower.value.runningProgramsAllowed.includes(name), 'the lower-case entry leaves the program allowed');

        // The kill match ignores the letters' case.
        log = await collect(page, 'pk-log');
        const startedAt = Date.now();
        await startPending(page, 'killer', 'start_process_killer', { blacklist: [name.toLowerCase()] });
        const end = await Promise.race([ended, sleep(5000).then(() => null)]);
        assert(end, 'the forbidden program is still running 5 s after the start');
        assertEqual(end.signal, 'SIGKILL', 'the signal that ended it');
        console.log(`      ended ${end.at - startedAt} ms after the start`);
        const logs = await waitFor('"pk-log"', async () => { const s = await log.seen(); return s.length && s; });
        for (const payload of logs)
          assertEqual(payload, { id: String(victim.pid), name }, '"pk-log" payload');
        assert((await pending(page, 'killer')) === null, 'start_process_killer answered while its loop runs');

        const stopAt = Date.now();
        assertEqual(await invoke(page, 'stop_process_killer', {}), { ok: true, value: true }, 'stop_process_killer');
        const stopMs = Date.now() - stopAt;
        assert(stopMs < 1000, `stop_process_killer took ${stopMs} ms`);
        const start = await waitFor('start_process_killer to answer', () => pending(page, 'killer'), { timeout: 5000 });
        assertEqual([start.ok, start.value], [true, true], 'start_process_killer answer');
        console.log(`      stop answered in ${stopMs} ms, the start ${start.at - stopAt} ms after the stop`);
      } finally {
        await invoke(page, 'stop_process_killer', {});
        if (log) await log.stop();
        if (victim.exitCode === null && victim.signalCode === null) victim.kill('SIGKILL');
        rmSync(dir, { recursive: true, force: true });
      }
    },
  },
  {
    name: 'a blocked combination pressed on the X server gives one "shortcut-log" and never reaches the window; after stop it does',
    async run({ page, display }) {
      // Key events of the page, to see what reaches the focused window.
      await page.evaluate(() => {
        window.__e2eKeys = [];
        window.__e2eKeyHandler = (e) => window.__e2eKeys.push([e.code, e.ctrlKey, e.shiftKey]);
        window.addEventListener('keydown', window.__e2eKeyHandler, true);
      });
      const pressC = () => onDisplay(display, 'xdotool', 'key', 'ctrl+shift+c');
      const keysC = async () => (await page.evaluate(() => window.__e2eKeys)).filter(([code]) => code === 'KeyC');
      const ids = await waitFor('the window',
                                () => onDisplay(display, 'xdotool', 'search', '--onlyvisible', '--name', '^Zelvane$'));
      onDisplay(display, 'xdotool', 'windowactivate', '--sync', ids.split('\n')[0]);
      const log = await collect(page, 'shortcut-log');
      try {
        assertEqual(await invoke(page, 'start_shortcut_interceptor', { shortcutsBlocked: ['CommandOrControl+Shift+KeyC'] }),
                    { ok: true, value: true }, 'start_shortcut_interceptor');
        assert(pressC() !== null, 'xdotool key failed');
        const seen = await waitFor('"shortcut-log"', async () => { const s = await log.seen(); return s.length && s; });
        await sleep(500);
        const all = await log.seen();
        assertEqual(all.length, 1, `"shortcut-log" events for one press (${JSON.stringify(all)})`);
        assertEqual(Object.keys(seen[0]), ['id', 'name'], 'payload keys');
        assertEqual(seen[0].name, 'shift+control+KeyC', 'name');
        assert(Number.isInteger(seen[0].id) && seen[0].id >= 0 && seen[0].id < 2 ** 32, `id ${seen[0].id}`);
        assertEqual(await keysC(), [], 'key events of the window while the combination is blocked');

        assertEqual(await invoke(page, 'stop_shortcut_interceptor', {}), { ok: true, value: true }, 'stop_shortcut_interceptor');
        assert(pressC() !== null, 'xdotool key failed');
        await waitFor('the combination to reach the window after the stop', async () => (await keysC()).length > 0,
                      { timeout: 5000 });
        assertEqual(await keysC(), [['KeyC', true, true]], 'key events of the window after the stop');
        await sleep(300);
        assertEqual((await log.seen()).length, 1, '"shortcut-log" events after the stop');
      } finally {
        await invoke(page, 'stop_shortcut_interceptor', {});
        await log.stop();
        await page.evaluate(() => window.removeEventListener('keydown', window.__e2eKeyHandler, true));
      }
    },
  },
];
