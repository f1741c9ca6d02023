// The uploads in a real Chromium, against the object-storage stand-in behind a stalled or a slow
// line: camera chunks, screen pictures and detection snapshots through the real uploaders, the
// real aggregator and the real storage client. The sizes and rates are scaled down from a
// 30-second camera chunk on a home uplink (the same ratio of transfer time to stall limit), so
// that each case takes seconds, not minutes.
import { resolve } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { standinsHelpers } from '$lib/services/graphql/test-standins';
import { openChromiumSite, type ChromiumSite } from '$lib/services/testing/chromium-page';
import { TRANSFERS_PER_LINK } from './transfer-scheduler';

interface Endpoints {
  region: string;
  s3: { endpoint: string; bucket: string; accessKeyId: string; secretAccessKey: string };
}
interface Link {
  rateKbit: number;
  connections: number;
  bytesReceived: number;
}
interface Result {
  storedCamera: string[];
  rejected: string[];
  stalledAttempts: number;
  failures: number;
  frameKeys: string[];
}

let site: ChromiumSite;
// eslint-disable-next-line @typescript-eslint/no-explicit-any
let standins: { endpoints: Endpoints; close(): Promise<void> } & Record<string, any>;
// eslint-disable-next-line @typescript-eslint/no-explicit-any
let helpers: any;

// Building the harness site and starting Chromium take tens of seconds on a loaded machine, and so
// can closing it: the hooks' limits fit that work.
beforeAll(async () => {
  helpers = await standinsHelpers();
  standins = await helpers.startForTest();
  site = await openChromiumSite(resolve(__dirname, 'testing/uplink-harness.ts'));
}, 3 * 60000);

afterAll(async () => {
  await site?.close();
  await standins?.close();
}, 60000);

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
const link = (rateKbit?: number): Promise<Link> => helpers.s3Link(standins.endpoints, rateKbit);
const indexOf = (key: string) => Number(key.split('/').pop()!.split('.')[0]);

async function upload(session: string, o: Record<string, unknown>): Promise<{ result: Promise<Result>; pageErrors: string[] }> {
  const context = await site.browser.newContext();
  const page = await context.newPage();
  const pageErrors: string[] = [];
  page.on('pageerror', (e: Error) => pageErrors.push(e.message));
  if (process.env.UPLINK_DEBUG) page.on('console', (m: { text(): string }) => console.log(new Date().toISOString(), m.text()));
  await page.goto(site.origin);
  await page.waitForFunction(() => 'zelvaneUplink' in window);
  const { s3, region } = standins.endpoints;
  const result = page
    .evaluate((options: unknown) => (window as unknown as { zelvaneUplink(o: unknown): Promise<Result> }).zelvaneUplink(options), {
      storage: { region, bucket: s3.bucket, endpoint: s3.endpoint, credentials: { accessKeyId: s3.accessKeyId, secretAccessKey: s3.secretAccessKey } },
      identityId: 'us-east-1:uplink',
      session,
      retryDelaysMs: [300, 600, 1200],
      ...o
    })
    .finally(() => context.close());
  return { result, pageErrors };
}

async function untilNoConnections(boundMs: number): Promise<number> {
  const until = Date.now() + boundMs;
  let open = (await link()).connections;
  while (open > 0 && Date.now() < until) {
    await sleep(200);
    open = (await link()).connections;
  }
  return open;
}

