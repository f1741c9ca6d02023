import { describe, expect, it } from 'vitest';
import { readEbmlVint, readElementWithin, walkElements } from './ebml';
import {
  classifyWebmClusterStart,
  clusterStartsWithVideoKeyframe,
  completeWebmPrefix,
  detectWebmVideoTrackNumber,
  drainStandaloneWebmChunkBodyFromClusterBuffer,
  findNextWebmClusterStart,
  isStandaloneWebmChunk,
  rebaseWebmClusterTimecodes,
  salvageWebmChunk,
  takeWebmHeader,
  WebmId
} from './webm';
import {
  CLUSTER_TIMECODE_DATA_OFFSET,
  ID,
  be,
  blockGroup,
  bytes,
  cluster,
  ebmlHeader,
  el,
  idBytes,
  random,
  segmentStart,
  simpleBlock,
  streamHeader,
  trackEntry,
  tracks,
  unknownSize,
  vint,
  webmFile
} from './test-media';

const CLUSTER_ID = [0x1f, 0x43, 0xb6, 0x75];
const VIDEO = 1;
const AUDIO = 2;

/** The cluster timecodes of a body, in order, read by walking each cluster's children. */
function timecodes(body: Uint8Array): number[] {
  const out: number[] = [];
  for (let at = findNextWebmClusterStart(body, 0); at !== null; at = findNextWebmClusterStart(body, at + 1)) {
    const size = readEbmlVint(body, at + 4)!;
    const timecode = walkElements(body, at + 4 + size.length, body.length).next().value!;
    let value = 0;
    for (let i = timecode.dataStart; i < timecode.dataEnd; i++) value = value * 256 + body[i];
    out.push(value);
  }
  return out;
}

describe('classifyWebmClusterStart', () => {
  it.each([
    ['Timecode of 2 bytes', [...CLUSTER_ID, 0x88, 0xe7, 0x82, 0, 5], 'valid'],
    ['unknown cluster size', [...CLUSTER_ID, ...unknownSize(), 0xe7, 0x81, 5], 'valid'],
    ['empty Timecode', [...CLUSTER_ID, 0x83, 0xe7, 0x80], 'valid'],
    ['other id', [0x1f, 0x43, 0xb6, 0x76, 0x83, 0xe7, 0x81, 0], 'invalid'],
    ['fewer than four bytes', [0x1f, 0x43, 0xb6], 'invalid'],
    ['id at the end', CLUSTER_ID, 'incomplete'],
    ['size cut short', [...CLUSTER_ID, 0x40], 'incomplete'],
    ['nothing after the size', [...CLUSTER_ID, 0x88], 'incomplete'],
    ['first child not Timecode', [...CLUSTER_ID, 0x88, 0xa3, 0x81, 0], 'invalid'],
    ['first child a longer id cut short', [...CLUSTER_ID, 0x88, 0x42], 'invalid'],
    ['nothing after the Timecode id', [...CLUSTER_ID, 0x88, 0xe7], 'incomplete'],
    ['Timecode size cut short', [...CLUSTER_ID, 0x88, 0xe7, 0x40], 'incomplete'],
    ['Timecode data cut short', [...CLUSTER_ID, 0x88, 0xe7, 0x82, 0], 'incomplete'],
    // Bytes that no further data can mend are no cluster start.
    ['size beginning with a 0 byte', [...CLUSTER_ID, 0x00, 0xe7, 0x81, 0], 'invalid'],
    ['Timecode size beginning with a 0 byte', [...CLUSTER_ID, 0x88, 0xe7, 0x00, 0x81], 'invalid'],
    ['Timecode wider than 8 bytes', [...CLUSTER_ID, 0x88, 0xe7, 0x89, ...new Array(9).fill(0)], 'invalid']
  ])('%s: %s', (_name, input, expected) => {
    expect(classifyWebmClusterStart(Uint8Array.from(input), 0)).toBe(expected);
  });

  it('classifies at an offset and rejects offsets outside the bytes', () => {
    const input = bytes([0xaa], cluster(7));
    expect(classifyWebmClusterStart(input, 1)).toBe('valid');
    expect(classifyWebmClusterStart(input, 0)).toBe('invalid');
    expect(classifyWebmClusterStart(input, -1)).toBe('invalid');
    expect(classifyWebmClusterStart(input, input.length)).toBe('invalid');
  });
});

