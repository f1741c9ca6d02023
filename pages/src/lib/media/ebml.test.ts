import { describe, expect, it } from 'vitest';
import { readEbmlId, readEbmlVint, walkElements } from './ebml';
import { bytes, el, unknownSize } from './test-media';

describe('readEbmlVint', () => {
  it.each([
    ['1 byte', [0x81], 0, { value: 1, length: 1 }],
    ['1 byte all ones', [0xff], 0, { value: 127, length: 1 }],
    ['2 bytes', [0x40, 0x02], 0, { value: 2, length: 2 }],
    ['3 bytes', [0x20, 0x01, 0x00], 0, { value: 256, length: 3 }],
    ['4 bytes at an offset', [0xaa, 0x10, 0x00, 0x01, 0x00], 1, { value: 256, length: 4 }],
    ['8-byte unknown size', unknownSize(8), 0, { value: 2 ** 56 - 1, length: 8 }],
    ['7 bytes', [0x02, 0, 0, 0, 0, 1, 0], 0, { value: 256, length: 7 }],
    ['first byte 0', [0x00, 0x81], 0, null],
    ['empty', [], 0, null],
    ['offset at the end', [0x81], 1, null],
    ['negative offset', [0x81], -1, null],
    ['fractional offset', [0x81, 0x81], 0.5, null],
    ['runs past the end', [0x40], 0, null],
    ['8 bytes cut short', [0x01, 0xff, 0xff], 0, null]
  ])('%s', (_name, input, offset, expected) => {
    expect(readEbmlVint(Uint8Array.from(input), offset)).toEqual(expected);
  });
});

describe('readEbmlId', () => {
  it.each([
    ['1-byte id keeps its marker', [0xe7], 0, { value: 0xe7, length: 1 }],
    ['2-byte id', [0x42, 0x86], 0, { value: 0x4286, length: 2 }],
    ['Cluster', [0x1f, 0x43, 0xb6, 0x75], 0, { value: 0x1f43b675, length: 4 }],
    ['first byte below 10 hex', [0x0f, 0xff, 0xff, 0xff, 0xff], 0, null],
    ['first byte 0', [0x00], 0, null],
    ['cut short', [0x1a, 0x45, 0xdf], 0, null],
    ['offset past the end', [0xe7], 3, null]
  ])('%s', (_name, input, offset, expected) => {
    expect(readEbmlId(Uint8Array.from(input), offset)).toEqual(expected);
  });
});

describe('walkElements', () => {
  const row = bytes(el(0xd7, [1]), el(0x83, [2]), el(0x86, []));
  const ids = (input: Uint8Array, end = input.length) => [...walkElements(input, 0, end)].map((e) => e.id);

  it.each([
    ['a row of elements', row, row.length, [0xd7, 0x83, 0x86]],
    ['stops at an unreadable id', bytes(el(0xd7, [1]), [0x00, 0x81, 0x00]), undefined, [0xd7]],
    ['stops at data past the end', bytes(el(0xd7, [1]), [0x83, 0x85, 1, 2]), undefined, [0xd7]],
    [
      'stops at an unknown size',
      bytes(el(0xd7, [1]), [0x18, 0x53, 0x80, 0x67], unknownSize(), [1, 2]),
      undefined,
      [0xd7]
    ],
    ['keeps within the given end', row, 3, [0xd7]],
    ['empty', new Uint8Array(0), undefined, []]
  ])('%s', (_name, input, end, expected) => {
    expect(ids(input, end)).toEqual(expected);
  });
});
