// The recorder in a real Chromium with the fake camera and microphone, both pipelines, storing
// through the real uploader into the object-storage stand-in; every stored object is then
// checked with ffprobe and decoded with ffmpeg.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { GetObjectCommand, ListObjectsV2Command, S3Client } from '@aws-sdk/client-s3';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { standinsHelpers } from '$lib/services/graphql/test-standins';
import { openChromiumSite, type ChromiumSite } from '$lib/services/testing/chromium-page';

const SEGMENT_MS = 3000;
const RECORD_MS = 7500;

interface Endpoints {
  region: string;
  s3: { endpoint: string; bucket: string; accessKeyId: string; secretAccessKey: string };
}

let work: string;
let site: ChromiumSite;
let origin: string;
let standins: { endpoints: Endpoints; close(): Promise<void> };
// eslint-disable-next-line @typescript-eslint/no-explicit-any
let browser: any;

// Building the harness site and starting Chromium take tens of seconds on a loaded machine, and so
// can closing it: the hooks' limits fit that work.
beforeAll(async () => {
  work = mkdtempSync(join(tmpdir(), 'recorder-test-'));
  standins = await (await standinsHelpers()).startForTest();
  site = await openChromiumSite(resolve(__dirname, 'testing/harness.ts'));
  origin = site.origin;
  browser = site.browser;
}, 3 * 60000);

afterAll(async () => {
  await site?.close();
  await standins?.close();
  if (work) rmSync(work, { recursive: true, force: true });
}, 60000);

async function objectsUnder(prefix: string): Promise<Map<string, Buffer>> {
  const { s3, region } = standins.endpoints;
  const client = new S3Client({
    region,
    endpoint: s3.endpoint,
    forcePathStyle: true,
    credentials: { accessKeyId: s3.accessKeyId, secretAccessKey: s3.secretAccessKey }
  });
  const listed = await client.send(new ListObjectsV2Command({ Bucket: s3.bucket, Prefix: prefix }));
  const out = new Map<string, Buffer>();
  for (const { Key } of listed.Contents ?? []) {
    const got = await client.send(new GetObjectCommand({ Bucket: s3.bucket, Key: Key! }));
    out.set(Key!, Buffer.from(await got.Body!.transformToByteArray()));
  }
  client.destroy();
  return out;
}

function probe(file: string): { duration: number; codecs: string[] } {
  const json = JSON.parse(
    execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration:stream=codec_name', '-of', 'json', file], {
      encoding: 'utf8'
    })
  );
  return { duration: Number(json.format.duration), codecs: json.streams.map((s: { codec_name: string }) => s.codec_name) };
}

/** Decodes every frame; returns ffmpeg's error output (empty when the file decodes cleanly). */
function decodeErrors(file: string): string {
  const r = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'null', '-'], { encoding: 'utf8' });
  return r.status === 0 ? r.stderr : `${r.stderr}exit ${r.status}`;
}

/** The video encoder of chunk number `chunk` (from 0) fails `afterMs` into it; its finalize too when asked. */
type ChunkFailure = { chunk: number; afterMs: number; finalizeFails: boolean };

async function record(pipeline: 'webcodecs' | 'mediarecorder', simulateOldEngine: boolean, session: string, failures?: ChunkFailure[]) {
  const context = await browser.newContext();
  if (simulateOldEngine) {
    // The window's engine (Chromium 102) has coders without events: take them away here.
    await context.addInitScript(() => {
      for (const name of ['VideoEncoder', 'VideoDecoder', 'AudioEncoder', 'AudioDecoder']) {
        const proto = (globalThis as unknown as Record<string, { prototype: object }>)[name]?.prototype;
        if (!proto) continue;
        delete (proto as Record<string, unknown>).ondequeue;
        Object.setPrototypeOf(proto, Object.prototype);
      }
    });
  }
  const page = await context.newPage();
  const pageErrors: string[] = [];
  page.on('pageerror', (e: Error) => pageErrors.push(e.message));
  await page.goto(origin);
  await page.waitForFunction(() => 'zelvaneRecord' in window);
  const { s3, region } = standins.endpoints;
  const dequeueFires = await page.evaluate(() =>
    (window as unknown as { zelvaneDequeueFires(): Promise<boolean> }).zelvaneDequeueFires()
  );
  const result = await page.evaluate(
    (o: unknown) => (window as unknown as { zelvaneRecord(o: unknown): Promise<unknown> }).zelvaneRecord(o),
    {
      pipeline,
      segmentMs: SEGMENT_MS,
      recordMs: RECORD_MS,
      identityId: 'us-east-1:fake-identity',
      session,
      failures,
      storage: { region, bucket: s3.bucket, endpoint: s3.endpoint, credentials: { accessKeyId: s3.accessKeyId, secretAccessKey: s3.secretAccessKey } }
    }
  );
  await context.close();
  return { ...(result as Record<string, unknown>), pageErrors, dequeueFires } as {
    dequeueFires: boolean;
    events: number[];
    chunkHeads: number[][];
    seekable: number[];
    keys: string[];
    cameraLive: boolean;
    operations: string[];
    errors: unknown[];
    pageErrors: string[];
  };
}

