// The journal of what is kept in a real Chromium: what it holds once `whenKept` has settled is what
// the next page reads back, also after the whole browser was killed with SIGKILL right then; what
// earlier versions kept in local storage is taken over once; a disk that refuses writes and a
// page without IndexedDB lose nothing of this run and say that it is not on disk.
import { spawn, spawnSync, type ChildProcess } from 'node:child_process';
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
    ([code, o]: [string, Record<string, unknown>]) => new Function('w', `return (async () => { const j = w.openJournal(${o.noIndexedDb ? '{ factory: () => undefined, spare: null }' : ''}); ${code} })()`)(window),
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
    ['no IndexedDB and no cache storage', { noIndexedDb: true }]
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

/**
 * Chromium on a profile of its own, in a process group of its own, driven over DevTools; `wrapper`
 * comes before Chromium's command (to run it elsewhere), and `seenAt` is where this process sees
 * the profile.
 */
async function launchOn(
  profile: string,
  { wrapper = [], seenAt = profile }: { wrapper?: string[]; seenAt?: string } = {}
): Promise<{ proc: ChildProcess; page: Page; close(): Promise<void> }> {
  const portFile = join(seenAt, 'DevToolsActivePort');
  rmSync(portFile, { force: true });
  const command = [...wrapper, CHROMIUM,
    '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--remote-debugging-port=0', `--user-data-dir=${profile}`, 'about:blank'];
  const proc = spawn(command[0], command.slice(1), { detached: true, stdio: 'ignore' });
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

// ---- a real full disk ----------------------------------------------------------------------------

// The profile on a small file system of its own: a tmpfs in a private mount namespace (root only).
const DISK_MB = 24;
const root = process.getuid?.() === 0 && ['unshare', 'nsenter', 'fallocate'].every((t) => spawnSync('which', [t]).status === 0);

/** Runs `command` in the mount namespace of `pid`, where the profile's file system is. */
function inNamespace(pid: number, command: string): string {
  const r = spawnSync('nsenter', ['-t', String(pid), '-m', '--', 'sh', '-c', command], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`${command}: ${r.stderr}`);
  return r.stdout;
}

/** Fills the profile's file system to its last byte (a big file, then small ones for what is left). */
function fillDisk(pid: number, profile: string): void {
  const free = Number(inNamespace(pid, `df -B1 --output=avail '${profile}' | tail -1`).trim());
  if (free > 0) inNamespace(pid, `fallocate -l ${free} '${profile}/filler' || true`);
  inNamespace(pid, `i=0; while [ $i -lt 64 ] && head -c 4096 /dev/zero > '${profile}/filler-'$i 2>/dev/null; do i=$((i+1)); done; true`);
}
const freeDisk = (pid: number, profile: string) => void inNamespace(pid, `rm -f '${profile}'/filler*`);

/** A tmpfs mounted on `profile` in a private mount namespace, held open by a process of its own. */
async function smallDisk(profile: string): Promise<{ pid: number; wrapper: string[]; seenAt: string; release(): void }> {
  const holder = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
    `mount -t tmpfs -o size=${DISK_MB}m journal-disk "$0" && exec sleep 600`, profile], { stdio: 'ignore' });
  const pid = holder.pid!;
  const until = Date.now() + 10000;
  while (spawnSync('nsenter', ['-t', String(pid), '-m', '--', 'mountpoint', '-q', profile]).status !== 0) {
    if (Date.now() > until) throw new Error('the small disk was not mounted');
    await new Promise((r) => setTimeout(r, 50));
  }
  return { pid, wrapper: ['nsenter', '-t', String(pid), '-m', '--'], seenAt: `/proc/${pid}/root${profile}`, release: () => holder.kill('SIGKILL') };
}

// Runs `body` with the page's one journal `j` of that name (made at the first call).
const inJournal = <T>(page: Page, name: string, body: string): Promise<T> =>
  page.evaluate(
    // eslint-disable-next-line @typescript-eslint/no-implied-eval
    ([code, n]: [string, string]) => new Function('w', `return (async () => { const j = (w.journals ??= {})['${n}'] ??= w.openJournal({ name: '${n}', retryDelayMs: () => 200 }); ${code} })()`)(window),
    [body, name]
  );

/** Waits until the journal says everything written is on disk (it writes again by itself meanwhile). */
const keptWithin = (page: Page, name: string, ms: number) =>
  inJournal<string>(page, name, `
    const until = Date.now() + ${ms};
    let last = 'not tried';
    while (Date.now() < until) {
      try { await j.whenKept(); return 'kept'; } catch (e) { last = String(e); }
      await new Promise((r) => setTimeout(r, 250));
    }
    return last;
  `);

describe.skipIf(!root)('the journal on a disk that fills', () => {
  // [case, whether the disk is full already when the journal opens, whether this engine heals]
  // Debian's Chromium keeps both its database and its cache storage refusing for the rest of the run
  // when the first use of either came on a full disk; the window's engine heals (the end-to-end test).
  const cases: [string, boolean, boolean][] = [
    ['full after the open: a write fails, the space comes back, a newer write is kept', false, true],
    ['full at the open: nothing can be opened, the space comes back, what was written is called kept', true, false]
  ];
  it.each(cases)('%s only when it is, and it is there after SIGKILL', { timeout: 120000 }, async (_name, fullAtOpen, heals) => {
    const profile = mkdtempSync(join(tmpdir(), 'journal-disk-'));
    const disk = await smallDisk(profile);
    try {
      const first = await launchOn(profile, disk);
      const pid = disk.pid;
      const name = 'disk-journal';
      if (fullAtOpen) {
        fillDisk(pid, profile);
        await inJournal(first.page, name, "await j.load(); j.setItem('a', 'on a full disk ' + 'x'.repeat(64 * 1024));");
      } else {
        await inJournal(first.page, name, "await j.load(); j.setItem('a', 'before'); await j.whenKept();");
        fillDisk(pid, profile);
        // Big enough that the disk cannot take it in whatever the engine left itself.
        await inJournal(first.page, name, "j.setItem('a', 'on a full disk ' + 'x'.repeat(64 * 1024));");
      }
      const refused = await inJournal<string>(first.page, name, 'return j.whenKept().then(() => "kept", (e) => String(e));');
      console.log(`full disk: ${refused}`);
      expect(refused).not.toBe('kept');
      freeDisk(pid, profile);
      // The space is back: a newer value is written. The journal says it is kept only once it is:
      // whatever it says so of is there after SIGKILL.
      await inJournal(first.page, name, "j.setItem('a', 'newest'); j.setItem('b', 'after');");
      const kept = await keptWithin(first.page, name, 20000);
      const memoryOnly = await inJournal<boolean>(first.page, name, 'return j.memoryOnly;');
      console.log(`space back: ${kept}; held in memory only: ${memoryOnly}`);
      expect(memoryOnly).toBe(kept !== 'kept');
      if (heals) expect(kept).toBe('kept');
      process.kill(-first.proc.pid!, 'SIGKILL');
      await new Promise((r) => first.proc.once('exit', r));

      const second = await launchOn(profile, disk);
      const after = await withJournal<Entries>(second.page, `
        const k = w.openJournal({ name: '${name}' });
        await k.load();
        return w.entriesOf(k);
      `);
      if (kept === 'kept') expect(after).toEqual([['a', 'newest'], ['b', 'after']]);
      await second.close();
    } finally {
      disk.release();
      rmSync(profile, { recursive: true, force: true });
    }
  });
});