describe('findNextWebmClusterStart', () => {
  const first = cluster(0, [simpleBlock(VIDEO, true)]);
  const strayThenCluster = bytes(
    [0x1f, 0x43, 0xb6, 0x75, 0x81, 0xa3], // a Cluster id whose first child is no Timecode
    cluster(5)
  );
  it.each([
    ['a cluster at the start', first, 0, 0],
    ['the next one from inside a cluster', bytes(first, cluster(9)), 1, first.length],
    ['a negative start counts as 0', first, -7, 0],
    ['passes over an invalid start', strayThenCluster, 0, 6],
    ['passes over a stray id followed by a 0 byte', bytes([0x1f, 0x43, 0xb6, 0x75, 0x00, 0x99], cluster(5)), 0, 6],
    ['stops at an incomplete start', bytes([0x1f, 0x43, 0xb6, 0x75, 0x88, 0xe7, 0x84, 0]), 0, null],
    ['no cluster at all', bytes(ebmlHeader(), segmentStart()), 0, null],
    ['start past the end', first, first.length + 10, null],
    ['NaN start', first, Number.NaN, null],
    ['empty', new Uint8Array(0), 0, null]
  ])('%s', (_name, input, start, expected) => {
    expect(findNextWebmClusterStart(input, start)).toBe(expected);
  });
});

describe('isStandaloneWebmChunk', () => {
  it.each([
    ['a complete file', webmFile(cluster(0, [simpleBlock(VIDEO, true)])), true],
    ['a stream slice opening on a cluster', cluster(0, [simpleBlock(VIDEO, true)]), false],
    ['only the header', bytes(ebmlHeader(), segmentStart(), streamHeader()), false],
    ['the first Timecode cut off', webmFile(cluster(0)).subarray(0, -1), false],
    ['empty', new Uint8Array(0), false]
  ])('%s', (_name, input, expected) => {
    expect(isStandaloneWebmChunk(input)).toBe(expected);
  });
});

describe('completeWebmPrefix', () => {
  const HEAD = bytes(ebmlHeader(), segmentStart(), streamHeader());
  const sized = (t: number) => el(ID.cluster, bytes(el(ID.timecode, be(t, 2)), simpleBlock(VIDEO, true)));
  const open = (t: number) => cluster(t, [simpleBlock(VIDEO, true)]);
  it.each<[string, Uint8Array, Uint8Array | null]>([
    ['only the header (an encoder that failed in its first second)', HEAD, null],
    ['the header and a sized cluster', bytes(HEAD, sized(0)), bytes(HEAD, sized(0))],
    ['a sized cluster cut short', bytes(HEAD, sized(0), sized(20).subarray(0, 9)), bytes(HEAD, sized(0))],
    ['a cluster of unknown size with nothing after it', bytes(HEAD, open(0)), null],
    ['a cluster of unknown size followed by the next one', bytes(HEAD, open(0), open(20)), bytes(HEAD, open(0))],
    ['a slice without the EBML header', bytes(sized(0), sized(20)), null]
  ])('%s', (_name, input, expected) => {
    expect(completeWebmPrefix(input)).toEqual(expected);
  });
});

