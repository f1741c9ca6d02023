// Tiny writers of WebM (EBML) and MP4 bytes, and a seeded random source, for the unit tests of
// this folder. Fixtures are built in the tests; no media files are kept.

export type Bytes = Uint8Array | number[];

export function bytes(...parts: Bytes[]): Uint8Array {
  const arrays = parts.map((part) => (part instanceof Uint8Array ? part : Uint8Array.from(part)));
  const out = new Uint8Array(arrays.reduce((sum, part) => sum + part.length, 0));
  let offset = 0;
  for (const part of arrays) {
    out.set(part, offset);
    offset += part.length;
  }
  return out;
}

/** An EBML size of `value`, at `width` bytes (the smallest that fits when not given). */
export function vint(value: number, width?: number): number[] {
  let length = width ?? 1;
  while (width === undefined && value >= 2 ** (7 * length) - 1) length++;
  const out: number[] = [];
  let rest = value;
  for (let i = length - 1; i >= 0; i--) {
    out[i] = rest % 256;
    rest = Math.floor(rest / 256);
  }
  out[0] |= 0x100 >> length;
  return out;
}

/** The all-ones "unknown size" at `width` bytes. */
export function unknownSize(width = 8): number[] {
  return [0xff >> (width - 1), ...new Array<number>(width - 1).fill(0xff)];
}

export function idBytes(id: number): number[] {
  const out: number[] = [];
  for (let rest = id; rest > 0; rest = Math.floor(rest / 256)) out.unshift(rest % 256);
  return out;
}

/** An element: id, size (the data's length unless given), data. */
export function el(id: number, data: Bytes = [], size?: number[]): Uint8Array {
  const body = bytes(data);
  return bytes(idBytes(id), size ?? vint(body.length), body);
}

/** An unsigned integer of `width` bytes, big-endian. */
export function be(value: number | bigint, width: number): number[] {
  const out: number[] = [];
  let rest = BigInt(value);
  for (let i = 0; i < width; i++) {
    out.unshift(Number(rest & BigInt(0xff)));
    rest >>= BigInt(8);
  }
  return out;
}

export const ID = {
  ebml: 0x1a45dfa3,
  docType: 0x4282,
  segment: 0x18538067,
  info: 0x1549a966,
  tracks: 0x1654ae6b,
  trackEntry: 0xae,
  trackNumber: 0xd7,
  trackType: 0x83,
  codecId: 0x86,
  cluster: 0x1f43b675,
  timecode: 0xe7,
  simpleBlock: 0xa3,
  blockGroup: 0xa0,
  block: 0xa1,
  referenceBlock: 0xfb
};

export function ebmlHeader(): Uint8Array {
  return el(ID.ebml, el(ID.docType, Array.from('webm', (c) => c.charCodeAt(0))));
}

/** A Segment of unknown size, as a live muxer writes it: only its id and size. */
export function segmentStart(): Uint8Array {
  return bytes(idBytes(ID.segment), unknownSize());
}

export function trackEntry(entry: { number?: number; type?: number; codec?: string }): Uint8Array {
  return el(
    ID.trackEntry,
    bytes(
      entry.number === undefined ? [] : el(ID.trackNumber, [entry.number]),
      entry.type === undefined ? [] : el(ID.trackType, [entry.type]),
      entry.codec === undefined ? [] : el(ID.codecId, Array.from(entry.codec, (c) => c.charCodeAt(0)))
    )
  );
}

export function tracks(...entries: Uint8Array[]): Uint8Array {
  return el(ID.tracks, bytes(...entries));
}

/** Block data: track number, 16-bit relative timecode, flags, payload. */
function blockData(track: number, flags: number, payload: Bytes): Uint8Array {
  return bytes(vint(track), [0x00, 0x00, flags], payload);
}

export function simpleBlock(track: number, keyframe: boolean, payload: Bytes = [0x10, 0x20]): Uint8Array {
  return el(ID.simpleBlock, blockData(track, keyframe ? 0x80 : 0x00, payload));
}

export function blockGroup(track: number, withReference: boolean, payload: Bytes = [0x10, 0x20]): Uint8Array {
  return el(
    ID.blockGroup,
    bytes(el(ID.block, blockData(track, 0, payload)), withReference ? el(ID.referenceBlock, [0xfe]) : [])
  );
}

/** A cluster of unknown size (as live muxers write it) opening with its Timecode. */
export function cluster(timecode: number | bigint, children: Bytes[] = [], timecodeWidth = 2): Uint8Array {
  return bytes(idBytes(ID.cluster), unknownSize(), el(ID.timecode, be(timecode, timecodeWidth)), ...children);
}

/** The offset of a cluster's Timecode data, as `cluster` writes it. */
export const CLUSTER_TIMECODE_DATA_OFFSET = 4 + 8 + 2;

/** The header of a continuous stream whose first chunk does not begin with the EBML header. */
export function streamHeader(videoTrack = 1, audioTrack = 2): Uint8Array {
  return bytes(
    el(ID.info, [0x2a, 0xd7, 0xb1, 0x83, 0x0f, 0x42, 0x40]),
    tracks(
      trackEntry({ number: audioTrack, type: 2, codec: 'A_OPUS' }),
      trackEntry({ number: videoTrack, type: 1, codec: 'V_VP8' })
    )
  );
}

/** A complete WebM file: EBML header, a Segment of unknown size holding the tracks, then clusters. */
export function webmFile(...clusters: Uint8Array[]): Uint8Array {
  return bytes(ebmlHeader(), segmentStart(), streamHeader(), ...clusters);
}

/** An MP4 box: 32-bit size, four letters, payload. */
export function box(type: string, payload: Bytes = []): Uint8Array {
  const body = bytes(payload);
  return bytes(be(8 + body.length, 4), Array.from(type, (c) => c.charCodeAt(0)), body);
}

/** A small deterministic random source (mulberry32), so that failures can be replayed by seed. */
export function random(seed: number) {
  let state = seed >>> 0;
  const next = () => {
    state = (state + 0x6d2b79f5) >>> 0;
    let t = state;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  const int = (below: number) => Math.floor(next() * below);
  return { next, int, pick: <T>(items: readonly T[]) => items[int(items.length)] };
}
