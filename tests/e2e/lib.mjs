// Helpers of the end-to-end harness: a private X server, real supervisor
// processes, and the DevTools connection to their window.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

// Calls to the stand-ins' admin endpoint (they carry its token): adminRequest(endpoints, path,
// { method, body }) answers { status, ok, body }; adminCall(endpoints, path, method, body) the body.
export { admin as adminCall, adminRequest } from '../../standins/testing/admin-client.mjs';
// Signed requests to the stand-ins' object store: objectRequest(endpoints, method, key, { body, headers }).
export { objectRequest } from '../../standins/testing/objects-client.mjs';

export const LOCAL_ORIGIN = 'zelvane://localhost';
// The photographs with known content, in the shared folder beside the repository.
export const TESTDATA = process.env.ZELVANE_TESTDATA ??
  resolve(dirname(fileURLToPath(import.meta.url)), '../../../shared/testdata');
// The window's page "index.html" opens as the origin's root.
export const START_URL = `${LOCAL_ORIGIN}/`;

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

export async function waitFor(what, check, { timeout = 15000, interval = 50 } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await sleep(interval);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts Xvfb on a free display number (it picks one and writes it to fd 3).
export async function startXvfb({ width = 1280, height = 1024 } = {}) {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp',
                              '+extension', 'RANDR'],
                     { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
  let stderr = '';
  proc.stderr.on('data', (d) => { stderr += d; });
  const display = await new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`Xvfb did not start: ${stderr}`)), 10000);
    proc.stdio[3].on('data', (d) => {
      text += d;
      const nl = text.indexOf('\n');
      if (nl >= 0) {
        clearTimeout(timer);
        resolve(`:${text.slice(0, nl).trim()}`);
      }
    });
    proc.on('error', (e) => { clearTimeout(timer); reject(e); });
    proc.on('exit', (code) => { clearTimeout(timer); reject(new Error(`Xvfb exited (${code}): ${stderr}`)); });
  });
  proc.stdio[3].destroy();
  // A small window manager, so that the window behaves as on a desktop (full
  // screen is a window manager's job on X11).
  const wm = spawn('openbox', ['--sm-disable'], { env: { ...process.env, DISPLAY: display }, stdio: 'ignore' });
  // It has taken the screen once it names itself on the root window.
  await waitFor('the window manager', () => /window id # 0x/.test(onDisplay(display, 'xprop', '-root', '_NET_SUPPORTING_WM_CHECK') ?? ''),
                { timeout: 10000 });
  return {
    display,
    stop: async () => {
      await stopProcess(wm);
      await stopProcess(proc);
    },
  };
}

// A stand-in for the system's URL handler: xdg-open that only writes the
// address it was given to $ZELVANE_E2E_OPENED (and the preload list it started
// with to the same name + ".preload"), first on PATH.
let fakeOpenerDir = null;
function fakeOpener() {
  if (!fakeOpenerDir) {
    fakeOpenerDir = mkdtempSync(join(tmpdir(), 'zelvane-e2e-bin-'));
    const script = join(fakeOpenerDir, 'xdg-open');
    writeFileSync(script, '#!/bin/sh\nprintf \'%s\\n\' "$LD_PRELOAD" >> "$ZELVANE_E2E_OPENED.preload"\n' +
                          'printf \'%s\\n\' "$1" >> "$ZELVANE_E2E_OPENED"\n');
    chmodSync(script, 0o755);
    process.on('exit', () => rmSync(fakeOpenerDir, { recursive: true, force: true }));
  }
  return fakeOpenerDir;
}

// Ends a process with `signal` (SIGKILL after 5 s). Answers how a SIGTERM
// ended it when that was not the clean way (exit code 0): its exit code or the
// signal that ended it, e.g. a crash in its teardown. Null otherwise.
async function stopProcess(proc, signal = 'SIGTERM') {
  if (proc.exitCode !== null || proc.signalCode !== null) return null;
  const exited = new Promise((resolve) => proc.once('exit', resolve));
  proc.kill(signal);
  let forced = false;
  const timer = setTimeout(() => {
    forced = true;
    proc.kill('SIGKILL');
  }, 5000);
  await exited;
  clearTimeout(timer);
  if (signal !== 'SIGTERM' || forced || proc.exitCode === 0) return null;
  return proc.signalCode ? `signal ${proc.signalCode}` : `exit code ${proc.exitCode}`;
}