function indexOf(key: string): number {
  return Number(key.split('/').pop()!.split('.')[0]);
}

describe('webcam recorder in Chromium', () => {
  // Chunks whose encoder fails are handed on as far as they were written: the first chunk before
  // its muxer could finalize it, the second after.
  const failing: ChunkFailure[] = [
    { chunk: 0, afterMs: 1500, finalizeFails: true },
    { chunk: 1, afterMs: 1500, finalizeFails: false }
  ];
  // Each case records 7.5 s in the browser, then runs ffmpeg and ffprobe over every chunk.
  it.each([
    ['webcodecs', false, 'new', undefined],
    ['webcodecs', true, 'old', undefined],
    ['mediarecorder', false, 'new', undefined],
    ['webcodecs', false, 'failing', failing]
  ] as const)('%s pipeline (old engine: %s, %s): every stored object decodes by itself', async (pipeline, oldEngine, name, failures) => {
    const session = `sess-${pipeline}-${name}`;
    const r = await record(pipeline, oldEngine, session, failures && [...failures]);
    if (process.env.RECORDER_DEBUG) console.log(JSON.stringify({ ...r, operations: undefined }));
    expect(r.pageErrors).toEqual([]);
    expect(r.dequeueFires).toBe(true);
    expect(r.errors).toHaveLength(failures?.length ?? 0);
    expect(r.cameraLive).toBe(true); // the caller's stream is never stopped by the recorder
    expect(r.events[0]).toBe(0);
    expect(r.events.at(-1)).toBe(1);
    expect(r.operations).toContain('video_recorder.approach_selected');
    // 7.5 s in chunks of 3 s: two full chunks and the last one cut short by the stop; with failing
    // chunks, the two cut short by their failures and at least one more.
    if (failures) expect(r.chunkHeads.length).toBeGreaterThanOrEqual(3);
    else expect(r.chunkHeads.length).toBe(3);
    if (pipeline === 'webcodecs') {
      for (const head of r.chunkHeads) expect(head).toEqual([0x1a, 0x45, 0xdf, 0xa3]);
      // The engine knows every chunk's duration, so a player can seek in it.
      for (const seconds of r.seekable) expect(seconds).toBeGreaterThan(0);
    } else {
      expect(r.chunkHeads[0]).toEqual([0x1a, 0x45, 0xdf, 0xa3]);
    }

    const prefix = `1/10/us-east-1:fake-identity/sessions/${session}/webcam/chunks/`;
    const objects = await objectsUnder(prefix);
    const keys = [...objects.keys()].sort((a, b) => indexOf(a) - indexOf(b));
    expect(keys.length).toBe(r.chunkHeads.length);
    const indexes = keys.map(indexOf);
    expect(indexes).toEqual(keys.map((_, i) => indexes[0] + i));
    expect([...r.keys].sort()).toEqual([...keys].sort());

    for (const [i, key] of keys.entries()) {
      const file = join(work, `${session}-${i}.webm`);
      writeFileSync(file, objects.get(key)!);
      if (pipeline === 'webcodecs') {
        expect([...objects.get(key)!.subarray(0, 4)]).toEqual([0x1a, 0x45, 0xdf, 0xa3]);
        expect(decodeErrors(file)).toBe('');
        const { duration, codecs } = probe(file);
        expect(codecs.sort()).toEqual(['opus', 'vp8']);
        if (failures) expect(duration).toBeGreaterThan(0); // known, so that players can seek
        else if (i < keys.length - 1) expect(Math.abs(duration - SEGMENT_MS / 1000)).toBeLessThan(0.6);
      } else if (i === 0) {
        // A MediaRecorder slice ends wherever its time slice fell, often inside a cluster, so only
        // the whole stream is read to the end (below); the first slice holds the stream's tracks.
        expect(probe(file).codecs.sort()).toEqual(['opus', 'vp8']);
      }
    }
    if (pipeline === 'mediarecorder') {
      // The continuation chunks are stored as received: together they are the whole stream.
      const whole = join(work, 'mediarecorder-whole.webm');
      writeFileSync(whole, Buffer.concat(keys.map((k) => objects.get(k)!)));
      expect(decodeErrors(whole)).toBe('');
      expect(probe(whole).codecs).toEqual(expect.arrayContaining(['vp8', 'opus']));
    }
  }, 3 * 60000);
});
