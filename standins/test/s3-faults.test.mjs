// The object store's faults: a stall accepts connections and never answers, a refusal stops
// listening; both end by themselves after their seconds, and the store works as before.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';
import { PutObjectCommand, S3Client } from '@aws-sdk/client-s3';
import { clearS3Fault, s3Fault, s3Link, startForTest } from '../testing/helpers.mjs';

let s;
before(async () => {
  s = await startForTest();
});
after(() => s.close());

const client = () => new S3Client({
  region: s.endpoints.region, endpoint: s.endpoints.s3.endpoint, forcePathStyle: true,
  credentials: { accessKeyId: s.endpoints.s3.accessKeyId, secretAccessKey: s.endpoints.s3.secretAccessKey },
});
const put = (c, key, ms) => c.send(new PutObjectCommand({ Bucket: s.endpoints.s3.bucket, Key: key, Body: 'x' }), { abortSignal: AbortSignal.timeout(ms) });

/** How a fresh TCP connection to the store's port fares within `ms`. */
const connect = (ms) => new Promise((resolve) => {
  const socket = net.connect(s.endpoints.ports.s3, '127.0.0.1');
  const done = (how) => { socket.destroy(); resolve(how); };
  socket.on('connect', () => {
    socket.write('GET / HTTP/1.1\r\nHost: x\r\n\r\n');
    socket.once('data', () => done('answered'));
    setTimeout(() => done('no answer'), ms);
  });
  socket.on('error', (e) => done(e.code));
});

for (const [mode, expected] of [['stall', 'no answer'], ['refuse', 'ECONNREFUSED']]) {
  test(`${mode}: ${expected} while it lasts, then the store answers again`, async () => {
    const c = client();
    await put(c, `before-${mode}`, 5000);
    const started = Date.now();
    assert.deepEqual(await s3Fault(s.endpoints, mode, 2), { service: 's3', mode, secondsLeft: 2 });
    assert.equal(await connect(700), expected);
    // A client with a connection kept alive from before is cut off too.
    await assert.rejects(put(c, `during-${mode}`, 800));
    // It ends by itself: within a moment of its two seconds the store answers again.
    let answered = false;
    while (!answered && Date.now() - started < 5000) answered = (await connect(300)) === 'answered';
    assert.ok(answered, `still ${mode} ${Date.now() - started} ms after the start`);
    assert.ok(Date.now() - started >= 1900);
    await put(client(), `after-${mode}`, 5000);
    c.destroy();
  });
}

test('bad fault requests get a clear error; clearing ends a fault at once', async () => {
  for (const [mode, seconds] of [['slow', 1], ['stall', undefined], ['refuse', -1]]) {
    await assert.rejects(s3Fault(s.endpoints, mode, seconds), (e) => e.status === 400);
  }
  await s3Fault(s.endpoints, 'refuse', 60);
  assert.deepEqual(await clearS3Fault(s.endpoints), { service: 's3', mode: null });
  assert.equal(await connect(2000), 'answered');
});

test('a throttled uplink stores what is sent, counts the bytes and the open connections; bad rates get a clear error', async () => {
  for (const rateKbit of [-1, 'fast']) {
    await assert.rejects(s3Link(s.endpoints, rateKbit), (e) => e.status === 400);
  }
  assert.equal((await s3Link(s.endpoints, 400)).rateKbit, 400);
  const before = (await s3Link(s.endpoints)).bytesReceived;
  const c = client();
  const body = Buffer.alloc(20000, 7);
  await c.send(new PutObjectCommand({ Bucket: s.endpoints.s3.bucket, Key: 'throttled', Body: body }));
  const during = await s3Link(s.endpoints);
  assert.ok(during.bytesReceived - before >= body.length, JSON.stringify(during));
  assert.ok(during.connections >= 1);
  c.destroy();
  // The client's connection closed: the front counts it no more.
  let link = await s3Link(s.endpoints);
  for (let i = 0; i < 50 && link.connections > 0; i++) {
    await new Promise((r) => setTimeout(r, 50));
    link = await s3Link(s.endpoints);
  }
  assert.equal(link.connections, 0);
  assert.equal((await s3Link(s.endpoints, 0)).rateKbit, 0);
});
