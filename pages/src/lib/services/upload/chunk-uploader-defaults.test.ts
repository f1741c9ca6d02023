import { expect, it, vi } from 'vitest';
import { be, bytes, el, ID, vint } from '$lib/media/test-media';

// The uploader as the pages build it, with the object store of the sign-in:
// what it hands to that store.
const seen = vi.hoisted(() => ({ signals: [] as (AbortSignal | undefined)[] }));
vi.mock('./storage', async (original) => ({
  ...(await original<typeof import('./storage')>()),
  defaultIdentityId: async () => 'us-east-1:id-1',
  defaultPutObject: async (_key: string, _body: Uint8Array, signal?: AbortSignal) => {
    seen.signals.push(signal);
  }
}));

const { ChunkUploader } = await import('./chunk-uploader');

// One complete WebM chunk: header, tracks and a cluster with a key frame.
const webm = bytes(
  el(ID.ebml, el(0x4282, [0x77, 0x65, 0x62, 0x6d])),
  [0x18, 0x53, 0x80, 0x67, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff],
  el(ID.tracks, el(ID.trackEntry, bytes(el(ID.trackNumber, [1]), el(ID.trackType, [1])))),
  el(ID.cluster, bytes(el(ID.timecode, be(0, 2)), el(ID.simpleBlock, bytes(vint(1), [0, 0, 0x80], [7, 7, 7, 7]))))
);


it('hands the default object store the signal that aborts a stalled attempt', async () => {
  const uploader = new ChunkUploader('sess-1', '10', '1', 'webcam', {
    bucket: 'bucket-dev',
    telemetry: { log: () => {}, logError: () => {} }
  });
  await uploader.uploadChunk({ chunk: new Blob([webm as BlobPart], { type: 'video/webm;codecs=vp8' }) });
  await vi.waitFor(() => expect(seen.signals).toHaveLength(1));
  expect(seen.signals[0]).toBeInstanceOf(AbortSignal);
  uploader.dispose();
});