describe('salvageWebmChunk', () => {
  // As a muxer writes a file before it finalizes it: a Segment size covering the header alone, a
  // SeekHead whose positions (Seek, SeekID, SeekPosition) are still 0, a Duration of 0 (behind a
  // TimestampScale of 1 ms); then whole clusters and a cut-off one.
  const seek = (id: number) => el(0x4dbb, bytes(el(0x53ab, idBytes(id)), el(0x53ac, be(0, 5))));
  const seekHead = el(WebmId.seekHead, bytes(seek(ID.info), seek(ID.tracks), seek(WebmId.cues)));
  const info = el(ID.info, bytes(el(0x2ad7b1, be(1e6, 3)), el(WebmId.duration, new Uint8Array(8))));
  const head = bytes(seekHead, info, tracks(trackEntry({ number: VIDEO, type: 1, codec: 'V_VP8' })));
  const sized = (t: number, ...blocks: Uint8Array[]) => el(ID.cluster, bytes(el(ID.timecode, be(t, 2)), ...blocks));
  // The last block starts 20 ms into the cluster at 1000 ms and lasts 40 ms: the file ends at 1060.
  const lastBlock = el(ID.blockGroup, bytes(el(ID.block, [0x81, 0, 20, 0, 1]), el(WebmId.blockDuration, [40])));
  const clusters = bytes(sized(0, simpleBlock(VIDEO, true)), sized(1000, simpleBlock(VIDEO, true), lastBlock));
  const cues = el(WebmId.cues, [0xbb, 0x80]);
  const file = (segmentSize: number[], tail: Uint8Array = new Uint8Array(0)) =>
    bytes(ebmlHeader(), idBytes(WebmId.segment), segmentSize, head, clusters, tail);
  const cutCluster = sized(2000, simpleBlock(VIDEO, true)).subarray(0, 9);

  /** The Segment's stated size, the ids of its children and the Duration. */
  function shape(salvaged: Uint8Array) {
    const segment = readElementWithin(salvaged, ebmlHeader().length, salvaged.length);
    const children = segment ? [...walkElements(salvaged, segment.dataStart, segment.dataEnd)] : [];
    const info = children.find((c) => c.id === ID.info)!;
    const duration = [...walkElements(salvaged, info.dataStart, info.dataEnd)].find((f) => f.id === WebmId.duration)!;
    return {
      segmentEnd: segment?.dataEnd,
      ids: children.map((c) => c.id),
      duration: new DataView(salvaged.buffer, salvaged.byteOffset + duration.dataStart, 8).getFloat64(0)
    };
  }
  const whole = { ids: [0xec, ID.info, ID.tracks, ID.cluster, ID.cluster], duration: 1060 };

  it.each<[string, number[], Uint8Array]>([
    ['cut before the muxer finalized it', vint(head.length, 6), cutCluster],
    ['finalized, Cues behind its clusters', vint(head.length + clusters.length + cues.length, 6), cues],
    ['a Segment of unknown size', unknownSize(), cutCluster]
  ])('%s: the Segment ends with its last cluster, the SeekHead is void, the Duration is its end', (_name, size, tail) => {
    const salvaged = salvageWebmChunk(file(size, tail))!;
    expect(salvaged.length).toBe(file(size).length);
    expect(shape(salvaged)).toEqual({ segmentEnd: salvaged.length, ...whole });
  });

  it.each<[string, Uint8Array]>([
    ['only the header', bytes(ebmlHeader(), idBytes(WebmId.segment), vint(head.length, 6), head)],
    ['no Segment behind the EBML header', bytes(ebmlHeader(), head, clusters)]
  ])('%s: nothing to hand on', (_name, input) => {
    expect(salvageWebmChunk(input)).toBeNull();
  });
});

describe('detectWebmVideoTrackNumber', () => {
  const entry = (...fields: Uint8Array[]) => tracks(el(ID.trackEntry, bytes(...fields)));
  it.each([
    ['video entry by TrackType', streamHeader(3, 4), 3],
    [
      'video entry by CodecID',
      tracks(trackEntry({ number: 2, type: 2 }), trackEntry({ number: 5, codec: 'V_VP9' })),
      5
    ],
    ['first video entry wins', tracks(trackEntry({ number: 7, type: 1 }), trackEntry({ number: 8, type: 1 })), 7],
    ['two-byte track number', entry(el(ID.trackNumber, [0x01, 0x2c]), el(ID.trackType, [1])), 300],
    ['audio only', tracks(trackEntry({ number: 1, type: 2, codec: 'A_OPUS' })), null],
    ['no track number', tracks(trackEntry({ type: 1, codec: 'V_VP8' })), null],
    ['empty TrackNumber is not read', entry(el(ID.trackNumber, []), el(ID.trackType, [1])), null],
    ['behind the EBML header the walk stops at the Segment', bytes(ebmlHeader(), segmentStart(), streamHeader()), null],
    ['Tracks inside another element', el(0x1549a966, streamHeader()), null],
    ['Tracks cut short', streamHeader().subarray(0, -1), null],
    ['empty header', new Uint8Array(0), null]
  ])('%s', (_name, header, expected) => {
    expect(detectWebmVideoTrackNumber(header)).toBe(expected);
  });
});

