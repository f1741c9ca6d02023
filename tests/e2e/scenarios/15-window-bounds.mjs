// The window belongs to the program's pages: other origins stay outside it and
// get nothing native, a document that goes away leaves no loop or key
// combination behind, the engine's own menu is not offered, a dead renderer
// comes back, and the ending signals close the window as a user would.
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assert, assertEqual, clickAt, collect, invoke, LOCAL_ORIGIN, sleep, startPending, waitFor } from '../lib.mjs';

export const group = 'own';

// A page of another origin on the loopback address. It tries everything native
// a page of the program has and posts what it got to /report.
const OUTSIDE_PAGE = `<!doctype html><title>outside</title><script>
  const report = (what, value) => fetch('/report', { method: 'POST', body: JSON.stringify({ what, value }) });
  report('loaded', { ipc: typeof window.__ZELVANE_IPC__, transport: typeof qt });
  if (window.__ZELVANE_IPC__) {
    window.__ZELVANE_IPC__.invoke('get_system_info', {}).then((v) => report('answer', v), (e) => report('error', e));
    window.__ZELVANE_IPC__.listen('monitor-listener-log', (e) => report('event', e.payload)).catch(() => {});
  }
</script>`;

async function outsideServer() {
  const requests = [];
  const reports = [];
  const server = createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      requests.push(req.url);
      if (req.url === '/report') reports.push(JSON.parse(Buffer.concat(chunks).toString()));
      res.writeHead(200, { 'content-type': 'text/html' });
      res.end(req.url === '/report' ? '' : OUTSIDE_PAGE);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { origin: `http://127.0.0.1:${server.address().port}`, requests, reports, close: () => server.close() };
}

// The renderer processes under a supervisor process: the engine's zygote forks
// them, and they keep its command line.
function renderers(pid) {
  const parent = new Map();
  const cmd = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      parent.set(Number(entry), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
      cmd.set(Number(entry), readFileSync(`/proc/${entry}/cmdline`, 'utf8'));
    } catch { /* gone */ }
  }
  const under = (p) => { for (let q = parent.get(p); q; q = parent.get(q)) if (q === pid) return true; return false; };
  const isZygote = (p) => (cmd.get(p) ?? '').includes('--type=zygote');
  return [...cmd.keys()].filter((p) => isZygote(parent.get(p)) && under(p));
}

function xdotool(display, ...args) {
  const r = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : null;
}

const visibleWindows = (display, pid) => (xdotool(display, 'search', '--onlyvisible', '--pid', String(pid)) ?? '')
  .split('\n').filter((l) => l);

