// The window under faults: every kind of address a script can send the page or
// a frame inside it to goes through the one origin check, and a renderer that
// cannot start any more is not loaded again and again: the reloads wait longer
// each time and the window finally asks for a restart.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { assert, assertEqual, invoke, LOCAL_ORIGIN, processTable, sleep, subtree, waitFor } from '../lib.mjs';

export const group = 'own';

// The engine's processes of a supervisor: { pid, parent, type } by their
// command line's --type (the zygote, gpu-process, utility) or, forked by the
// zygote, 'renderer'.
function engineProcesses(root) {
  const all = processTable((pid) => {
    const cmd = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    return { type: cmd.find((a) => a.startsWith('--type='))?.slice(7) ?? null };
  });
  const below = subtree(root, all);
  // Renderers keep the command line of the zygote that forks them.
  const zygotes = new Set(all.filter((p) => p.type === 'zygote').map((p) => p.pid));
  return all.filter((p) => p.pid !== root && below.has(p.pid) && p.type)
    .map((p) => (zygotes.has(p.parent) ? { ...p, type: 'renderer' } : p));
}

const cpuSeconds = (pid) => {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
};

// The share of the window's pixels in the notice's colour (the pages' primary).
function noticePixels(display) {
  const dir = mkdtempSync(join(tmpdir(), 'zelvane-e2e-shot-'));
  try {
    const shot = join(dir, 'screen.png');
    spawnSync('import', ['-display', display, '-window', 'root', shot]);
    const r = spawnSync('convert', [shot, '-fill', 'black', '+opaque', 'rgb(86,38,95)', '-fill', 'white', '-opaque',
                                    'rgb(86,38,95)', '-format', '%[fx:mean]', 'info:'], { encoding: 'utf8' });
    return Number(r.stdout.trim());
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

export const tests = [
  {
    name: 'every kind of address goes through the origin check, in the window and in a frame',
    async run({ launch }) {
      const app = await launch();
      const page = await app.connect();
      const blob = await page.evaluate(() => URL.createObjectURL(new Blob(['<p>blob</p>'], { type: 'text/html' })));
      // [address, in the window: a refusal line, the document replaced by the
      //  program's page again (an address no request announces is refused after
      //  the fact), in a frame: whether it may show it]
      const cases = [
        ['about:blank', true, true, false],
        ['about:srcdoc', true, true, false],
        ['data:text/html,<p>data</p>', false, false, true],
        [blob, true, false, false],
        ['javascript:void(window.__e2eRan = true)', false, false, false],
        ['file:///etc/hostname', false, false, false],
        ['zelvane://other/', true, false, false],
        [`${LOCAL_ORIGIN}/`, false, false, false],
      ];
      for (const [url, line, replaced] of cases) {
        if (url === `${LOCAL_ORIGIN}/`) continue;
        const what = `the window sent to ${url}`;
        // A combination the document holds, which a replaced document gives back.
        assertEqual(await invoke(page, 'start_shortcut_interceptor', { shortcutsBlocked: ['Alt+F9'] }),
                    { ok: true, value: true }, `${what}: Alt+F9 taken`);
        await page.evaluate(() => { window.__e2eStay = true; });
        const lines = app.stderr.length;
        await page.evaluate((u) => { location.href = u; }, url).catch(() => {});
        if (line) await waitFor(`${what}: the refusal`, () => app.stderr.slice(lines).includes('refused '));
        if (replaced) {
          await waitFor(`${what}: the program's page again`, async () =>
            page.url().startsWith(`${LOCAL_ORIGIN}/`) &&
            (await page.evaluate(() => window.__ZELVANE_SHELL__ === true && window.__e2eStay === undefined)));
          // The replaced document's combination was given back.
          assertEqual(await invoke(page, 'start_shortcut_interceptor', { shortcutsBlocked: ['Alt+F9'] }),
                      { ok: true, value: true }, `${what}: Alt+F9 after the refusal`);
        } else {
          await sleep(700);
          assert(page.url().startsWith(`${LOCAL_ORIGIN}/`), `${what}: the window shows ${page.url()}`);
          assertEqual(await page.evaluate(() => window.__e2eStay), true, `${what}: the same document`);
          if (!line) assert(!app.stderr.slice(lines).includes('refused '), `${what}: ${app.stderr.slice(lines)}`);
        }
        assertEqual(await invoke(page, 'stop_shortcut_interceptor', {}), { ok: true, value: true }, `${what}: stop`);
      }

      // Frames: what each one shows, as its own document sees it.
      for (const [url, , , shown] of cases) {
        const what = `a frame sent to ${url}`;
        const lines = app.stderr.length;
        const frameUrl = () => page.evaluate(() => {
          const f = document.getElementById('e2e-frame');
          try {
            return { href: f.contentWindow.location.href, text: f.contentDocument?.body?.innerText ?? '',
                     qt: typeof f.contentWindow.qt, ipc: typeof f.contentWindow.__ZELVANE_IPC__ };
          } catch {
            return { href: 'another origin' };
          }
        });
        await page.evaluate((u) => {
          document.getElementById('e2e-frame')?.remove();
          const frame = Object.assign(document.createElement('iframe'), { id: 'e2e-frame', src: 'about:blank' });
          document.body.appendChild(frame);
          frame.src = u;
        }, url);
        const refused = url.startsWith('zelvane:') || url.startsWith('blob:');
        // What must come (the other origin's document, the refusal line) is
        // waited for; where nothing may come, the frame is given 700 ms.
        if (shown) await waitFor(`${what}: its document`, async () => (await frameUrl()).href === 'another origin', { timeout: 10000 }).catch(() => {});
        if (refused) await waitFor(`${what}: the refusal line`, () => app.stderr.slice(lines).includes('refused'), { timeout: 10000 }).catch(() => {});
        if (!shown) await sleep(700);
        const seen = await frameUrl();
        console.log(`      ${what}: ${JSON.stringify(seen)}`);
        if (shown) {
          assertEqual(seen.href, 'another origin', `${what}: its document`);
        } else {
          assert(!String(seen.href).startsWith(LOCAL_ORIGIN), `${what}: the frame shows ${seen.href}`);
          assert(seen.qt !== 'object' && seen.ipc !== 'object', `${what}: the frame reaches the channel`);
        }
        if (refused) assert(app.stderr.slice(lines).includes('refused'), `${what}: no refusal line`);
        assert(page.url().startsWith(`${LOCAL_ORIGIN}/`), `${what}: the window shows ${page.url()}`);
      }

      // A frame's document given in its srcdoc attribute (however the
      // attribute gets there) would run with the page's own origin: refused.
      const srcdoc = '<p>e2e srcdoc</p><script>parent.__e2eSrcdoc = typeof parent.__ZELVANE_IPC__</script>';
      const ways = {
        'parsed HTML': (d) => {
          const holder = document.createElement('div');
          holder.innerHTML = `<iframe class="e2e-srcdoc" srcdoc="${d.replaceAll('"', '&quot;')}"></iframe>`;
          document.body.appendChild(holder);
        },
        'the property': (d) => {
          const frame = Object.assign(document.createElement('iframe'), { className: 'e2e-srcdoc', srcdoc: d });
          document.body.appendChild(frame);
        },
        'the attribute of a frame in the page': (d) => {
          const frame = Object.assign(document.createElement('iframe'), { className: 'e2e-srcdoc' });
          document.body.appendChild(frame);
          frame.setAttribute('srcdoc', d);
        },
      };
      for (const [how, make] of Object.entries(ways)) {
        const what = `a srcdoc frame by ${how}`;
        const lines = app.stderr.length;
        await page.evaluate(`(${make})(${JSON.stringify(srcdoc)})`);
        await waitFor(`${what}: the refusal`, () => app.stderr.slice(lines).includes('refused about:srcdoc'));
        await sleep(700);
        const seen = await page.evaluate(() => ({
          ran: window.__e2eSrcdoc,
          shown: [...document.querySelectorAll('iframe.e2e-srcdoc')].some((f) => {
            try {
              return (f.contentDocument?.body?.innerText ?? '').includes('e2e srcdoc');
            } catch {
              return false;
            }
          }),
        }));
        assertEqual(seen, { ran: undefined, shown: false }, `${what}: what the frame showed and ran`);
        await page.evaluate(() => document.querySelectorAll('iframe.e2e-srcdoc').forEach((f) => f.remove()));
      }
      assertEqual(app.proc.exitCode, null, 'the program runs');
    },
  },
  {
    name: 'a renderer that cannot start again is reloaded after longer and longer waits, then the window asks for a restart',
    timeoutMs: 120000,
    async run({ launch, display }) {
      const app = await launch();
      await app.connect();
      const engine = await waitFor('the zygote and a renderer', () => {
        const found = engineProcesses(app.proc.pid);
        return found.some((p) => p.type === 'zygote') && found.some((p) => p.type === 'renderer') && found;
      });
      // Without its zygotes the engine cannot start another renderer.
      for (const p of engine) if (p.type === 'zygote') process.kill(p.pid, 'SIGKILL');
      await sleep(300);
      for (const p of engine) if (p.type === 'renderer') try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ }
      const reloads = () => (app.stderr.match(/loading its page again/g) ?? []).length;
      // When each death was reported, as seen from here.
      const seen = [];
      const watch = setInterval(() => { while (seen.length < reloads()) seen.push(Date.now()); }, 20);
      try {
        await waitFor('the first death', () => reloads() >= 1);
        const cpuBefore = cpuSeconds(app.proc.pid);
        await sleep(8000);
        const cpu = cpuSeconds(app.proc.pid) - cpuBefore;
        console.log(`      deaths in the first 8 s: ${reloads()}; supervisor CPU ${(cpu / 8 * 100).toFixed(1)} % of a core`);
        await waitFor('the restart notice', () => /the program must be restarted/.test(app.stderr), { timeout: 45000 });
      } finally {
        clearInterval(watch);
      }
      const gaps = seen.slice(1).map((t, i) => t - seen[i]);
      console.log(`      gaps between deaths: ${gaps.join(', ')} ms`);
      // Each reload waits 1, 2, 4, 8 s: the next death cannot come sooner (less
      // the jitter of reading standard error).
      assertEqual(gaps.length, 4, 'deaths after the first before giving up');
      gaps.forEach((g, i) => assert(g >= 900 * 2 ** i, `death ${i + 2} came ${g} ms after the one before`));
      assertEqual(reloads(), 5, 'reloads before giving up');
      const after = reloads();
      await sleep(2000);
      assertEqual(reloads(), after, 'reloads after giving up');
      const share = await waitFor('the notice on screen', () => { const s = noticePixels(display); return s > 0 && s; });
      console.log(`      notice colour on ${(share * 100).toFixed(3)} % of the screen`);
      assertEqual(app.proc.exitCode, null, 'the program runs');
    },
  },
];
