// Runs a page script of the pages' own modules in Debian's Chromium: builds `entry` with vite into
// a small site, serves it on 127.0.0.1 and opens a headless Chromium (fake camera and microphone)
// through playwright-core. For tests that need the real engine: its requests, its connections,
// its media.
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type Server } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';

const pages = resolve(__dirname, '../../../..');
const repo = resolve(pages, '..');
const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';

export interface ChromiumSite {
  origin: string;
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  browser: any;
  close(): Promise<void>;
}

async function buildSite(entry: string, outDir: string): Promise<void> {
  const { build } = await import('vite');
  await build({
    configFile: false,
    logLevel: 'error',
    root: pages,
    resolve: { alias: { $lib: resolve(pages, 'src/lib') } },
    define: { global: 'globalThis' },
    plugins: [
      {
        name: 'public-env',
        resolveId: (id) => (id === '$env/static/public' ? '\0public-env' : null),
        load: (id) => (id === '\0public-env' ? 'export {};' : null)
      }
    ],
    build: {
      outDir,
      emptyOutDir: true,
      target: 'chrome102',
      minify: false,
      lib: { entry, formats: ['es'], fileName: () => 'harness.js' }
    }
  });
  writeFileSync(join(outDir, 'index.html'), '<!doctype html><script type="module" src="/harness.js"></script>');
}

/** Builds `entry` (a page script) and opens Chromium; `close` ends both and removes the build. */
export async function openChromiumSite(entry: string): Promise<ChromiumSite> {
  const work = mkdtempSync(join(tmpdir(), 'chromium-site-'));
  const site = join(work, 'site');
  await buildSite(entry, site);
  const server: Server = createServer((req, res) => {
    const file = join(site, (req.url ?? '/') === '/' ? 'index.html' : (req.url ?? '').slice(1));
    if (!existsSync(file)) return void res.writeHead(404).end();
    res.writeHead(200, { 'content-type': file.endsWith('.js') ? 'text/javascript' : 'text/html' });
    res.end(readFileSync(file));
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  const address = server.address();
  const origin = `http://127.0.0.1:${typeof address === 'object' && address ? address.port : 0}`;
  const { chromium } = createRequire(join(repo, 'tests/pages/package.json'))('playwright-core');
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--use-fake-device-for-media-stream',
      '--use-fake-ui-for-media-stream', '--autoplay-policy=no-user-gesture-required'
    ]
  });
  return {
    origin,
    browser,
    async close() {
      await browser?.close();
      server.close();
      rmSync(work, { recursive: true, force: true });
    }
  };
}
