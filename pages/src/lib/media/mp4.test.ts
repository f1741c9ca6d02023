import { describe, expect, it } from 'vitest';
import { findMp4Box, takeMp4Header } from './mp4';
import { box, bytes } from './test-media';

const ftyp = box('ftyp', Array.from('isom\0\0\0\0', (c) => c.charCodeAt(0)));
const moov = box('moov', box('mvhd', new Array(20).fill(0)));
const fragment = (n: number) => bytes(box('moof', box('mfhd', [0, 0, 0, 0, 0, 0, 0, n])), box('mdat', [n, n, n]));

describe('findMp4Box', () => {
  it.each([
    ['the letters of the first box', bytes(ftyp, moov, fragment(1)), 'moof', ftyp.length + moov.length + 4],
    ['the first of two', bytes(fragment(1), fragment(2)), 'moof', 4],
    ['inside another box by plain search', moov, 'mvhd', 12],
    ['missing', bytes(ftyp, moov), 'moof', null],
    ['cut off by the end', bytes(ftyp, [0, 0, 0, 8, 0x6d, 0x6f, 0x6f]), 'moof', null],
    ['not four letters', bytes(ftyp), 'fty', null],
    ['empty', new Uint8Array(0), 'moof', null]
  ])('%s', (_name, input, type, expected) => {
    expect(findMp4Box(input, type)).toBe(expected);
  });
});

describe('takeMp4Header', () => {
  it('splits before the first movie-fragment box, its size field in the body', () => {
    const fragments = bytes(fragment(1), fragment(2));
    const result = takeMp4Header(bytes(ftyp, moov, fragments));
    expect(result.header).toEqual(bytes(ftyp, moov));
    expect(result.body).toEqual(fragments);
  });

  it.each([
    ['no movie fragment', bytes(ftyp, moov)],
    ['a movie fragment at offset 0', fragment(1)],
    ['the letters before offset 4', Uint8Array.from([0x00, 0x6d, 0x6f, 0x6f, 0x66, 0x01])]
  ])('keeps the whole chunk as the header: %s', (_name, chunk) => {
    const result = takeMp4Header(chunk);
    expect(result.header).toEqual(chunk);
    expect(result.body.length).toBe(0);
  });
});