describe('clusterStartsWithVideoKeyframe', () => {
  const shortVideoBlock = el(ID.simpleBlock, [0x81, 0x00]);
  const audioKey = simpleBlock(AUDIO, true);
  const videoKey = simpleBlock(VIDEO, true);
  const videoInter = simpleBlock(VIDEO, false);
  it.each([
    ['no known video track', cluster(0, [simpleBlock(VIDEO, false)]), null, true],
    ['video SimpleBlock key frame', cluster(0, [simpleBlock(VIDEO, true)]), VIDEO, true],
    ['video SimpleBlock inter frame', cluster(0, [simpleBlock(VIDEO, false)]), VIDEO, false],
    ['audio first, then a video key frame', cluster(0, [audioKey, videoKey]), VIDEO, true],
    ['audio key frame, then a video inter frame', cluster(0, [audioKey, videoInter]), VIDEO, false],
    ['the first video block decides', cluster(0, [videoInter, videoKey]), VIDEO, false],
    ['only audio', cluster(0, [simpleBlock(AUDIO, true)]), VIDEO, false],
    ['no blocks', cluster(0), VIDEO, false],
    ['BlockGroup without a reference', cluster(0, [blockGroup(VIDEO, false)]), VIDEO, true],
    ['BlockGroup with a ReferenceBlock', cluster(0, [blockGroup(VIDEO, true)]), VIDEO, false],
    ['audio BlockGroup, then a video key frame', cluster(0, [blockGroup(AUDIO, false), videoKey]), VIDEO, true],
    ['two-byte track number', cluster(0, [simpleBlock(300, true)]), 300, true],
    ['video block too short for its flags', cluster(0, [shortVideoBlock, simpleBlock(VIDEO, true)]), VIDEO, false],
    ['not a cluster', bytes(simpleBlock(VIDEO, true)), VIDEO, false],
    ['Cluster id without a size', Uint8Array.from(CLUSTER_ID), VIDEO, false],
    ['key frame cut off by the end', cluster(0, [simpleBlock(VIDEO, true)]).subarray(0, -1), VIDEO, false]
  ])('%s', (_name, input, track, expected) => {
    expect(clusterStartsWithVideoKeyframe(input, track)).toBe(expected);
  });
});

describe('takeWebmHeader', () => {
  it('splits the first chunk of a stream at its first cluster', () => {
    const header = streamHeader(1, 2);
    const clusters = bytes(cluster(40, [simpleBlock(VIDEO, true)]), cluster(70));
    const first = takeWebmHeader(bytes(header, clusters))!;
    expect(first.header).toEqual(header);
    expect(first.clusters).toEqual(clusters);
    expect(first.videoTrackNumber).toBe(1);
  });

  it('gives an empty header when the chunk opens on a cluster', () => {
    const clusters = cluster(40, [simpleBlock(VIDEO, true)]);
    expect(takeWebmHeader(clusters)).toEqual({ header: new Uint8Array(0), clusters, videoTrackNumber: null });
  });

  it.each([
    ['only a header', bytes(ebmlHeader(), segmentStart(), streamHeader())],
    ['the first Timecode cut off', webmFile(cluster(0)).subarray(0, -1)],
    ['empty', new Uint8Array(0)]
  ])('finds no header in %s', (_name, input) => {
    expect(takeWebmHeader(input)).toBeNull();
  });
});

