// One instance per key, deep links and exit codes, on real processes.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, chownSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assert, assertEqual, invoke, sleep, waitFor } from '../lib.mjs';

export const group = 'own';

const secondLine = (args) =>
  `a new app instance was opened with [${args.map((a) => JSON.stringify(a)).join(', ')}] and the deep link event was already triggered`;

const urlRecord = (host, path) =>
  `{scheme: "supervisor-app", cannot_be_a_base: false, username: "", password: null, host: "${host}", port: null, ` +
  `path: "${path}", query: null, fragment: null}`;

async function closeAndReopen(launch, display, profileDir) {
  const app = await launch({ profileDir });
  await app.connect();
  await app.page.evaluate(() => localStorage.setItem('e2e-kept', 'yes'));
  const env = { ...process.env, DISPLAY: display };
  const ids = await waitFor('the window', () => {
    const r = spawnSync('xdotool', ['search', '--onlyvisible', '--pid', String(app.proc.pid)], { env, encoding: 'utf8' });
    return r.status === 0 && r.stdout.trim();
  });
  // The window manager's close (Alt+F4) asks the window to close.
  spawnSync('xdotool', ['windowactivate', '--sync', ids.split('\n')[0]], { env });
  spawnSync('xdotool', ['key', 'alt+F4'], { env });
  const r = await app.result({ timeout: 20000 });
  assertEqual([r.code, r.signal], [0, null], 'exit');

  const again = await launch({ profileDir, key: app.key });
  await again.connect();
  assertEqual(await again.page.evaluate(() => localStorage.getItem('e2e-kept')), 'yes', 'localStorage after a restart');
  // Ended before the caller removes the profile, which it still writes to while it runs.
  await again.stop();
}

// A listener run as another user ("nobody") at path; what it receives is kept.
async function impostor(path) {
  const script = `const net = require('net');
    net.createServer((c) => c.on('data', (d) => process.stdout.write(d))).listen(${JSON.stringify(path)},
      () => process.stderr.write('listening\\n'));`;
  const proc = spawn('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', process.execPath, '-e', script],
                     { stdio: ['ignore', 'pipe', 'pipe'] });
  let received = '';
  let stderr = '';
  proc.stdout.on('data', (d) => { received += d; });
  proc.stderr.on('data', (d) => { stderr += d; });
  await waitFor(`the impostor to listen at ${path}`, () => {
    if (proc.exitCode !== null) throw new Error(`impostor exited: ${stderr}`);
    return stderr.includes('listening');
  });
  return { received: () => received, stop: () => proc.kill('SIGKILL') };
}