describe('uploads over a broken line, in Chromium', () => {
  it('a stalled store: every attempt that ends frees its connection, and everything is stored after the stall', async () => {
    const STALL_S = 10;
    const STALL_LIMIT_MS = 1500;
    await helpers.s3Fault(standins.endpoints, 'stall', STALL_S);
    const stallEnds = Date.now() + STALL_S * 1000;
    const { result, pageErrors } = await upload('stall', {
      stallLimitMs: STALL_LIMIT_MS,
      chunks: 4,
      chunkBytes: 60000,
      everyMs: 600,
      pictures: 4,
      pictureBytes: 20000,
      events: 4,
      snapshotBytes: 20000
    });
    // Once the first attempts have ended, the line holds at most the transfers in flight.
    const samples: number[] = [];
    await sleep(3 * STALL_LIMIT_MS);
    while (Date.now() < stallEnds - 300) {
      samples.push((await link()).connections);
      await sleep(200);
    }
    expect(samples.length).toBeGreaterThan(0);
    expect(Math.max(...samples), `open connections during the stall: ${samples}`).toBeLessThanOrEqual(TRANSFERS_PER_LINK);
    const r = (await Promise.race([result, sleep(40000).then(() => null)]))!;
    expect(r, `not everything stored 40 s after the stall; open connections: ${(await link()).connections}`).not.toBeNull();
    expect(pageErrors).toEqual([]);
    expect(r.stalledAttempts).toBeGreaterThan(0);
    // Every chunk taken is stored (a chunk that failed does not hold the next one back).
    const stored = r.storedCamera.map(indexOf).sort((a, b) => a - b);
    expect(stored).toEqual([0, 1, 2, 3].map((i) => stored[0] + i));
    expect(r.rejected).toEqual([]);
    expect(r.frameKeys).toHaveLength(4);
    for (const key of r.frameKeys) expect(key).toMatch(/^1\/10\/us-east-1:uplink\/webcam_event_frames\/NO_PEOPLE_FOUND\//);
    // Nothing is left open once everything is stored (the store ends idle connections itself).
    expect(await untilNoConnections(15000)).toBe(0);
  }, 90000);

  it('an outage on a line the camera nearly fills: the backlog drains once the store is back', async () => {
    // Chunks of 60 KB every 1.5 s on a 400 kbit/s line (the camera takes 80 % of it, like 2.5 MB
    // chunks every 30 s on 0.8 Mbit/s), a 6-second outage from the start: a chunk alone takes
    // 1.2 s, two side by side 2.4 s, beyond the 2-second stall limit.
    const STALL_LIMIT_MS = 2000;
    const before = await link(400);
    try {
      await helpers.s3Fault(standins.endpoints, 'refuse', 6);
      const { result, pageErrors } = await upload('outage', {
        stallLimitMs: STALL_LIMIT_MS,
        everyMs: 1500,
        chunks: 8,
        chunkBytes: 60000,
        pictures: 8,
        pictureBytes: 5000,
        events: 2,
        snapshotBytes: 5000
      });
      const r = await result;
      const sent = (await link()).bytesReceived - before.bytesReceived;
      expect(pageErrors).toEqual([]);
      expect(r.failures).toBeGreaterThan(0);
      const stored = r.storedCamera.map(indexOf).sort((a, b) => a - b);
      expect(stored).toEqual([...Array(8).keys()].map((i) => stored[0] + i));
      expect(r.rejected).toEqual([]);
      expect(r.frameKeys.filter((k) => k !== '')).toHaveLength(2);
      // Nothing was sent twice: no attempt on the line was cut by another.
      const total = 8 * 60000 + 8 * 5000 + 2 * 5000;
      expect(sent).toBeLessThanOrEqual(total * 1.1);
    } finally {
      await link(0);
    }
  }, 120000);

  it('a slow line: every chunk is stored in order, each sent once, though one takes several stall limits', async () => {
    // A 1 MB chunk at 800 kbit/s takes 10 s: the ratio of a 2.5 MB chunk at 0.3 Mbit/s to a 30 s limit is 2.2, here 3.3.
    const STALL_LIMIT_MS = 3000;
    const sizes = { chunks: 3, chunkBytes: 1_000_000, pictures: 2, pictureBytes: 30000, events: 2, snapshotBytes: 30000 };
    const before = await link(800);
    try {
      const { result, pageErrors } = await upload('slow', { stallLimitMs: STALL_LIMIT_MS, everyMs: 500, ...sizes });
      const r = await result;
      const sent = (await link()).bytesReceived - before.bytesReceived;
      expect(pageErrors).toEqual([]);
      expect(r.storedCamera.map(indexOf)).toEqual([0, 1, 2].map((i) => indexOf(r.storedCamera[0]) + i));
      expect(r.rejected).toEqual([]);
      expect(r.failures).toBe(0);
      expect(r.frameKeys.filter((k) => k !== '')).toHaveLength(2);
      const stored = sizes.chunks * sizes.chunkBytes + sizes.pictures * sizes.pictureBytes + sizes.events * sizes.snapshotBytes;
      expect(sent).toBeGreaterThanOrEqual(stored);
      expect(sent).toBeLessThanOrEqual(stored * 1.1);
    } finally {
      await link(0);
    }
  }, 120000);
});
