import { describe, expect, it } from 'vitest';
import { calculateMetadataHash, chooseMetadataStrategy, detectContainer } from './container';
import { box, bytes, cluster, ebmlHeader, segmentStart, simpleBlock, streamHeader, webmFile } from './test-media';

const ftypChunk = box('ftyp', Array.from('isom', (c) => c.charCodeAt(0)));
const text = (value: string) => Uint8Array.from(value, (c) => c.charCodeAt(0));

describe('detectContainer', () => {
  it.each([
    ['video/webm;codecs=vp8', new Uint8Array(0), 'webm'],
    ['VIDEO/WEBM', new Uint8Array(0), 'webm'],
    ['video/mp4', new Uint8Array(0), 'mp4'],
    ['video/mp4;codecs=avc1', new Uint8Array(0), 'mp4'],
    ['', ftypChunk, 'mp4'],
    ['application/octet-stream', ftypChunk, 'mp4'],
    ['', ftypChunk.subarray(0, 7), null],
    ['image/png', new Uint8Array(16), null],
    ['', webmFile(cluster(0)), null]
  ])('%j', (mimeType, chunk, expected) => {
    expect(detectContainer(mimeType, chunk)).toBe(expected);
  });
});

describe('chooseMetadataStrategy', () => {
  const webm = 'video/webm;codecs=vp8,opus';
  it.each([
    ['a complete WebM file', webm, webmFile(cluster(0, [simpleBlock(1, true)])), 'webm-standalone'],
    ['a stream slice with a header', webm, bytes(streamHeader(), cluster(0)), 'webm'],
    ['a stream slice opening on a cluster', webm, cluster(0), 'webm'],
    // Chosen as "webm"; taking its header then finds no cluster.
    ['the EBML header without a cluster', webm, bytes(ebmlHeader(), segmentStart(), streamHeader()), 'webm'],
    ['MP4', 'video/mp4', ftypChunk, 'mp4'],
    ['a picture', 'image/png', new Uint8Array(8), null]
  ])('%s', (_name, mimeType, chunk, expected) => {
    expect(chooseMetadataStrategy(mimeType, chunk)).toBe(expected);
  });
});

describe('calculateMetadataHash', () => {
  it.each([
    ['empty header: the offset basis', new Uint8Array(0), '811c9dc5'],
    ['"a"', text('a'), 'e40c292c'],
    ['"foobar"', text('foobar'), 'bf9cf968'],
    ['leading zeros kept', text('1149'), '00253920']
  ])('%s', (_name, header, expected) => {
    expect(calculateMetadataHash(header)).toBe(expected);
  });
});
