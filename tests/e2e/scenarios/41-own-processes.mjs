// The forbidden-program pass never ends the program's own processes: a window
// whose web engine runs under a name of the test's own, and a stranger of that
// name. The name is the test's own so that no other program on the machine
// (another window, a browser) is touched by the pass.
import { spawn } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readlinkSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, join } from 'node:path';
import { assert, assertEqual, collect, invoke, pending, processTable, sleep, startPending, subtree, waitFor } from '../lib.mjs';

export const group = 'own';

const ENGINE = '/usr/lib/qt6/libexec/QtWebEngineProcess';

// Every process as { pid, parent, name } (the name of its executable).
const processes = () => processTable((pid) => ({ name: basename(readlinkSync(`/proc/${pid}/exe`)) }));

function descendants(root, all = processes()) {
  const below = subtree(root, all);
  below.delete(root);
  return all.filter((p) => below.has(p.pid));
}

export const tests = [
  {
    name: 'a kill pass naming the window\'s engine processes ends a stranger of that name and leaves the window alive',
    async run({ launch }) {
      const dir = mkdtempSync(join(tmpdir(), 'zelvane-e2e-own-'));
      const name = `ZelvaneE2E-engine-${process.pid}`;
      const engine = join(dir, name);
      copyFileSync(ENGINE, engine);
      chmodSync(engine, 0o755);
      const stranger = join(dir, 'stranger', name);
      let victim = null;
      try {
        const app = await launch({ env: { QTWEBENGINEPROCESS_PATH: engine } });
        const page = await app.connect();
        const own = await waitFor('the window\'s engine processes under the test name', () => {
          const found = descendants(app.proc.pid).filter((p) => p.name === name);
          return found.length >= 2 && found;
        });
        console.log(`      ${own.length} engine processes of the window run as ${name}`);

        // A program of the same name that is no descendant of the window.
        mkdirSync(join(dir, 'stranger'));
        copyFileSync('/bin/sleep', stranger);
        chmodSync(stranger, 0o755);
        victim = spawn(stranger, ['300'], { stdio: 'ignore', detached: true });
        const ended = new Promise((r) => victim.once('exit', (code, signal) => r(signal)));
        await waitFor('the stranger to run', () => processes().some((p) => p.pid === victim.pid && p.name === name));

        const log = await collect(page, 'pk-log');
        assertEqual(await invoke(page, 'kill_blacklisted_processes', { blacklist: [name] }), { ok: true, value: true },
                    'kill_blacklisted_processes');
        assertEqual(await Promise.race([ended, sleep(5000).then(() => 'still running')]), 'SIGKILL', 'the stranger');
        // The loop too, for a few cycles.
        await startPending(page, 'own-killer', 'start_process_killer', { blacklist: [name] });
        await sleep(2500);
        assertEqual(await invoke(page, 'stop_process_killer', {}), { ok: true, value: true }, 'stop_process_killer');
        const loop = await waitFor('start_process_killer to answer', () => pending(page, 'own-killer'), { timeout: 5000 });
        assertEqual([loop.ok, loop.value], [true, true], 'start_process_killer answer');

        const alive = new Set(processes().map((p) => p.pid));
        for (const p of own) assert(alive.has(p.pid), `engine process ${p.pid} was ended`);
        assertEqual(app.proc.exitCode, null, 'the program\'s exit code');
        assertEqual((await invoke(page, 'query_all_processes', {})).ok, true, 'a command from the window afterwards');
        assertEqual(await log.seen(), [{ id: String(victim.pid), name }], '"pk-log" events');
        await log.stop();
      } finally {
        if (victim && victim.exitCode === null && victim.signalCode === null) victim.kill('SIGKILL');
        rmSync(dir, { recursive: true, force: true });
      }
    },
  },
  {
    name: 'a process of the engine\'s executable outside the window\'s family tree (a renderer whose zygote died) ' +
          'is spared in the program\'s session and ended in another',
    async run({ launch }) {
      const dir = mkdtempSync(join(tmpdir(), 'zelvane-e2e-own-'));
      const name = `ZelvaneE2E-orphan-${process.pid}`;
      const engine = join(dir, name);
      copyFileSync(ENGINE, engine);
      chmodSync(engine, 0o755);
      const started = [];
      try {
        const app = await launch({ env: { QTWEBENGINEPROCESS_PATH: engine } });
        const page = await app.connect();
        await waitFor('the window\'s engine processes', () => descendants(app.proc.pid).some((p) => p.name === name));
        // The shell learns its engine's executable from the renderer it reports when the page's load ends;
        // before then a process of that executable is nobody's. Under load the load can end after the
        // connection, so the pass waits for it (and the signal that follows it).
        await waitFor('the page loaded', () => page.evaluate(() => document.readyState === 'complete'));
        await new Promise((resolve) => setTimeout(resolve, 1000));
        // The engine's executable, run by this test, so no descendant of the
        // window (as a renderer handed to the system's reaper is not): one in
        // the window's session, one in a session of its own (detached).
        const start = (detached) => {
          const p = spawn(engine, ['--type=zygote', '--no-sandbox'], { stdio: 'ignore', detached });
          started.push(p);
          return p;
        };
        const sameSession = start(false);
        const otherSession = start(true);
        await waitFor('both to run', () => {
          const all = processes();
          return [sameSession, otherSession].every((c) => all.some((p) => p.pid === c.pid && p.name === name));
        });
        const log = await collect(page, 'pk-log');
        assertEqual(await invoke(page, 'kill_blacklisted_processes', { blacklist: [name] }), { ok: true, value: true },
                    'kill_blacklisted_processes');
        await waitFor('the one of another session to end', () => otherSession.exitCode !== null ||
                                                                 otherSession.signalCode !== null, { timeout: 5000 });
        assertEqual([sameSession.exitCode, sameSession.signalCode], [null, null], 'the one of the window\'s session');
        assertEqual(await log.seen(), [{ id: String(otherSession.pid), name }], '"pk-log" events');
        assertEqual((await invoke(page, 'query_all_processes', {})).ok, true, 'a command from the window afterwards');
        await log.stop();
      } finally {
        for (const p of started) if (p.exitCode === null && p.signalCode === null) p.kill('SIGKILL');
        rmSync(dir, { recursive: true, force: true });
      }
    },
  },
];