let instanceCounter = 0;

// One real supervisor process. Options:
//   args        extra command-line arguments
//   key         the one-instance key (default: a fresh one, so that runs never meet)
//   profileDir  the pages' storage folder (default: a fresh temporary folder)
//   debug       open the DevTools port (default true)
//   env         further environment entries
//   wrapper     a command (with its arguments) that starts the program in its place, given the
//               program and its arguments after its own (for example a private mount namespace)
export class Supervisor {
  constructor(ctx, options = {}) {
    this.ctx = ctx;
    this.args = options.args ?? [];
    this.key = options.key ?? `zelvane-e2e-${process.pid}-${++instanceCounter}`;
    this.ownProfile = !options.profileDir;
    this.profileDir = options.profileDir ?? mkdtempSync(join(tmpdir(), 'zelvane-e2e-profile-'));
    this.debug = options.debug ?? true;
    this.extraEnv = options.env ?? {};
    this.wrapper = options.wrapper ?? [];
    this.stdout = '';
    this.stderr = '';
    this.port = null;
    this.browser = null;
  }

  // The addresses handed to the system's URL handler, in order.
  opened() {
    const file = join(this.profileDir, 'opened.txt');
    return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter((l) => l) : [];
  }

  // The preload list each start of the system's URL handler saw, in order.
  openedPreloads() {
    const file = join(this.profileDir, 'opened.txt.preload');
    return existsSync(file) ? readFileSync(file, 'utf8').split('\n').slice(0, -1) : [];
  }

  get lines() {
    return this.stdout.split('\n').filter((l) => l.length > 0);
  }

  async start() {
    if (this.debug) this.port = await freePort();
    const env = {
      ...process.env,
      DISPLAY: this.ctx.display,
      ZELVANE_INSTANCE_KEY: this.key,
      ZELVANE_PROFILE_DIR: this.profileDir,
      QTWEBENGINE_CHROMIUM_FLAGS: '--use-fake-device-for-media-stream',
      // Addresses handed to "the system browser" are only recorded.
      PATH: `${fakeOpener()}:${process.env.PATH}`,
      ZELVANE_E2E_OPENED: join(this.profileDir, 'opened.txt'),
      ...this.extraEnv,
    };
    delete env.QTWEBENGINE_REMOTE_DEBUGGING;
    if (this.debug) env.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${this.port}`;
    // Chromium's sandbox refuses to run as root.
    if (process.getuid && process.getuid() === 0) env.QTWEBENGINE_DISABLE_SANDBOX = '1';
    const [command, ...args] = [...this.wrapper, this.ctx.supervisor, ...this.args];
    this.proc = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.proc.stdout.on('data', (d) => { this.stdout += d; });
    this.proc.stderr.on('data', (d) => { this.stderr += d; });
    this.exited = new Promise((resolve) => {
      this.proc.on('exit', (code, signal) => resolve({ code, signal }));
    });
    return this;
  }

  // Runs to its end (for starts that are expected to end by themselves).
  async result({ timeout = 20000 } = {}) {
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), timeout);
    const r = await this.exited;
    clearTimeout(timer);
    this.cleanup();
    return { ...r, stdout: this.stdout, stderr: this.stderr };
  }

  // Connects over the DevTools protocol and waits for the window's page to
  // have loaded the start page with the client layer in it.
  async connect() {
    const endpoint = `http://127.0.0.1:${this.port}`;
    await waitFor('the DevTools endpoint', async () => {
      if (this.proc.exitCode !== null) throw new Error(`supervisor exited early: ${this.stderr}`);
      const r = await fetch(`${endpoint}/json/version`);
      return r.ok;
    }, { timeout: 30000 });
    // noDefaults: the engine's DevTools lacks Browser.setDownloadBehavior.
    this.browser = await chromium.connectOverCDP(endpoint, { noDefaults: true });
    this.page = await waitFor('the window page', () => {
      for (const context of this.browser.contexts())
        for (const page of context.pages()) if (page.url().startsWith(LOCAL_ORIGIN)) return page;
      return null;
    });
    await waitFor('the client layer', () => this.page.evaluate(() => window.__ZELVANE_SHELL__ === true));
    return this.page;
  }

