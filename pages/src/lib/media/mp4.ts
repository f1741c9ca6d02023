// Fragmented MP4 (ISO base media file format) header handling: the header is everything before
// the first movie-fragment box, and every later object is that header followed by a whole chunk.

/**
 * The offset of the first occurrence of the four letters `type` (e.g. "moof") in the bytes, found
 * by a plain byte search, or null. The box itself begins 4 bytes earlier, at its 32-bit size.
 */
export function findMp4Box(bytes: Uint8Array, type: string): number | null {
  if (type.length !== 4) return null;
  const letters = [0, 1, 2, 3].map((i) => type.charCodeAt(i));
  if (letters.some((code) => code > 0xff)) return null;
  const last = bytes.length - 4;
  let offset = bytes.indexOf(letters[0]);
  while (offset >= 0 && offset <= last) {
    if (bytes[offset + 1] === letters[1] && bytes[offset + 2] === letters[2] && bytes[offset + 3] === letters[3]) {
      return offset;
    }
    offset = bytes.indexOf(letters[0], offset + 1);
  }
  return null;
}

/** The first chunk of an MP4 stream split before its first movie-fragment box. */
export interface Mp4FirstChunk {
  /** Every byte before the first "moof" box (a copy); the whole chunk when there is none to split at. */
  header: Uint8Array;
  /** The chunk from that box on, its size field included (a view of the chunk); empty when not split. */
  body: Uint8Array;
}

/**
 * Splits the first chunk of an MP4 stream. When the first "moof" box begins after offset 0, the
 * header is every byte before it and the body the rest; otherwise (no "moof", or a box at offset 0
 * or before it) the whole chunk is the header and the body is empty.
 */
export function takeMp4Header(firstChunk: Uint8Array): Mp4FirstChunk {
  const letters = findMp4Box(firstChunk, 'moof');
  const boxAt = letters === null ? -1 : letters - 4;
  if (boxAt <= 0) return { header: firstChunk.slice(), body: firstChunk.subarray(firstChunk.length) };
  return { header: firstChunk.slice(0, boxAt), body: firstChunk.subarray(boxAt) };
}
