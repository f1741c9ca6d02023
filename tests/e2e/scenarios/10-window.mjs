// The window, the client layer and the command channel, on one running
// supervisor shared by these tests.
import { spawnSync } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { createServer } from 'node:http';
import { assert, assertEqual, clickAt, invoke, START_URL, LOCAL_ORIGIN, waitFor } from '../lib.mjs';

export const group = 'window';

const PRELOAD_LIBRARY = 'libzelvane_vpx_one_thread.so';

function readProc(pid, file) {
  try {
    return readFileSync(`/proc/${pid}/${file}`, 'utf8');
  } catch {
    return '';
  }
}

function exe(pid) {
  try {
    return readlinkSync(`/proc/${pid}/exe`);
  } catch {
    return '';
  }
}

function parentOf(pid) {
  const stat = readProc(pid, 'stat');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

// Every process below pid, from /proc.
function descendants(pid) {
  const parent = new Map();
  for (const name of readdirSync('/proc')) {
    if (/^\d+$/.test(name)) parent.set(Number(name), parentOf(name));
  }
  const below = (p) => {
    for (let q = parent.get(p); q && q > 1; q = parent.get(q)) if (q === pid) return true;
    return false;
  };
  return [...parent.keys()].filter(below);
}

function xdotool(display, ...args) {
  const r = spawnSync('xdotool', args, { env: { ...process.env, DISPLAY: display }, encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim() : null;
}

export const tests = [
  {
    name: 'the window "Zelvane" (800 by 600) shows the start page index.html from the local origin',
    async run({ page, display }) {
      // The window opens the start document of the local origin; the pages'
      // router then shows its first route (the sign-in page for a guest).
      assert(page.url().startsWith(`${LOCAL_ORIGIN}/`), `page URL ${page.url()}`);
      // The start page's boot script ran and the pages rendered something.
      await waitFor('the pages to render', () => page.evaluate(() => document.body.innerText.trim().length > 0));
      const shown = await page.evaluate(() => ({
        booted: [...document.scripts].some((s) => s.textContent.includes('kit.start')),
        // The start route, not the pages' not-found view.
        notFound: /\b404\b|Not Found/i.test(document.body.innerText),
      }));
      assertEqual(shown, { booted: true, notFound: false }, 'start page');
      // The X server has a window titled "Zelvane" of 800 by 600.
      const ids = await waitFor('the window on the X server', () => xdotool(display, 'search', '--name', '^Zelvane$'));
      const geometries = ids.split('\n').map((id) => xdotool(display, 'getwindowgeometry', id));
      assert(geometries.some((g) => /Geometry: 800x600/.test(g)), `window geometries: ${geometries.join('; ')}`);
      assertEqual(await page.evaluate(() => [innerWidth, innerHeight]), [800, 600], 'viewport size');
    },
  },
  {
    name: 'the client layer defines the shell flag, the IPC object and a read-only OS record',
    async run({ page }) {
      const facts = await page.evaluate(() => {
        const os = window.__ZELVANE_OS__;
        const before = os.platform;
        try { os.platform = 'changed'; } catch (e) { /* frozen */ }
        try { window.__ZELVANE_OS__ = {}; } catch (e) { /* read-only */ }
        const d = Object.getOwnPropertyDescriptor(window, '__ZELVANE_OS__');
        return {
          shell: window.__ZELVANE_SHELL__,
          ipc: typeof window.__ZELVANE_IPC__.invoke + typeof window.__ZELVANE_IPC__.listen,
          platform: window.__ZELVANE_OS__.platform,
          unchanged: window.__ZELVANE_OS__.platform === before && window.__ZELVANE_OS__ === os,
          frozen: Object.isFrozen(os),
          writable: d.writable || d.configurable,
          arch: typeof os.arch === 'string' && os.arch.length > 0,
          family: os.family,
        };
      });
      assertEqual(facts, { shell: true, ipc: 'functionfunction', platform: 'linux', unchanged: true, frozen: true,
                           writable: false, arch: true, family: 'unix' }, 'client layer globals');
    },
  },
  {
    name: 'invoke: routing and argument errors come back as rejections with their texts',
    async run({ page }) {
      const cases = [
        ['nope', {}, 'Command nope not found'],
        ['Analyze_Frame', {}, 'Command Analyze_Frame not found'],
        ['analyze_frame', {},
         'invalid args `frameDataBase64` for command `analyze_frame`: command analyze_frame missing required key frameDataBase64'],
        ['analyze_frame', undefined,
         'invalid args `frameDataBase64` for command `analyze_frame`: command analyze_frame missing required key frameDataBase64'],
        ['analyze_frame', { frameDataBase64: null }, /^invalid args `frameDataBase64` for command `analyze_frame`: invalid type: /],
        ['check_running_programs', { blacklist: 'x' }, /^invalid args `blacklist` for command `check_running_programs`: invalid type: /],
        ['start_shortcut_interceptor', { shortcutsBlocked: ['Alt+Tab', 3] },
         /^invalid args `shortcutsBlocked` for command `start_shortcut_interceptor`: invalid type: /],
      ];
      for (const [name, args, expected] of cases) {
        const r = await invoke(page, name, args);
        assert(!r.ok, `${name} resolved with ${JSON.stringify(r.value)}`);
        if (expected instanceof RegExp) assert(expected.test(r.error), `${name}: got ${JSON.stringify(r.error)}`);
        else assertEqual(r.error, expected, `${name} rejection`);
      }
      // A raw byte body where a JSON object is needed.
      const bytes = await page.evaluate(() => window.__ZELVANE_IPC__.invoke('analyze_frame', new Uint8Array([1, 2, 3]))
        .then((v) => ({ ok: true, v }), (e) => ({ ok: false, e })));
      assertEqual(bytes, { ok: false, e: 'invalid args `frameDataBase64` for command `analyze_frame`: command analyze_frame '
                           + 'expected a value for key frameDataBase64 but the IPC call used a bytes payload' }, 'bytes payload');
      assertEqual(await invoke(page, 'plugin:os|platform', {}), { ok: true, value: 'linux' }, 'plugin:os|platform');
    },
  },
  {
    name: 'every call is answered, also one whose arguments hold a lone UTF-16 surrogate',
    async run({ page }) {
      const cases = [
        ['check_running_programs', { blacklist: ['\ud800'] }],
        ['query_blacklisted_processes', { blacklist: ['a\udc00b'] }],
        ['plugin:event|emit', { event: 'e2e-lone', payload: 'x\udbff' }],
      ];
      for (const [name, args] of cases) {
        const r = await page.evaluate(([n, a]) => Promise.race([
          window.__ZELVANE_IPC__.invoke(n, a).then((value) => ({ ok: true, value }), (error) => ({ ok: false, error })),
          new Promise((resolve) => setTimeout(() => resolve('no answer'), 5000)),
        ]), [name, args]);
        assert(r !== 'no answer', `${name}: no answer`);
        assert(!r.ok && /^the call could not be read: .*surrogate/.test(r.error), `${name}: ${JSON.stringify(r)}`);
      }
      assertEqual(await invoke(page, 'query_blacklisted_processes', { blacklist: ['\u00e9'] }), { ok: true, value: [] },
                  'a call afterwards');
    },
  },
  {
    name: 'plugin calls follow the permission table',
    async run({ page }) {
      const close = await invoke(page, 'plugin:window|close', {});
      assert(!close.ok && close.error.startsWith('plugin:window|close not allowed'), `window close: ${JSON.stringify(close)}`);
      const unknown = await invoke(page, 'plugin:nothing|here', {});
      assert(!unknown.ok && unknown.error.startsWith('plugin:nothing|here not allowed'), `unknown: ${JSON.stringify(unknown)}`);
      const clipboard = await invoke(page, 'plugin:clipboard-manager|read_text', {});
      assert(!clipboard.ok && /no facility/.test(clipboard.error), `clipboard: ${JSON.stringify(clipboard)}`);
      const file = await invoke(page, 'plugin:opener|open_url', { url: 'file:///etc/passwd' });
      assert(!file.ok && /outside the opener's scope/.test(file.error), `file URL: ${JSON.stringify(file)}`);
      const noUrl = await invoke(page, 'plugin:opener|open_url', {});
      assertEqual(noUrl.error, 'invalid args `url` for command `open_url`: command open_url missing required key url', 'no url');
      assertEqual(await invoke(page, 'plugin:deep-link|get_current', {}), { ok: true, value: null }, 'get_current');
      const noValue = await invoke(page, 'plugin:window|set_fullscreen', { label: 'main' });
      assertEqual(noValue.error, 'invalid args `value` for command `set_fullscreen`: command set_fullscreen missing required key value',
                  'set_fullscreen without value');
    },
  },
  {
    name: 'an emitted event reaches its listeners, and no longer after unlisten',
    async run({ page }) {
      const got = await page.evaluate(async () => {
        const ipc = window.__ZELVANE_IPC__;
        const seen = [];
        const stopA = await ipc.listen('e2e-ping', (e) => seen.push(['a', e.event, e.payload]));
        const stopB = await ipc.listen('e2e-ping', (e) => seen.push(['b', e.event, e.payload]));
        const stopOther = await ipc.listen('e2e-other', (e) => seen.push(['other', e.event, e.payload]));
        await ipc.invoke('plugin:event|emit', { event: 'e2e-ping', payload: { n: 1, text: 'ü' } });
        await stopA();
        await ipc.emit('e2e-ping', [2]);
        await stopB();
        await stopOther();
        await ipc.emit('e2e-ping', 3);
        // The three events that must come are waited for (within 5 s); the one
        // that must not is given 100 ms more.
        for (const until = Date.now() + 5000; seen.length < 3 && Date.now() < until;) await new Promise((r) => setTimeout(r, 20));
        await new Promise((r) => setTimeout(r, 100));
        return seen;
      });
      assertEqual(got, [['a', 'e2e-ping', { n: 1, text: 'ü' }], ['b', 'e2e-ping', { n: 1, text: 'ü' }], ['b', 'e2e-ping', [2]]],
                  'events seen');
    },
  },
  {
    name: 'same-origin fetch works through the client layer',
    async run({ page }) {
      const r = await page.evaluate(async () => {
        const version = await fetch('/_app/version.json');
        const body = await version.json();
        const fallback = await (await fetch(new Request('/no/such/file'))).text();
        const aborted = await fetch('/index.html', { signal: AbortSignal.abort() }).then(() => 'resolved', (e) => e.name);
        return { status: version.status, ok: version.ok, hasVersion: typeof body.version === 'string',
                 type: version.headers.get('content-type'), fallback: fallback.includes('kit.start'), aborted };
      });
      assertEqual(r, { status: 200, ok: true, hasVersion: true, type: 'application/json', fallback: true, aborted: 'AbortError' },
                  'fetch results');
    },
  },
  {
    name: 'fetch to another origin goes out untouched, also a Request object with a body',
    async run({ page }) {
      // A small CORS-open echo server on the loopback address.
      const server = createServer((req, res) => {
        const chunks = [];
        req.on('data', (c) => chunks.push(c));
        req.on('end', () => {
          res.writeHead(200, { 'access-control-allow-origin': '*', 'access-control-allow-headers': '*',
                               'access-control-allow-methods': 'POST, OPTIONS', 'content-type': 'text/plain' });
          res.end(req.method === 'OPTIONS' ? '' : `${req.method} ${Buffer.concat(chunks).toString()}`);
        });
      });
      await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
      try {
        const url = `http://127.0.0.1:${server.address().port}/echo`;
        const r = await page.evaluate(async (u) => {
          const viaRequest = await (await fetch(new Request(u, { method: 'POST', body: 'from a request' }))).text();
          const viaInit = await (await fetch(u, { method: 'POST', body: 'from init' })).text();
          return { viaRequest, viaInit };
        }, url);
        assertEqual(r, { viaRequest: 'POST from a request', viaInit: 'POST from init' }, 'cross-origin fetch');
      } finally {
        server.close();
      }
    },
  },
  {
    name: 'the opener takes over external links opened in a new window, and no others',
    async run({ page, app }) {
      const taken = async (href, target, modifiers = []) => {
        await page.evaluate(([h, t]) => {
          document.getElementById('e2e-link')?.remove();
          const a = document.createElement('a');
          a.id = 'e2e-link';
          a.href = h;
          if (t) a.target = t;
          a.textContent = 'link';
          Object.assign(a.style, { position: 'fixed', left: '10px', top: '10px', padding: '10px', zIndex: 99999 });
          a.addEventListener('click', (e) => {
            // Whatever the opener leaves, the test stops: the window never navigates.
            window.__e2eClick = () => e.defaultPrevented;
          });
          window.addEventListener('click', (e) => {
            window.__e2eTaken = e.defaultPrevented;
            e.preventDefault();
          }, { once: true });
          document.body.appendChild(a);
        }, [href, target]);
        for (const m of modifiers) await page.keyboard.down(m);
        await clickAt(page, '#e2e-link');
        for (const m of modifiers) await page.keyboard.up(m);
        return page.evaluate(() => window.__e2eTaken);
      };
      assertEqual(await taken('https://example.invalid/a', '_blank'), true, 'https with target _blank');
      assertEqual(await taken('mailto:someone@example.invalid', null, ['Shift']), true, 'mailto with Shift');
      assertEqual(await taken('https://example.invalid/b', null), false, 'https without target or modifier');
      assertEqual(await taken(`${LOCAL_ORIGIN}/other`, '_blank'), false, 'the local origin');
      await page.evaluate(() => document.getElementById('e2e-link')?.remove());
      // The taken-over addresses went to the system's URL handler, nothing else did.
      await waitFor('the opened addresses', () => app.opened().length >= 2);
      assertEqual(app.opened(), ['https://example.invalid/a', 'mailto:someone@example.invalid'], 'opened addresses');
      // The URL handler (and the browser it starts) is none of the engine's
      // processes: it starts without the engine's preload library.
      const preloads = app.openedPreloads();
      assertEqual(preloads.length, 2, `preload lists seen: ${JSON.stringify(preloads)}`);
      assert(!preloads.some((p) => p.includes(PRELOAD_LIBRARY)), `the URL handler's preload: ${JSON.stringify(preloads)}`);
    },
  },
  {
    name: 'the engine\'s processes (its zygotes and the page processes they fork) start with the preload library',
    async run({ app }) {
      const engine = descendants(app.proc.pid).filter((pid) => exe(pid).endsWith('/QtWebEngineProcess'));
      const pages = engine.filter((pid) => engine.includes(parentOf(pid)));
      assert(pages.length > 0, `no page process among the engine's processes ${engine}`);
      for (const pid of engine) {
        const preload = readProc(pid, 'environ').split('\0').find((v) => v.startsWith('LD_PRELOAD=')) ?? '';
        assert(preload.includes(PRELOAD_LIBRARY), `engine process ${pid}: ${preload || 'no LD_PRELOAD'}`);
      }
    },
  },
  {
    name: 'the camera and microphone are granted to the program\'s own pages',
    async run({ page }) {
      const tracks = await page.evaluate(async () => {
        const stream = await navigator.mediaDevices.getUserMedia({ video: true, audio: true });
        const kinds = stream.getTracks().map((t) => t.kind).sort();
        stream.getTracks().forEach((t) => t.stop());
        return kinds;
      });
      assertEqual(tracks, ['audio', 'video'], 'granted tracks');
    },
  },
  {
    name: 'set_fullscreen switches the window to full screen and back',
    async run({ page }) {
      assertEqual(await invoke(page, 'plugin:window|set_fullscreen', { label: 'main', value: true }), { ok: true, value: null },
                  'enter');
      await waitFor('full-screen width', () => page.evaluate(() => window.innerWidth === screen.width));
      assertEqual(await invoke(page, 'plugin:window|set_fullscreen', { label: 'main', value: false }), { ok: true, value: null },
                  'leave');
      await waitFor('the normal width', () => page.evaluate(() => window.innerWidth === 800));
    },
  },
  {
    name: 'the file chooser speaks the page\'s language: Spanish on the pages\' own paths, English under /en',
    async run({ page, display }) {
      const CHOOSER = '^(Abrir|Open)$';
      // Presses a file field of the page with the pointer, as a person does, and
      // answers the title of the file chooser that opens, then closes it.
      const chooserTitle = async () => {
        const box = await page.evaluate(() => {
          const input = document.createElement('input');
          input.type = 'file';
          input.id = 'zelvane-e2e-file';
          input.style.cssText = 'position:fixed;left:10px;top:10px;width:200px;height:40px;z-index:2147483647';
          document.body.appendChild(input);
          const r = input.getBoundingClientRect();
          return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
        });
        const clicked = page.mouse.click(box.x, box.y);
        const ids = await waitFor('the file chooser on the X server',
                                  () => xdotool(display, 'search', '--onlyvisible', '--name', CHOOSER));
        const id = ids.split('\n')[0];
        const title = xdotool(display, 'getwindowname', id);
        xdotool(display, 'windowfocus', '--sync', id);
        xdotool(display, 'key', 'Escape');
        await waitFor('the file chooser to close', () => !xdotool(display, 'search', '--onlyvisible', '--name', CHOOSER));
        await clicked;
        await page.evaluate(() => document.getElementById('zelvane-e2e-file')?.remove());
        return title;
      };
      const at = async (path) => {
        await page.goto(`${LOCAL_ORIGIN}${path}`);
        await waitFor('the client layer', () => page.evaluate(() => window.__ZELVANE_SHELL__ === true));
        await waitFor('the pages to render', () => page.evaluate(() => document.body.innerText.trim().length > 0));
      };
      // The pages change language in place too, as their router moves to the
      // path of the other language without loading a document.
      const inPlace = (path) => page.evaluate((p) => history.pushState({}, '', p), path);
      const steps = [
        ['a Spanish page', () => at('/'), 'Abrir'],
        ['an English path taken in place', () => inPlace('/en/guest/login'), 'Open'],
        ['an English page', () => at('/en'), 'Open'],
        ['a Spanish path taken in place', () => inPlace('/guest/login'), 'Abrir'],
      ];
      try {
        for (const [where, go, title] of steps) {
          await go();
          assertEqual(await chooserTitle(), title, `the chooser on ${where}`);
        }
      } finally {
        await page.goto(START_URL);
        await waitFor('the client layer', () => page.evaluate(() => window.__ZELVANE_SHELL__ === true));
      }
    },
  },
  {
    name: 'a reload on a deep path shows the start page, with the client layer',
    async run({ page }) {
      const deep = `${LOCAL_ORIGIN}/user/1/2/etapas`;
      await page.goto(deep);
      await page.reload();
      await waitFor('the client layer after reload', () => page.evaluate(() => window.__ZELVANE_SHELL__ === true));
      // The document served for the deep path is the start page, and the pages boot from it; with
      // nobody signed in, their router may already have moved on to the sign-in page.
      const r = await page.evaluate(async (path) => ({
        path: location.pathname === path || location.pathname === '/guest/login',
        boot: [...document.scripts].some((s) => s.textContent.includes('kit.start')),
        same: (await (await fetch(path)).text()) === (await (await fetch('/index.html')).text()),
      }), new URL(deep).pathname);
      assertEqual(r, { path: true, boot: true, same: true }, 'deep path');
      // Calls still work from the reloaded document.
      assertEqual(await invoke(page, 'nope', {}), { ok: false, error: 'Command nope not found' }, 'call after reload');
      await page.goto(START_URL);
      await waitFor('the client layer', () => page.evaluate(() => window.__ZELVANE_SHELL__ === true));
    },
  },
];
