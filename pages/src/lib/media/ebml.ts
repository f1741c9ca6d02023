// Reading Matroska/WebM EBML elements out of raw bytes. Every number is big-endian.
// Nothing here throws on malformed input: what cannot be read comes back as null,
// and every walk moves forward by at least two bytes per element, so it always ends.

/** A variable-length number as it stands in the stream: its value and how many bytes it took. */
export interface EbmlVint {
  value: number;
  length: number;
}

/** One element found by a walk: its id, where its data begins and where it ends (exclusive). */
export interface EbmlElement {
  id: number;
  offset: number;
  dataStart: number;
  dataEnd: number;
}

// The length of a variable-length number is the position of the first set bit of its first
// byte, counting the top bit as 1; a first byte of 0 has no length.
function vintLength(first: number): number {
  for (let length = 1; length <= 8; length++) {
    if (first & (0x100 >> length)) return length;
  }
  return 0;
}

function isOffset(bytes: Uint8Array, offset: number): boolean {
  return Number.isInteger(offset) && offset >= 0 && offset < bytes.length;
}

/** Reads a size (or any variable-length number) ending no later than `end`. */
export function readVintWithin(bytes: Uint8Array, offset: number, end: number): EbmlVint | null {
  if (!isOffset(bytes, offset) || offset >= end) return null;
  const length = vintLength(bytes[offset]);
  if (length === 0 || offset + length > end) return null;
  // The marker bit and the bits above it are cleared. Values above 2^53 (only 8-byte numbers
  // such as the all-ones "unknown size") lose their lowest bits, which is harmless: such a
  // number only ever gets compared with lengths of byte arrays.
  let value = bytes[offset] & (0xff >> length);
  for (let i = 1; i < length; i++) value = value * 256 + bytes[offset + i];
  return { value, length };
}

/** Reads an element id ending no later than `end`; the id keeps its marker bit. */
export function readIdWithin(bytes: Uint8Array, offset: number, end: number): EbmlVint | null {
  if (!isOffset(bytes, offset) || offset >= end) return null;
  const length = vintLength(bytes[offset]);
  if (length === 0 || length > 4 || offset + length > end) return null;
  let value = 0;
  for (let i = 0; i < length; i++) value = value * 256 + bytes[offset + i];
  return { value, length };
}

/**
 * Reads an EBML size at `offset`. Null when `offset` is at or past the end, the first byte is 0,
 * or the number runs past the end. The all-ones "unknown size" reads as the large number it spells.
 */
export function readEbmlVint(bytes: Uint8Array, offset: number): EbmlVint | null {
  return readVintWithin(bytes, offset, bytes.length);
}

/** Reads an EBML element id at `offset` (1 to 4 bytes, marker bit kept, e.g. 0x1f43b675 for Cluster). */
export function readEbmlId(bytes: Uint8Array, offset: number): EbmlVint | null {
  return readIdWithin(bytes, offset, bytes.length);
}

/** Reads the element header (id and size) at `offset` whose data must end no later than `end`. */
export function readElementWithin(bytes: Uint8Array, offset: number, end: number): EbmlElement | null {
  const id = readIdWithin(bytes, offset, end);
  if (!id) return null;
  const size = readVintWithin(bytes, offset + id.length, end);
  if (!size) return null;
  const dataStart = offset + id.length + size.length;
  if (size.value > end - dataStart) return null;
  return { id: id.value, offset, dataStart, dataEnd: dataStart + size.value };
}

/**
 * The elements that follow one another from `start`, within `end`. The walk stops at an unreadable
 * id or size, or at an element whose data would end past `end` (an unknown size included).
 */
export function* walkElements(bytes: Uint8Array, start: number, end: number): Generator<EbmlElement> {
  let offset = start;
  const limit = Math.min(end, bytes.length);
  while (offset < limit) {
    const element = readElementWithin(bytes, offset, limit);
    if (!element) return;
    yield element;
    offset = element.dataEnd;
  }
}

/** An unsigned-integer element's value: its data as a big-endian number (0 for empty data). */
export function readUnsigned(bytes: Uint8Array, start: number, end: number): number {
  let value = 0;
  for (let i = start; i < end; i++) value = value * 256 + bytes[i];
  return value;
}

/** The same value, exact at any width. */
export function readUnsignedBig(bytes: Uint8Array, start: number, end: number): bigint {
  let value = BigInt(0);
  for (let i = start; i < end; i++) value = (value << BigInt(8)) | BigInt(bytes[i]);
  return value;
}

/** Writes `value` big-endian into bytes [start, end); the caller makes sure it fits. */
export function writeUnsignedBig(bytes: Uint8Array, start: number, end: number, value: bigint): void {
  let rest = value;
  for (let i = end - 1; i >= start; i--) {
    bytes[i] = Number(rest & BigInt(0xff));
    rest >>= BigInt(8);
  }
}

const utf8 = new TextDecoder('utf-8');

/** A text element's value: its data decoded as UTF-8. */
export function readText(bytes: Uint8Array, start: number, end: number): string {
  return utf8.decode(bytes.subarray(start, end));
}

/** The largest size a variable-length number of `width` bytes can state (all ones means "unknown"). */
function largestSize(width: number): number {
  return 2 ** (7 * width) - 2;
}

/**
 * Writes the size `value` as a variable-length number of exactly `width` bytes at `offset`; a
 * value too large for that width is written as the "unknown size" (all ones).
 */
export function writeEbmlSize(bytes: Uint8Array, offset: number, width: number, value: number): void {
  const known = value <= largestSize(width);
  writeUnsignedBig(bytes, offset, offset + width, known ? BigInt(value) : (BigInt(1) << BigInt(7 * width)) - BigInt(1));
  bytes[offset] |= 0x80 >> (width - 1);
}

const VOID_ID = 0xec;

/** Turns the bytes [start, end) (at least 2) into one Void element, which readers skip. */
export function writeEbmlVoid(bytes: Uint8Array, start: number, end: number): void {
  const length = end - start;
  let width = 1;
  while (length - 1 - width > largestSize(width)) width++;
  bytes.fill(0, start, end);
  bytes[start] = VOID_ID;
  writeEbmlSize(bytes, start + 1, width, length - 1 - width);
}