describe('rebaseWebmClusterTimecodes', () => {
  it('starts at zero, keeps the differences and every width', () => {
    const body = bytes(cluster(1000, [simpleBlock(VIDEO, true)]), cluster(0x012345, [], 3), cluster(31000, [], 4));
    const before = body.slice();
    const result = rebaseWebmClusterTimecodes(body);
    expect(result).toMatchObject({ baseTimecode: 1000, normalizedClusters: 3, missingTimecodeOffset: null });
    expect(timecodes(result.bytes)).toEqual([0, 0x012345 - 1000, 30000]);
    expect(result.bytes.length).toBe(body.length);
    expect(body).toEqual(before);
  });

  it('gives 0 to a cluster below the base', () => {
    const result = rebaseWebmClusterTimecodes(bytes(cluster(500), cluster(200), cluster(800)));
    expect(timecodes(result.bytes)).toEqual([0, 0, 300]);
  });

  it('is exact for 8-byte timecodes', () => {
    const base = BigInt(2) ** BigInt(60) + BigInt(5);
    const result = rebaseWebmClusterTimecodes(bytes(cluster(base, [], 8), cluster(base + BigInt(7), [], 8)));
    const second = result.bytes.subarray(cluster(base, [], 8).length);
    expect([...second.subarray(CLUSTER_TIMECODE_DATA_OFFSET, CLUSTER_TIMECODE_DATA_OFFSET + 8)]).toEqual(be(7, 8));
    expect(result.normalizedClusters).toBe(2);
  });

  it('stops at a cluster whose Timecode cannot be read', () => {
    // The second cluster's Timecode data holds a valid cluster start, which ends that cluster
    // before its Timecode does.
    const first = cluster(100);
    const broken = bytes(idBytes(ID.cluster), unknownSize(), [0xe7, 0x88], [...CLUSTER_ID, 0x81, 0xe7, 0x81, 0x09]);
    const third = cluster(300);
    const result = rebaseWebmClusterTimecodes(bytes(first, broken, third));
    expect(result).toMatchObject({ baseTimecode: 100, normalizedClusters: 1, missingTimecodeOffset: first.length });
    expect(result.bytes.subarray(first.length)).toEqual(bytes(broken, third));
  });

  it.each([
    ['empty', new Uint8Array(0)],
    ['no cluster', streamHeader()]
  ])('leaves a body with no cluster as it is: %s', (_name, body) => {
    expect(rebaseWebmClusterTimecodes(body)).toEqual({
      bytes: body,
      baseTimecode: null,
      normalizedClusters: 0,
      missingTimecodeOffset: null
    });
  });
});