export const tests = [
  {
    name: 'a second start hands over and exits 0; the first prints the deep-link line, then the second-instance line',
    async run({ launch, supervisor }) {
      const first = await launch();
      await first.connect();

      // No arguments: only the second-instance line, with the program path.
      let r = await (await launch({ key: first.key, debug: false })).result();
      assertEqual([r.code, r.stdout], [0, ''], 'second start without arguments: exit code and output');
      assertEqual(await first.waitForLines(1), [secondLine([supervisor])], 'lines after the first hand-over');

      // A deep link first: the URL line comes before the second-instance line.
      r = await (await launch({ key: first.key, debug: false, args: ['supervisor-app://open/x'] })).result();
      assertEqual(r.code, 0, 'second start with a URL: exit code');
      const lines = await first.waitForLines(3);
      assertEqual(lines.slice(1), [`deep link URLS: [${urlRecord('open', '/x')}]`,
                                   secondLine([supervisor, 'supervisor-app://open/x'])], 'lines after the URL hand-over');

      // The URL as the second argument is not a deep link; quotes and
      // backslashes are escaped in the argument list.
      const args = ['--flag="a\\b"', 'supervisor-app://open/y'];
      r = await (await launch({ key: first.key, debug: false, args })).result();
      assertEqual(r.code, 0, 'second start with the URL second: exit code');
      await first.waitForLines(4);
      await sleep(200);
      assertEqual(first.lines.slice(3), [secondLine([supervisor, ...args])], 'lines after the third hand-over');

      // Another scheme is not a deep link either.
      r = await (await launch({ key: first.key, debug: false, args: ['https://example.invalid/'] })).result();
      assertEqual(r.code, 0, 'second start with an https URL: exit code');
      await first.waitForLines(5);
      await sleep(200);
      assertEqual(first.lines.slice(4), [secondLine([supervisor, 'https://example.invalid/'])], 'https is no deep link');

      // The facility keeps the last deep link as its current URL; the window stays.
      assertEqual(await invoke(first.page, 'plugin:deep-link|get_current', {}),
                  { ok: true, value: ['supervisor-app://open/x'] }, 'current URL');
      assert(first.proc.exitCode === null, 'the first instance is still running');
    },
  },
  {
    name: 'a first start with a deep link prints nothing and keeps it as the current URL',
    async run({ launch }) {
      const first = await launch({ args: ['supervisor-app://open/first?x=1'] });
      await first.connect();
      assertEqual(await invoke(first.page, 'plugin:deep-link|get_current', {}),
                  { ok: true, value: ['supervisor-app://open/first?x=1'] }, 'current URL');
      await sleep(300);
      assertEqual(first.stdout, '', 'standard output');
    },
  },
  {
    name: 'the socket left by a killed instance does not stop the next start from becoming the first',
    async run({ launch, supervisor }) {
      const dead = await launch();
      await dead.connect();
      await dead.kill();
      const next = await launch({ key: dead.key });
      await next.connect();
      const r = await (await launch({ key: dead.key, debug: false })).result();
      assertEqual(r.code, 0, 'second start exit code');
      assertEqual(await next.waitForLines(1), [secondLine([supervisor])], 'the new first instance took the hand-over');
    },
  },
  {
    name: 'closing the window ends the process with exit code 0; the pages\' storage persists',
    async run({ launch, display }) {
      const profileDir = mkdtempSync(join(tmpdir(), 'zelvane-e2e-keep-'));
      try {
        await closeAndReopen(launch, display, profileDir);
      } finally {
        rmSync(profileDir, { recursive: true, force: true });
      }
    },
  },
  {
    name: 'SIGTERM sent again and again while the window closes, a file chooser open: the window closes and the process ends with exit code 0',
    async run({ launch, display }) {
      const app = await launch();
      const page = await app.connect();
      // The camera and microphone in use, as on the exam page, and the toolkit's
      // file chooser open over the window while the signals arrive.
      await page.evaluate(() => navigator.mediaDevices.getUserMedia({ video: true, audio: true })
        .then((s) => { window.__e2eStream = s; }));
      const box = await page.evaluate(() => {
        const input = document.createElement('input');
        input.type = 'file';
        input.style.cssText = 'position:fixed;left:10px;top:10px;width:200px;height:40px;z-index:2147483647';
        document.body.appendChild(input);
        const r = input.getBoundingClientRect();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      });
      page.mouse.click(box.x, box.y).catch(() => {});
      const chooser = () => spawnSync('xdotool', ['search', '--onlyvisible', '--name', '^(Abrir|Open)$'],
                                      { env: { ...process.env, DISPLAY: display } }).status === 0;
      await waitFor('the file chooser', chooser);
      for (let i = 0; i < 5 && app.proc.exitCode === null && app.proc.signalCode === null; i++) {
        app.proc.kill('SIGTERM');
        await sleep(30);
      }
      const r = await app.result({ timeout: 20000 });
      assertEqual([r.code, r.signal], [0, null], `exit after repeated SIGTERM (stderr: ${r.stderr.trim().slice(-600)})`);
      assert(r.stderr.includes('zelvane: SIGTERM: closing the window'), `stderr: ${r.stderr}`);
    },
  },
  {
    name: 'a start-up failure of the shell exits with code 101 and says why',
    async run({ launch }) {
      const r = await (await launch({ debug: false, env: { DISPLAY: ':9999', WAYLAND_DISPLAY: '' } })).result();
      assertEqual(r.code, 101, `exit code (stderr: ${r.stderr.trim()})`);
      assert(r.stderr.includes('error while running the application: '), `stderr: ${r.stderr}`);
    },
  },
  {
    name: 'a second start without a display hands over all the same',
    async run({ launch, supervisor }) {
      const first = await launch();
      await first.connect();
      const startedAt = Date.now();
      const r = await (await launch({ key: first.key, debug: false, env: { DISPLAY: '' } })).result();
      console.log(`      the second start ended ${Date.now() - startedAt} ms after it began`);
      assertEqual([r.code, r.stderr], [0, ''], 'second start: exit code and stderr');
      assertEqual(await first.waitForLines(1), [secondLine([supervisor])], 'the first instance\'s line');
    },
  },
  {
    name: 'a hand-over too large for the socket is refused with an error, and nothing reaches the first instance',
    async run({ launch }) {
      const first = await launch();
      await first.connect();
      // Ten arguments of 120 KiB: within the system's limits, beyond the hand-over's 1 MiB.
      const args = Array.from({ length: 10 }, (_, i) => `${i}`.repeat(120 * 1024));
      const r = await (await launch({ key: first.key, debug: false, args })).result();
      assertEqual(r.code, 1, `exit code (stderr: ${r.stderr.slice(0, 300)})`);
      assert(/too large to hand over/.test(r.stderr), `stderr: ${r.stderr.slice(0, 300)}`);
      await sleep(300);
      assertEqual(first.lines, [], 'lines of the first instance');
    },
  },
  {
    name: 'a socket that another user holds is handed nothing; the program starts on its own',
    async run({ launch }) {
      const base = mkdtempSync(join(tmpdir(), 'zelvane-e2e-shared-'));
      const tmp = join(base, 'tmp');
      mkdirSync(tmp, { mode: 0o1777 });
      chmodSync(base, 0o755);
      chmodSync(tmp, 0o1777);
      const impostors = [];
      try {
        // [what, XDG_RUNTIME_DIR, a folder the other user prepared, where the
        // other user listens, whether the program is left without the rule]
        const cases = [
          ['a predictable name in the shared temporary folder', '', null, (key) => join(tmp, `${key}-0.sock`), false],
          ['an XDG_RUNTIME_DIR open to others', join(base, 'runtime'), join(base, 'runtime'),
           (key) => join(base, 'runtime', `${key}.sock`), false],
          ['the fallback folder made by the other user', '', join(tmp, 'zelvane-0'),
           (key) => join(tmp, 'zelvane-0', `${key}.sock`), true],
        ];
        for (const [i, [what, runtime, folder, socketPath, alone]] of cases.entries()) {
          if (folder) {
            rmSync(folder, { recursive: true, force: true });
            mkdirSync(folder);
            chmodSync(folder, 0o777);
            chownSync(folder, 65534, 65534);
          }
          const key = `zelvane-e2e-impostor-${process.pid}-${i}`;
          const fake = await impostor(socketPath(key));
          impostors.push(fake);
          const app = await launch({ key, env: { TMPDIR: tmp, XDG_RUNTIME_DIR: runtime },
                                     args: ['supervisor-app://open/secret-token'] });
          await app.connect();
          assert(app.proc.exitCode === null, `${what}: the program runs`);
          assertEqual(/cannot keep to one instance/.test(app.stderr), alone, `${what}: without the rule (${app.stderr})`);
          await sleep(200);
          assertEqual(fake.received(), '', `${what}: what the other user received`);
          await app.stop();
        }
      } finally {
        for (const fake of impostors) fake.stop();
        rmSync(base, { recursive: true, force: true });
      }
    },
  },
];
