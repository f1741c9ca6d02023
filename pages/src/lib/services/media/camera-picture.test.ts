import { describe, expect, it } from 'vitest';
import { isCopiedFormat, planesToRgba, type FramePlanes } from './camera-picture';

type Rgb = [number, number, number];

// A 3 × 3 picture (odd on both sides, so the last chroma column and row cover one pixel).
const PICTURE: Rgb[][] = [
  [[255, 0, 0], [0, 255, 0], [0, 0, 255]],
  [[255, 255, 255], [0, 0, 0], [128, 128, 128]],
  [[255, 255, 0], [0, 255, 255], [200, 40, 90]]
];
const W = 3;
const H = 3;
const PAD = 5; // bytes after every row, as an engine's copy may have

/** R'G'B' to Y'CbCr the way an encoder writes it (the inverse of what is tested). */
function yuv([r, g, b]: Rgb, matrix: string, fullRange: boolean): Rgb {
  const [kr, kb] = matrix === 'bt709' ? [0.2126, 0.0722] : [0.299, 0.114];
  const y = kr * r + (1 - kr - kb) * g + kb * b;
  const cb = (b - y) / (2 * (1 - kb));
  const cr = (r - y) / (2 * (1 - kr));
  return fullRange ? [y, cb + 128, cr + 128] : [16 + (y * 219) / 255, 128 + (cb * 224) / 255, 128 + (cr * 224) / 255];
}

/**
 * The picture as a frame of `format`. The chroma of a 2 × 2 block is that of its top-left pixel,
 * so that each block is one colour for the luma-only check below.
 */
function frameOf(format: string, matrix = 'smpte170m', fullRange = false): FramePlanes {
  const bytes: number[] = [];
  const planes: FramePlanes['planes'] = [];
  // Each plane starts a few bytes into the copy.
  const plane = (rows: number[][]) => {
    bytes.push(...new Array(7).fill(0));
    planes.push({ offset: bytes.length, stride: rows[0].length + PAD });
    for (const row of rows) bytes.push(...row.map((v) => Math.min(255, Math.max(0, Math.round(v)))), ...new Array(PAD).fill(0));
  };
  if (format.length === 4 && /^(RGB|BGR)[AX]$/.test(format)) {
    plane(PICTURE.map((row, y) => row.flatMap(([r, g, b], x) => {
      const a = format[3] === 'X' ? 0 : 10 * (y * W + x);
      return format[0] === 'B' ? [b, g, r, a] : [r, g, b, a];
    })));
  } else {
    const luma = PICTURE.map((row) => row.map((p) => yuv(p, matrix, fullRange)[0]));
    const cw = (W + 1) >> 1;
    const ch = (H + 1) >> 1;
    const chroma = (k: 1 | 2) =>
      Array.from({ length: ch }, (_, y) => Array.from({ length: cw }, (_, x) => yuv(PICTURE[2 * y][2 * x], matrix, fullRange)[k]));
    plane(luma);
    if (format === 'NV12') {
      const u = chroma(1);
      const v = chroma(2);
      plane(u.map((row, y) => row.flatMap((c, x) => [c, v[y][x]])));
    } else {
      plane(chroma(1));
      plane(chroma(2));
    }
    if (format === 'I420A') plane(PICTURE.map((row, y) => row.map((_, x) => 10 * (y * W + x))));
  }
  return { format, width: W, height: H, planes, data: Uint8Array.from(bytes), fullRange, matrix };
}

function rgba(frame: FramePlanes): number[][] {
  const out = new Uint8ClampedArray(W * H * 4);
  planesToRgba(frame, out);
  return Array.from({ length: W * H }, (_, i) => Array.from(out.subarray(4 * i, 4 * i + 4)));
}

describe('planesToRgba', () => {
  it.each([
    ['RGBA', true],
    ['BGRA', true],
    ['RGBX', false],
    ['BGRX', false]
  ])('%s frames give the picture exactly, with padded rows', (format, withAlpha) => {
    const expected = PICTURE.flat().map(([r, g, b], i) => [r, g, b, withAlpha ? 10 * i : 255]);
    expect(rgba(frameOf(format))).toEqual(expected);
  });

  it.each([
    ['I420', 'smpte170m', false],
    ['I420', 'bt470bg', true],
    ['I420', 'bt709', false],
    ['I420', 'bt709', true],
    ['NV12', 'smpte170m', false],
    ['NV12', 'bt709', true],
    ['I420A', 'smpte170m', false]
  ])('%s frames (matrix %s, full range %s) give each block its colour within 2 levels', (format, matrix, fullRange) => {
    const out = rgba(frameOf(format, matrix, fullRange));
    // The pixel that gave its block's chroma comes back as it was.
    for (const [x, y] of [[0, 0], [2, 0], [0, 2], [2, 2]]) {
      const got = out[y * W + x];
      const [r, g, b] = PICTURE[y][x];
      for (const [i, want] of [r, g, b].entries()) expect(Math.abs(got[i] - want), `${x},${y} channel ${i}`).toBeLessThanOrEqual(2);
      expect(got[3]).toBe(format === 'I420A' ? 10 * (y * W + x) : 255);
    }
  });

  it('limited-range black and white reach 0 and 255, values beyond them are clamped', () => {
    const frame: FramePlanes = {
      format: 'I420',
      width: 2,
      height: 2,
      planes: [{ offset: 0, stride: 2 }, { offset: 4, stride: 1 }, { offset: 5, stride: 1 }],
      data: Uint8Array.from([16, 235, 0, 255, 128, 128])
    };
    const out = new Uint8ClampedArray(16);
    planesToRgba(frame, out);
    expect(Array.from(out)).toEqual([0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255]);
  });

  it('refuses formats it does not read and a buffer too small', () => {
    expect(() => planesToRgba({ ...frameOf('I420'), format: 'I444' }, new Uint8ClampedArray(W * H * 4))).toThrow(/I444/);
    expect(() => planesToRgba(frameOf('I420'), new Uint8ClampedArray(W * H * 4 - 1))).toThrow(RangeError);
    expect([isCopiedFormat('NV12'), isCopiedFormat(null), isCopiedFormat('I444')]).toEqual([true, false, false]);
  });
});
