// The journal of what is kept in a real Chromium: what it holds once `whenKept` has settled is what
// the next page reads back, also after the whole browser was killed with SIGKILL right then; what
// earlier versions kept in local storage is taken over once; a disk that refuses writes and a
// page without IndexedDB lose nothing of this run and say that it is not on disk.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { openChromiumSite, type ChromiumSite } from '$lib/services/testing/chromium-page';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
type Page = any;
type Entries = [string, string | null][];

let site: ChromiumSite;

beforeAll(async () => {
  site = await openChromiumSite(resolve(__dirname, 'testing/journal-harness.ts'));
}, 60000);

afterAll(async () => {
  await site?.close();
});

async function harness(page: Page): Promise<void> {
  await page.goto(site.origin);
  await page.waitForFunction(() => 'journalReady' in window);
}

async function freshPage(): Promise<Page> {
  const context = await site.browser.newContext();
  const page = await context.newPage();
  await harness(page);
  return page;
}

// Runs `body` in the page with a journal `j` (options as given), after its load when `loaded`.
const withJournal = <T>(page: Page, body: string, options: Record<string, unknown> = {}): Promise<T> =>
  page.evaluate(
    // eslint-disable-next-line @typescript-eslint/no-implied-eval
    ([code, o]: [string, Record<string, unknown>]) => new Function('w', `return (async () => { const j = w.openJournal(${o.noIndexedDb ? '{ factory: () => undefined }' : ''}); ${code} })()`)(window),
    [body, options]
  );

describe('the journal of what is kept', { timeout: 30000 }, () => {
  it('holds the newest value of every key, reads it back on the next page, and a write before the load wins over the disk', async () => {
    const page = await freshPage();
    // [step, entries after it]: writes in one turn and in separate turns, a removal, a rewrite.
    const written = await withJournal<Entries>(page, `
      await j.load();
      j.setItem('a', '1'); j.setItem('b', '2'); j.setItem('a', '3');
      await Promise.resolve();
      j.removeItem('b'); j.setItem('c', '4');
      await new Promise((r) => setTimeout(r, 0));
      j.setItem('d', '5'); j.removeItem('d');
      await j.whenKept();
      return [w.entriesOf(j), ['a', 'b', 'c', 'd'].map((k) => j.onDisk(k))];
    `);
    expect(written).toEqual([[['a', '3'], ['c', '4']], [true, false, true, false]]);

    await harness(page);
    const before = await withJournal<Entries>(page, `
      j.setItem('c', '6');
      await j.load();
      const seen = w.entriesOf(j);
      await j.whenKept();
      return seen;
    `);
    expect(before).toEqual([['a', '3'], ['c', '6']]);
    await harness(page);
    expect(await withJournal<Entries>(page, 'await j.load(); return w.entriesOf(j);')).toEqual([['a', '3'], ['c', '6']]);
    await page.context().close();
  });

  it('takes over what an earlier version kept in local storage once, and never again', async () => {
    const page = await freshPage();
    const first = await withJournal<[Entries, string[]]>(page, `
      localStorage.setItem('kept.x', '1'); localStorage.setItem('kept.y', '2'); localStorage.setItem('other', '3');
      await j.load();
      return [w.entriesOf(j), Object.keys(localStorage).sort()];
    `);
    expect(first).toEqual([[['kept.x', '1'], ['kept.y', '2']], ['other']]);

    // kept.x is confirmed and forgotten; its old copy shows up in local storage again (a removal the
    // engine had not written to disk when the program ended): it stays forgotten, and goes there too.
    await withJournal(page, "await j.load(); j.removeItem('kept.x'); await j.whenKept();");
    await harness(page);
    const again = await withJournal<[Entries, string[]]>(page, `
      localStorage.setItem('kept.x', 'old');
      await j.load();
      return [w.entriesOf(j), Object.keys(localStorage).sort()];
    `);
    expect(again).toEqual([[['kept.y', '2']], ['other']]);
    await page.context().close();
  });

  // [case, journal options]
  const faults: [string, Record<string, unknown>][] = [
    ['a disk that refuses writes', {}],
    ['no IndexedDB at all', { noIndexedDb: true }]
  ];
  it.each(faults)('%s: this run still reads every write, whenKept says why it is not on disk', async (_name, options) => {
    const page = await freshPage();
    const result = await withJournal<{ error: string; read: Entries; onDisk: boolean[]; legacy: string | null }>(
      page,
      `
      localStorage.setItem('kept.old', 'legacy');
      await j.load();
      w.refuseWrites(true);
      j.setItem('a', '1');
      const error = await j.whenKept().then(() => 'kept', (e) => String(e));
      const before = j.onDisk('a');
      // The disk accepts again: the journal writes it by itself a little later.
      w.refuseWrites(false);
      await new Promise((r) => setTimeout(r, 500));
      return { error, read: w.entriesOf(j), onDisk: [before, j.onDisk('a')], legacy: localStorage.getItem('kept.old') };
    `,
      options
    );
    expect(result.error).not.toBe('kept');
    expect(result.read).toEqual([['a', '1'], ['kept.old', 'legacy']]);
    expect(result.onDisk).toEqual([false, !options.noIndexedDb]);
    // Without IndexedDB what an earlier version kept stays where it is, for a later start to take over.
    expect(result.legacy).toBe(options.noIndexedDb ? 'legacy' : null);
    await harness(page);
    expect(await withJournal<Entries>(page, 'await j.load(); return w.entriesOf(j);', options)).toEqual(
      options.noIndexedDb ? [['kept.old', 'legacy']] : [['a', '1'], ['kept.old', 'legacy']]
    );
    await page.context().close();
  });
});