  // Closes the window with SIGTERM. A window that then does not end cleanly
  // (exit code 0) is noted in `endedBadly`, which the harness reports as a
  // failure of the test that ran it.
  async stop() {
    if (this.browser) await this.browser.close().catch(() => {});
    if (this.proc) this.endedBadly = (await stopProcess(this.proc)) ?? this.endedBadly ?? null;
    this.cleanup();
  }

  async kill() {
    if (this.proc) await stopProcess(this.proc, 'SIGKILL');
    this.cleanup();
  }

  cleanup() {
    if (this.ownProfile && existsSync(this.profileDir)) rmSync(this.profileDir, { recursive: true, force: true });
  }

  async waitForLines(n, { timeout = 15000 } = {}) {
    await waitFor(`${n} line(s) on standard output (have: ${JSON.stringify(this.lines)})`,
                  () => this.lines.length >= n, { timeout });
    return this.lines;
  }
}

// A call through the page's client layer: { ok: true, value } or { ok: false, error }.
export function invoke(page, name, args) {
  return page.evaluate(
    ([n, a]) => window.__ZELVANE_IPC__.invoke(n, a).then(
      (value) => ({ ok: true, value }),
      (error) => ({ ok: false, error })),
    [name, args]);
}

// page.click() fails on the engine's Chromium 102 (its injected code calls
// checkVisibility); clicks go to the element's centre with the mouse instead.
// Clicks the middle of the element as a person would: once it is there and
// enabled (a button that waits for something is pressed when it can be).
export async function clickAt(page, selector, options = {}) {
  const box = await waitFor(`${selector} to be enabled`, () => page.evaluate((s) => {
    const element = document.querySelector(s);
    if (!element || element.disabled || element.getAttribute('aria-disabled') === 'true') return null;
    const r = element.getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  }, selector), { timeout: 15000 });
  await page.mouse.click(box.x, box.y, options);
}

// Real pointer input: `count` presses of the left button at the centre of
// `selector`, made by the X server in the program's window (two, 120 ms apart,
// are a double click), so the engine sees them as it sees a mouse's.
export async function xClickAt(app, display, page, selector, count = 1) {
  const box = await waitFor(`${selector} to be enabled`, () => page.evaluate((s) => {
    const element = document.querySelector(s);
    if (!element || element.disabled || element.getAttribute('aria-disabled') === 'true') return null;
    const r = element.getBoundingClientRect();
    return { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) };
  }, selector), { timeout: 15000 });
  const [id] = (onDisplay(display, 'xdotool', 'search', '--onlyvisible', '--pid', String(app.proc.pid)) ?? '')
    .split('\n').filter(Boolean);
  assert(id, 'no visible window of the program');
  const done = onDisplay(display, 'xdotool', 'mousemove', '--window', id, String(box.x), String(box.y),
                        'click', '--repeat', String(count), '--delay', '120', '1');
  assert(done !== null, `xdotool could not click ${selector}`);
}

// A double click on `button` (real X input), which opens `dialog`. Says
// whether the dialog was still open once the double-click time was over, with
// the second click neither having closed it nor taken the page anywhere, and
// what was seen: the click counts the page's clicks carried, and the path.
export async function doubleClickDialog(app, display, page, button, dialog) {
  const path = await page.evaluate((d) => {
    const seen = { opened: false, closed: false, counts: [] };
    const watch = () => {
      if (document.querySelector(d)) seen.opened = true;
      else if (seen.opened) seen.closed = true;
    };
    const observer = new MutationObserver(watch);
    observer.observe(document.body, { subtree: true, childList: true });
    const count = (e) => seen.counts.push(e.detail);
    window.addEventListener('click', count, true);
    window.__e2eDoubleClick = { seen, stop: () => { observer.disconnect(); window.removeEventListener('click', count, true); } };
    return location.pathname;
  }, dialog);
  await xClickAt(app, display, page, button, 2);
  await waitFor(`${dialog} to open`, () => page.evaluate(() => window.__e2eDoubleClick.seen.opened));
  // Well past the double-click time: a dialog that the second click closes is gone long before.
  await sleep(800);
  const after = await page.evaluate((d) => {
    window.__e2eDoubleClick.stop();
    return { ...window.__e2eDoubleClick.seen, open: document.querySelector(d) !== null, path: location.pathname };
  }, dialog);
  return { kept: after.open && !after.closed && after.path === path, button, before: path, ...after };
}