describe('drainStandaloneWebmChunkBodyFromClusterBuffer', () => {
  const key = (timecode: number) => cluster(timecode, [simpleBlock(AUDIO, true), simpleBlock(VIDEO, true)]);
  const inter = (timecode: number) => cluster(timecode, [simpleBlock(VIDEO, false), simpleBlock(AUDIO, true)]);

  it('cuts whole clusters, keeps the last one and rebases', () => {
    const [a, b, c] = [key(4000), inter(4033), inter(4066)];
    const result = drainStandaloneWebmChunkBodyFromClusterBuffer(bytes(a, b, c), null);
    expect(result.body.length).toBe(a.length + b.length);
    expect(timecodes(result.body)).toEqual([0, 33]);
    expect(result.clusterBuffer).toEqual(c);
    expect(result.droppedClusters).toBe(0);
    expect(result.rebase).toEqual({ baseTimecode: 4000, normalizedClusters: 2, missingTimecodeOffset: null });
  });

  it('drops leading clusters that do not open on a video key frame', () => {
    const [a, b, c, d, e] = [inter(10), inter(20), key(30), inter(40), key(50)];
    const result = drainStandaloneWebmChunkBodyFromClusterBuffer(bytes(a, b, c, d, e), VIDEO);
    expect(result.droppedClusters).toBe(2);
    expect(timecodes(result.body)).toEqual([0, 10]);
    expect(result.body.length).toBe(c.length + d.length);
    expect(result.clusterBuffer).toEqual(e);
  });

  it('treats a video BlockGroup with a reference as no key frame', () => {
    const withReference = cluster(10, [blockGroup(VIDEO, true)]);
    const withoutReference = cluster(20, [blockGroup(VIDEO, false)]);
    const buffer = bytes(withReference, withoutReference, key(30));
    const result = drainStandaloneWebmChunkBodyFromClusterBuffer(buffer, VIDEO);
    expect(result.droppedClusters).toBe(1);
    expect(result.body.length).toBe(withoutReference.length);
  });

  it('keeps a lone cluster in the buffer', () => {
    const only = key(10);
    const result = drainStandaloneWebmChunkBodyFromClusterBuffer(only, VIDEO);
    expect(result).toEqual({ body: new Uint8Array(0), clusterBuffer: only, droppedClusters: 0, rebase: null });
  });

  it('takes the last cluster too when the recording has ended', () => {
    const [a, b] = [key(100), inter(130)];
    const result = drainStandaloneWebmChunkBodyFromClusterBuffer(bytes(a, b), VIDEO, { takeLastCluster: true });
    expect(timecodes(result.body)).toEqual([0, 30]);
    expect(result.clusterBuffer.length).toBe(0);
    const none = drainStandaloneWebmChunkBodyFromClusterBuffer(bytes(inter(1), inter(2)), VIDEO, {
      takeLastCluster: true
    });
    expect(none).toMatchObject({ body: new Uint8Array(0), droppedClusters: 2, rebase: null });
    expect(none.clusterBuffer.length).toBe(0);
  });

  it('passes over a stray Cluster id followed by a 0 byte inside block data', () => {
    const stray = cluster(10, [simpleBlock(VIDEO, true, [...CLUSTER_ID, 0x00, 0x42])]);
    const result = drainStandaloneWebmChunkBodyFromClusterBuffer(bytes(stray, inter(20), key(30)), VIDEO);
    expect(result.body.length).toBe(stray.length + inter(20).length);
  });

  it('waits for more bytes behind a cluster start still cut short', () => {
    const a = key(10);
    const tail = Uint8Array.from([...CLUSTER_ID, 0x88, 0xe7, 0x82, 0x00]);
    const result = drainStandaloneWebmChunkBodyFromClusterBuffer(bytes(a, key(20), tail), VIDEO);
    expect(result.body.length).toBe(a.length);
    expect(result.clusterBuffer).toEqual(bytes(key(20), tail));
  });

  it('stores every byte of every whole cluster across chunk cuts (random streams)', () => {
    for (let seed = 1; seed <= 40; seed++) {
      const rng = random(seed);
      const times: number[] = [];
      const widths: number[] = [];
      const clusters: Uint8Array[] = [];
      for (let i = 0, t = rng.int(100000); i < 3 + rng.int(12); i++, t += 1 + rng.int(5000)) {
        const payload = () => Array.from({ length: rng.int(40) }, () => rng.int(256));
        const blocks = Array.from({ length: 1 + rng.int(4) }, () =>
          simpleBlock(rng.pick([VIDEO, AUDIO]), rng.next() < 0.5, payload())
        );
        times.push(t);
        widths.push(rng.pick([3, 4]));
        clusters.push(cluster(t, blocks, widths[i]));
      }
      const stream = bytes(...clusters);
      // Feed the stream in random slices, draining after each one, then flush.
      let buffer: Uint8Array = new Uint8Array(0);
      const bodies: Uint8Array[] = [];
      for (let at = 0; at < stream.length; ) {
        const end = Math.min(stream.length, at + 1 + rng.int(200));
        const drained = drainStandaloneWebmChunkBodyFromClusterBuffer(bytes(buffer, stream.subarray(at, end)), null);
        bodies.push(drained.body);
        buffer = drained.clusterBuffer;
        at = end;
      }
      bodies.push(drainStandaloneWebmChunkBodyFromClusterBuffer(buffer, null, { takeLastCluster: true }).body);

      // Each stored body is a run of the original clusters, its timecodes less the first.
      let next = 0;
      for (const body of bodies.filter((b) => b.length > 0)) {
        const first = next;
        let expected: Uint8Array = new Uint8Array(0);
        while (expected.length < body.length) {
          const copy = clusters[next].slice();
          copy.set(be(times[next] - times[first], widths[next]), CLUSTER_TIMECODE_DATA_OFFSET);
          expected = bytes(expected, copy);
          next++;
        }
        expect(body, `seed ${seed}`).toEqual(expected);
      }
      expect(next, `seed ${seed}`).toBe(clusters.length);
    }
  });
});
