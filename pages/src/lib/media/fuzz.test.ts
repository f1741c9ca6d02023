// Random truncations, byte flips and spliced-in ids of valid fixtures: every function answers
// without throwing and without losing bytes, and every loop ends.
import { describe, expect, it } from 'vitest';
import { readEbmlId, readEbmlVint } from './ebml';
import { calculateMetadataHash, chooseMetadataStrategy } from './container';
import { findMp4Box, takeMp4Header } from './mp4';
import {
  classifyWebmClusterStart,
  clusterStartsWithVideoKeyframe,
  detectWebmVideoTrackNumber,
  drainStandaloneWebmChunkBodyFromClusterBuffer,
  findNextWebmClusterStart,
  rebaseWebmClusterTimecodes,
  salvageWebmChunk,
  takeWebmHeader
} from './webm';
import { blockGroup, box, bytes, cluster, random, simpleBlock, streamHeader, webmFile } from './test-media';

const clusters = bytes(
  cluster(1000, [simpleBlock(2, true), blockGroup(1, false), simpleBlock(1, false)]),
  cluster(1040, [simpleBlock(1, false), simpleBlock(2, true)], 3),
  cluster(1080, [blockGroup(1, true), simpleBlock(1, true)], 4),
  cluster(1120, [simpleBlock(1, true, [0x1f, 0x43, 0xb6, 0x75, 0x00])])
);
const fixtures = [
  webmFile(clusters),
  bytes(streamHeader(), clusters),
  bytes(box('ftyp', [1, 2, 3, 4]), box('moov', [5, 6]), box('moof', [7]), box('mdat', [8, 9]))
];
const SPLICES = [
  [0x1f, 0x43, 0xb6, 0x75],
  [0x1a, 0x45, 0xdf, 0xa3],
  [0xe7, 0x88],
  [0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff],
  [0x00]
];

function mutate(rng: ReturnType<typeof random>, input: Uint8Array): Uint8Array {
  let out: Uint8Array = input.slice();
  for (let round = 1 + rng.int(4); round > 0; round--) {
    const at = rng.int(out.length + 1);
    switch (rng.int(4)) {
      case 0:
        out = out.slice(0, at);
        break;
      case 1:
        if (out.length > 0) out[rng.int(out.length)] ^= 1 << rng.int(8);
        break;
      case 2:
        out = bytes(out.subarray(0, at), rng.pick(SPLICES), out.subarray(at));
        break;
      default:
        out = out.slice(at);
    }
  }
  return out;
}

function exercise(input: Uint8Array, rng: ReturnType<typeof random>): void {
  const offset = rng.int(input.length + 2) - 1;
  readEbmlVint(input, offset);
  readEbmlId(input, offset);
  classifyWebmClusterStart(input, offset);

  const found = findNextWebmClusterStart(input, offset);
  if (found !== null) expect(classifyWebmClusterStart(input, found)).toBe('valid');

  const strategy = chooseMetadataStrategy(rng.pick(['video/webm', 'video/mp4', '']), input);
  expect([null, 'webm', 'webm-standalone', 'mp4']).toContain(strategy);

  const track = detectWebmVideoTrackNumber(input);
  clusterStartsWithVideoKeyframe(input, track ?? 1);

  const first = takeWebmHeader(input);
  if (first) expect(first.header.length + first.clusters.length).toBe(input.length);

  // Without a video track nothing is dropped: every byte is either stored or still buffered.
  const drained = drainStandaloneWebmChunkBodyFromClusterBuffer(input, null);
  expect(drained.body.length + drained.clusterBuffer.length).toBe(input.length);
  const flushed = drainStandaloneWebmChunkBodyFromClusterBuffer(input, 1, { takeLastCluster: true });
  expect(flushed.body.length).toBeLessThanOrEqual(input.length);
  expect(flushed.clusterBuffer.length).toBe(0);

  const salvaged = salvageWebmChunk(input);
  if (salvaged) expect(salvaged.length).toBeLessThanOrEqual(input.length);

  const rebased = rebaseWebmClusterTimecodes(input);
  expect(rebased.bytes.length).toBe(input.length);

  findMp4Box(input, 'moof');
  const mp4 = takeMp4Header(input);
  expect(mp4.header.length + mp4.body.length).toBe(input.length);
  expect(calculateMetadataHash(input)).toMatch(/^[0-9a-f]{8}$/);
}

describe('malformed and truncated media', () => {
  // 3,000 mutated inputs through every reader: seconds of work, more on a loaded machine.
  it('never throws nor hangs, and keeps every byte', () => {
    for (let seed = 1; seed <= 3000; seed++) {
      const rng = random(seed);
      const input = mutate(rng, rng.pick(fixtures));
      try {
        exercise(input, rng);
      } catch (error) {
        throw new Error(`seed ${seed}, input ${Array.from(input).join(',')}: ${String(error)}`);
      }
    }
  }, 2 * 60000);

  it('answers on every prefix of a valid file', () => {
    const file = fixtures[0];
    const rng = random(7);
    for (let end = 0; end <= file.length; end++) exercise(file.subarray(0, end), rng);
  });
});