export async function assertDoubleClickKeeps(app, display, page, button, dialog) {
  const r = await doubleClickDialog(app, display, page, button, dialog);
  assert(r.kept, `a double click on ${button}: ${JSON.stringify(r)}`);
}

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export function assertEqual(actual, expected, what) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${what}: expected ${e}, got ${a}`);
}

// run.mjs's command line, for scenarios that decide when they are loaded
// which of their tests this build can run.
export function runOptions(argv = process.argv.slice(2)) {
  const options = { build: null, filter: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--build') options.build = argv[++i];
    else if (argv[i] === '--filter') options.filter = argv[++i];
  }
  return options;
}

// Leaves a test out on this build and says so: it is counted as skipped, neither
// passed nor failed. Use as `...skipUnless(ok, file, test, reason)` in a list of tests.
export let skipped = 0;
export function skipUnless(ok, file, test, reason) {
  if (ok) return [test];
  const { filter } = runOptions();
  if (!filter || `${file} ${test.name}`.includes(filter)) {
    skipped++;
    console.log(`skip  ${file.replace(/\.mjs$/, '')}: ${test.name}\n      ${reason}`);
  }
  return [];
}

// A command run on the harness's X server; its standard output, or null when it failed.
export function onDisplay(display, command, ...args) {
  const r = spawnSync(command, args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : null;
}

// Starts a call in the page without waiting for it; its outcome lands in
// window.__e2ePending[key] as { ok, value | error, at }.
export function startPending(page, key, name, args) {
  return page.evaluate(([k, n, a]) => {
    window.__e2ePending = window.__e2ePending ?? {};
    window.__e2ePending[k] = null;
    window.__ZELVANE_IPC__.invoke(n, a).then(
      (value) => { window.__e2ePending[k] = { ok: true, value, at: Date.now() }; },
      (error) => { window.__e2ePending[k] = { ok: false, error, at: Date.now() }; });
  }, [key, name, args]);
}

export const pending = (page, key) => page.evaluate((k) => window.__e2ePending[k], key);

// Collects the payloads of an event in window.__e2eEvents[event].
export async function collect(page, event) {
  await page.evaluate(async (e) => {
    window.__e2eEvents = window.__e2eEvents ?? {};
    window.__e2eUnlisten = window.__e2eUnlisten ?? {};
    window.__e2eEvents[e] = [];
    window.__e2eUnlisten[e] = await window.__ZELVANE_IPC__.listen(e, (m) => window.__e2eEvents[e].push(m.payload));
  }, event);
  return {
    seen: () => page.evaluate((e) => window.__e2eEvents[e], event),
    stop: () => page.evaluate((e) => window.__e2eUnlisten[e](), event),
  };
}

// Every live process (zombies left out) as { pid, parent, ...details(pid) }, `pid` as its
// folder's name under /proc. A process that ends while it is read, or whose details are not
// ours to read, is left out.
export function processTable(details = () => ({})) {
  const out = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (fields[0] === 'Z') continue;
      out.push({ pid: Number(entry), parent: Number(fields[1]), ...details(entry) });
    } catch { /* gone, or not ours to read */ }
  }
  return out;
}

// The pids of `root` and of every process below it among `all` (as processTable gives them).
export function subtree(root, all) {
  const below = new Set([root]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) if (!below.has(p.pid) && below.has(p.parent)) { below.add(p.pid); grew = true; }
  }
  return below;
}