// ---- the whole browser killed --------------------------------------------------------------------

const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
// eslint-disable-next-line @typescript-eslint/no-explicit-any
const { chromium } = createRequire(resolve(__dirname, '../../../../../tests/pages/package.json'))('playwright-core') as any;

/** Chromium on a profile of its own, in a process group of its own, driven over DevTools. */
async function launchOn(profile: string): Promise<{ proc: ChildProcess; page: Page; close(): Promise<void> }> {
  rmSync(join(profile, 'DevToolsActivePort'), { force: true });
  const proc = spawn(
    CHROMIUM,
    ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--remote-debugging-port=0', `--user-data-dir=${profile}`, 'about:blank'],
    { detached: true, stdio: 'ignore' }
  );
  const portFile = join(profile, 'DevToolsActivePort');
  const until = Date.now() + 20000;
  while (!existsSync(portFile) || readFileSync(portFile, 'utf8').split('\n').length < 2) {
    if (Date.now() > until) throw new Error('Chromium did not open its DevTools port');
    await new Promise((r) => setTimeout(r, 50));
  }
  const port = Number(readFileSync(portFile, 'utf8').split('\n')[0]);
  const browser = await chromium.connectOverCDP(`http://127.0.0.1:${port}`);
  const page = browser.contexts()[0].pages()[0] ?? (await browser.contexts()[0].newPage());
  await harness(page);
  return {
    proc,
    page,
    close: async () => {
      await browser.close().catch(() => {});
      try {
        process.kill(-proc.pid!, 'SIGKILL');
      } catch {
        // gone already
      }
    }
  };
}

describe('the journal when the browser is killed', () => {
  it('what whenKept said is on disk is there after SIGKILL of every process of the browser', { timeout: 90000 }, async () => {
    const profile = mkdtempSync(join(tmpdir(), 'journal-kill-'));
    try {
      const first = await launchOn(profile);
      const keys = await withJournal<number>(first.page, `
        await j.load();
        for (let i = 0; i < 20; i++) { j.setItem('k' + i, 'v' + i); localStorage.setItem('ls' + i, 'v' + i); }
        await j.whenKept();
        return j.length;
      `);
      expect(keys).toBe(20);
      // Every process of the browser at once, right after the journal said the writes are on disk.
      process.kill(-first.proc.pid!, 'SIGKILL');
      await new Promise((r) => first.proc.once('exit', r));

      const second = await launchOn(profile);
      const after = await withJournal<[number, number]>(second.page, `
        await j.load();
        return [j.length, Object.keys(localStorage).filter((k) => k.startsWith('ls')).length];
      `);
      console.log(`after SIGKILL: ${after[0]} of 20 journal entries, ${after[1]} of 20 written to local storage at the same time`);
      expect(after[0]).toBe(20);
      await second.close();
    } finally {
      rmSync(profile, { recursive: true, force: true });
    }
  });
});