export const tests = [
  {
    name: 'links and scripts never take the window to another origin, and a page there gets nothing native',
    async run({ launch }) {
      const outside = await outsideServer();
      const app = await launch();
      try {
        const page = await app.connect();
        const events = await collect(page, 'monitor-listener-log');
        await startPending(page, 'monitor', 'start_monitor_listener', {});
        await page.evaluate(() => { window.__e2eStay = true; });
        const url = `${outside.origin}/outside`;

        const cases = [
          // [what, how, handed to the system browser]
          ['a plain link', 'link', true],
          ['a link with target _blank', 'blank', true],
          // The engine counts a script's navigation as a link.
          ['location.href from a script', 'script', true],
          ['a form sent to it', 'form', false],
        ];
        for (const [what, how, opened] of cases) {
          const before = app.opened().length;
          if (how === 'link' || how === 'blank') {
            await page.evaluate(([u, blank]) => {
              const a = Object.assign(document.createElement('a'), { id: 'e2e-out', href: u, textContent: 'out' });
              if (blank) a.target = '_blank';
              Object.assign(a.style, { position: 'fixed', left: '10px', top: '10px', padding: '10px', zIndex: 99999 });
              document.body.appendChild(a);
            }, [url, how === 'blank']);
            await clickAt(page, '#e2e-out');
            await page.evaluate(() => document.getElementById('e2e-out').remove());
          } else {
            await page.evaluate(([u, h]) => {
              if (h === 'script') location.href = u;
              else {
                const form = Object.assign(document.createElement('form'), { action: u, method: 'post' });
                document.body.appendChild(form);
                form.submit();
                form.remove();
              }
            }, [url, how]);
          }
          await sleep(500);
          assert(page.url().startsWith(`${LOCAL_ORIGIN}/`), `${what}: the window shows ${page.url()}`);
          assertEqual(await page.evaluate(() => window.__e2eStay), true, `${what}: the same document`);
          if (opened) await waitFor(`${what}: the system browser`, () => app.opened().length > before);
          assertEqual(app.opened().slice(before), opened ? [url] : [], `${what}: handed to the system browser`);
        }
        assertEqual(outside.requests, [], 'requests that reached the other origin');
        assert(app.stderr.includes(`refused ${url}`), `stderr: ${app.stderr}`);

        // A frame of the other origin inside a page of the program: it loads,
        // but neither calls commands nor hears events.
        await page.evaluate((u) => {
          const frame = Object.assign(document.createElement('iframe'), { src: u });
          document.body.appendChild(frame);
        }, url);
        await waitFor('the frame to report', () => outside.reports.length > 0);
        const seenBefore = (await events.seen()).length;
        await waitFor('two more events in the program\'s page', async () => (await events.seen()).length >= seenBefore + 2,
                      { timeout: 5000 });
        assertEqual(outside.reports, [{ what: 'loaded', value: { ipc: 'undefined', transport: 'undefined' } }],
                    'what the other origin got');
      } finally {
        await invoke(app.page, 'stop_monitor_listener', {}).catch(() => {});
        outside.close();
      }
    },
  },
  {
    name: 'a reload while screen pictures run stops the first loop and gives back the key combinations',
    async run({ launch }) {
      const app = await launch();
      let page = await app.connect();
      await startPending(page, 'recording', 'start_screen_recording', {});
      assertEqual(await invoke(page, 'start_shortcut_interceptor', { shortcutsBlocked: ['Alt+F9'] }),
                  { ok: true, value: true }, 'the first document takes Alt+F9');
      const first = await collect(page, 'screen_frame');
      await waitFor('a first picture', async () => (await first.seen()).length > 0, { timeout: 6000 });

      // Navigations inside the document leave everything running.
      await page.evaluate(() => { history.pushState({}, '', '/e2e-inside'); location.hash = '#e2e'; });
      await sleep(300);
      assertEqual(await invoke(page, 'start_shortcut_interceptor', { shortcutsBlocked: ['Alt+F9'] }),
                  { ok: false, error: 'HotKey already registered: alt+F9' }, 'Alt+F9 after a navigation inside the page');

      await page.reload();
      await waitFor('the client layer after the reload', () => page.evaluate(() => window.__ZELVANE_SHELL__ === true));
      // The new document starts everything again, as the pages do.
      assertEqual(await invoke(page, 'start_shortcut_interceptor', { shortcutsBlocked: ['Alt+F9'] }),
                  { ok: true, value: true }, 'the reloaded document takes Alt+F9 again');
      await page.evaluate(async () => {
        window.__e2eAt = [];
        await window.__ZELVANE_IPC__.listen('screen_frame', () => window.__e2eAt.push(Date.now()));
      });
      await startPending(page, 'recording', 'start_screen_recording', {});
      const at = await waitFor('three pictures', async () => {
        const a = await page.evaluate(() => window.__e2eAt);
        return a.length >= 3 && a;
      }, { timeout: 16000 });
      const gaps = at.slice(1).map((t, i) => t - at[i]);
      console.log(`      gaps between pictures after the reload: ${gaps.join(', ')} ms`);
      assert(gaps.every((g) => g > 4000), `one loop sends one picture per 5 s; gaps ${gaps.join(', ')} ms`);
      await invoke(page, 'stop_screen_recording', {});
      await invoke(page, 'stop_shortcut_interceptor', {});
    },
  },
  {
    name: 'the engine\'s context menu is not offered; a text field keeps its editing menu',
    async run({ launch, display }) {
      const app = await launch();
      const page = await app.connect();
      await page.evaluate(() => {
        const input = Object.assign(document.createElement('input'), { id: 'e2e-field', value: 'text' });
        Object.assign(input.style, { position: 'fixed', left: '300px', top: '300px', width: '200px', zIndex: 99999 });
        document.body.appendChild(input);
      });
      const [id] = await waitFor('the window', () => visibleWindows(display, app.proc.pid).length && visibleWindows(display, app.proc.pid));
      // Whether a right click at (x, y) opens a menu window. A menu that is
      // expected is waited for; where none is, the click is given 800 ms.
      const menuAfterRightClick = async (x, y, expected) => {
        const windows = () => visibleWindows(display, app.proc.pid).length;
        const before = windows();
        xdotool(display, 'mousemove', '--window', id, String(x), String(y));
        xdotool(display, 'click', '3');
        let shown;
        if (expected) {
          shown = await waitFor('a menu window', () => windows() > before, { timeout: 10000 }).catch(() => false);
        } else {
          await sleep(800);
          shown = windows() > before;
        }
        xdotool(display, 'key', 'Escape');
        await waitFor('the menu to close', () => windows() <= before, { timeout: 5000 });
        return shown;
      };
      assertEqual(await menuAfterRightClick(100, 500, false), false, 'a menu on the page');
      assertEqual(await menuAfterRightClick(400, 310, true), true, 'a menu on the text field');
    },
  },
  {
    name: 'a renderer that dies is reported and the page is loaded again',
    async run({ launch }) {
      const app = await launch();
      await app.connect();
      const [renderer] = renderers(app.proc.pid);
      assert(renderer, 'no renderer process found');
      process.kill(renderer, 'SIGKILL');
      await waitFor('the report on standard error', () => /renderer of window main was killed/.test(app.stderr));
      // The page is loaded again after a second's wait; the DevTools client
      // gives up on a crashed target: connect again once the wait is over.
      assert(/loading its page again in 1000 ms/.test(app.stderr), `stderr: ${app.stderr}`);
      await sleep(1500);
      await app.browser.close();
      const again = await app.connect();
      await waitFor('the page back', () => again.evaluate(() => document.body.innerText.trim().length > 0));
      assertEqual(await invoke(again, 'nope', {}), { ok: false, error: 'Command nope not found' }, 'a call afterwards');
      assert(app.proc.exitCode === null, 'the program runs');
    },
  },
  {
    name: 'SIGTERM, SIGINT and SIGHUP close the window: exit 0, local storage written just before is kept',
    async run({ launch }) {
      for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
        const profileDir = mkdtempSync(join(tmpdir(), 'zelvane-e2e-signal-'));
        try {
          const app = await launch({ profileDir });
          await app.connect();
          await app.page.evaluate((s) => localStorage.setItem('e2e-signal', s), signal);
          app.proc.kill(signal);
          const r = await app.result({ timeout: 20000 });
          assertEqual([r.code, r.signal], [0, null], `${signal}: exit`);
          assert(r.stderr.includes(`${signal}: closing the window`), `${signal}: stderr ${r.stderr}`);
          const again = await launch({ profileDir, key: app.key });
          await again.connect();
          assertEqual(await again.page.evaluate(() => localStorage.getItem('e2e-signal')), signal, `${signal}: kept`);
          await again.stop();
        } finally {
          rmSync(profileDir, { recursive: true, force: true });
        }
      }
    },
  },
];
