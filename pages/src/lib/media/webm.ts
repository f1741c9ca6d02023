// WebM stream re-framing: finding cluster starts, the header and its video track, the key-frame
// test, cutting a buffered stream into whole clusters and rebasing cluster timecodes; and making
// a file cut short (a muxer that did not finish) whole again.
//
// A cluster ends where the next valid cluster start begins; the Cluster's own size is never
// trusted, since live muxers write it as "unknown". Malformed bytes never throw: they give
// "no cluster here", "no track", a failed key-frame test or a missing timecode.

import {
  readEbmlId,
  readEbmlVint,
  readElementWithin,
  readIdWithin,
  readText,
  readUnsigned,
  readUnsignedBig,
  readVintWithin,
  walkElements,
  writeEbmlSize,
  writeEbmlVoid,
  writeUnsignedBig
} from './ebml';

/** EBML ids as they stand in the stream, marker bits included. */
export const WebmId = {
  ebmlHeader: 0x1a45dfa3,
  segment: 0x18538067,
  seekHead: 0x114d9b74,
  info: 0x1549a966,
  duration: 0x4489,
  cues: 0x1c53bb6b,
  cluster: 0x1f43b675,
  tracks: 0x1654ae6b,
  trackEntry: 0xae,
  trackNumber: 0xd7,
  trackType: 0x83,
  codecId: 0x86,
  timecode: 0xe7,
  simpleBlock: 0xa3,
  blockGroup: 0xa0,
  block: 0xa1,
  blockDuration: 0x9b,
  referenceBlock: 0xfb
} as const;

const TRACK_TYPE_VIDEO = 1;
const KEYFRAME_FLAG = 0x80;
/** An unsigned integer is at most 8 bytes wide. */
const MAX_TIMECODE_WIDTH = 8;

export type WebmClusterStart = 'valid' | 'incomplete' | 'invalid';

function startsWithId(bytes: Uint8Array, offset: number, id: number): boolean {
  return (
    offset >= 0 &&
    offset + 4 <= bytes.length &&
    bytes[offset] === id >>> 24 &&
    bytes[offset + 1] === ((id >>> 16) & 0xff) &&
    bytes[offset + 2] === ((id >>> 8) & 0xff) &&
    bytes[offset + 3] === (id & 0xff)
  );
}

/**
 * Classifies the bytes at `offset` as a cluster start: the Cluster id, a size, then a Timecode
 * element whose data is all there. "incomplete" means that more bytes of the stream could still
 * make it valid; bytes that can never become a valid start (a size beginning with a 0 byte, a first
 * child other than Timecode, a Timecode wider than 8 bytes) are "invalid", so that a stray Cluster
 * id inside block data never holds the stream back.
 */
export function classifyWebmClusterStart(bytes: Uint8Array, offset: number): WebmClusterStart {
  if (!Number.isInteger(offset) || !startsWithId(bytes, offset, WebmId.cluster)) return 'invalid';
  const sizeAt = offset + 4;
  if (sizeAt >= bytes.length) return 'incomplete';
  if (bytes[sizeAt] === 0) return 'invalid';
  const size = readEbmlVint(bytes, sizeAt);
  if (!size) return 'incomplete';
  const childAt = sizeAt + size.length;
  if (childAt >= bytes.length) return 'incomplete';
  if (bytes[childAt] !== WebmId.timecode) return 'invalid';
  const timecodeSizeAt = childAt + 1;
  if (timecodeSizeAt >= bytes.length) return 'incomplete';
  if (bytes[timecodeSizeAt] === 0) return 'invalid';
  const timecodeSize = readEbmlVint(bytes, timecodeSizeAt);
  if (!timecodeSize) return 'incomplete';
  if (timecodeSize.value > MAX_TIMECODE_WIDTH) return 'invalid';
  if (timecodeSizeAt + timecodeSize.length + timecodeSize.value > bytes.length) return 'incomplete';
  return 'valid';
}

/**
 * The offset of the first valid cluster start at or after `start` (negative starts count as 0), or
 * null. An incomplete start ends the search without an answer: its bytes are still to come.
 */
export function findNextWebmClusterStart(bytes: Uint8Array, start: number): number | null {
  if (Number.isNaN(start)) return null;
  const last = bytes.length - 4;
  let offset = Math.max(0, Math.ceil(start));
  while (offset <= last) {
    offset = bytes.indexOf(0x1f, offset);
    if (offset < 0 || offset > last) return null;
    if (startsWithId(bytes, offset, WebmId.cluster)) {
      const kind = classifyWebmClusterStart(bytes, offset);
      if (kind === 'valid') return offset;
      if (kind === 'incomplete') return null;
    }
    offset++;
  }
  return null;
}

/** Whether the bytes are a complete WebM file: the EBML header first, and a valid cluster start after it. */
export function isStandaloneWebmChunk(bytes: Uint8Array): boolean {
  if (!startsWithId(bytes, 0, WebmId.ebmlHeader)) return false;
  const clusterAt = findNextWebmClusterStart(bytes, 0);
  return clusterAt !== null && clusterAt > 0;
}

/**
 * The part of a WebM file cut short (a muxer whose encoder failed) that plays on its own: the bytes
 * up to the end of its last complete cluster, or null when it holds no complete cluster. A cluster
 * is complete when another valid cluster start follows it, or when its declared size ends within
 * the bytes.
 */
export function completeWebmPrefix(bytes: Uint8Array): Uint8Array | null {
  if (!startsWithId(bytes, 0, WebmId.ebmlHeader)) return null;
  let at = findNextWebmClusterStart(bytes, 0);
  let end: number | null = null;
  while (at !== null) {
    const next = findNextWebmClusterStart(bytes, at + 4);
    if (next === null) {
      const size = readEbmlVint(bytes, at + 4);
      const unknown = size !== null && size.value === 2 ** (7 * size.length) - 1;
      if (size && !unknown && at + 4 + size.length + size.value <= bytes.length) end = at + 4 + size.length + size.value;
      break;
    }
    end = next;
    at = next;
  }
  return end === null ? null : bytes.slice(0, end);
}

/**
 * A WebM file that its muxer did not finish (its encoder failed, before or after the muxer
 * finalized it) made into a whole file that plays and seeks by itself, or null when it holds no
 * complete cluster or no readable Segment behind the EBML header. The file is cut after its last
 * complete cluster, and its header is made to tell the truth about what is left: the Segment's
 * size becomes the size it now has; the SeekHead, and Cues before the clusters, whose positions
 * may lie past the cut or were never filled in, become Void elements of the same length; and the
 * Duration, where the header has one, becomes the end of the last block kept. The input is left
 * unchanged.
 */
export function salvageWebmChunk(bytes: Uint8Array): Uint8Array | null {
  const file = completeWebmPrefix(bytes);
  if (!file) return null;
  const ebml = readElementWithin(file, 0, file.length);
  const segmentId = ebml && readIdWithin(file, ebml.dataEnd, file.length);
  if (!ebml || !segmentId || segmentId.value !== WebmId.segment) return null;
  const sizeAt = ebml.dataEnd + segmentId.length;
  const size = readEbmlVint(file, sizeAt);
  if (!size) return null;
  const dataStart = sizeAt + size.length;
  // The header runs up to the first cluster (the file holds at least one).
  const clustersAt = findNextWebmClusterStart(file, dataStart) ?? file.length;
  writeEbmlSize(file, sizeAt, size.length, file.length - dataStart);
  for (const element of walkElements(file, dataStart, clustersAt)) {
    if (element.id === WebmId.seekHead || element.id === WebmId.cues) {
      writeEbmlVoid(file, element.offset, element.dataEnd);
    } else if (element.id === WebmId.info) {
      for (const field of walkElements(file, element.dataStart, element.dataEnd)) {
        if (field.id === WebmId.duration) writeDuration(file, field.dataStart, field.dataEnd, lastBlockEnd(file, clustersAt));
      }
    }
  }
  return file;
}

/** Writes a Duration's float, at the width it has; an unknown end or an odd width leaves it. */
function writeDuration(file: Uint8Array, start: number, end: number, value: number | null): void {
  if (value === null) return;
  const view = new DataView(file.buffer, file.byteOffset + start, end - start);
  if (end - start === 8) view.setFloat64(0, value);
  else if (end - start === 4) view.setFloat32(0, value);
}

/** A block's signed 16-bit timecode, relative to its cluster's, or null when it cannot be read. */
function blockRelativeTimecode(bytes: Uint8Array, dataStart: number, dataEnd: number): number | null {
  const block = blockTrackNumber(bytes, dataStart, dataEnd);
  if (!block || block.after + 2 > dataEnd) return null;
  const value = (bytes[block.after] << 8) | bytes[block.after + 1];
  return value >= 0x8000 ? value - 0x10000 : value;
}

/**
 * Where the last block of the clusters from `start` on ends, in the file's timestamp units (the
 * block's start plus its BlockDuration, where it has one), or null when no block can be read.
 */
function lastBlockEnd(file: Uint8Array, start: number): number | null {
  let end: number | null = null;
  for (let at: number | null = start; at !== null; ) {
    const next = findNextWebmClusterStart(file, at + 4);
    const size = readEbmlVint(file, at + 4);
    let timecode = 0;
    for (const child of size ? walkElements(file, at + 4 + size.length, next ?? file.length) : []) {
      let blockEnd: number | null = null;
      if (child.id === WebmId.timecode) timecode = readUnsigned(file, child.dataStart, child.dataEnd);
      else if (child.id === WebmId.simpleBlock) blockEnd = blockRelativeTimecode(file, child.dataStart, child.dataEnd);
      else if (child.id === WebmId.blockGroup) {
        let relative: number | null = null;
        let duration = 0;
        for (const part of walkElements(file, child.dataStart, child.dataEnd)) {
          if (part.id === WebmId.block) relative = blockRelativeTimecode(file, part.dataStart, part.dataEnd);
          else if (part.id === WebmId.blockDuration) duration = readUnsigned(file, part.dataStart, part.dataEnd);
        }
        blockEnd = relative === null ? null : relative + duration;
      }
      if (blockEnd !== null) end = Math.max(end ?? 0, timecode + blockEnd);
    }
    at = next;
  }
  return end;
}

/**
 * The number of the first video track (TrackType 1 or a CodecID beginning "V_") of a Tracks
 * element that stands in the row of top-level elements of the header, or null. The walk enters no
 * other element, so a header that begins with the EBML header stops at its Segment.
 */
export function detectWebmVideoTrackNumber(header: Uint8Array): number | null {
  for (const tracks of walkElements(header, 0, header.length)) {
    if (tracks.id !== WebmId.tracks) continue;
    for (const entry of walkElements(header, tracks.dataStart, tracks.dataEnd)) {
      if (entry.id !== WebmId.trackEntry) continue;
      let trackNumber: number | null = null;
      let trackType: number | null = null;
      let codecId = '';
      for (const field of walkElements(header, entry.dataStart, entry.dataEnd)) {
        if (field.dataEnd === field.dataStart) continue;
        if (field.id === WebmId.trackNumber) trackNumber = readUnsigned(header, field.dataStart, field.dataEnd);
        else if (field.id === WebmId.trackType) trackType = readUnsigned(header, field.dataStart, field.dataEnd);
        else if (field.id === WebmId.codecId) codecId = readText(header, field.dataStart, field.dataEnd);
      }
      if (trackNumber !== null && (trackType === TRACK_TYPE_VIDEO || codecId.startsWith('V_'))) return trackNumber;
    }
  }
  return null;
}

/** The track number at the start of a block's data, or null when it cannot be read within the block. */
function blockTrackNumber(
  bytes: Uint8Array,
  dataStart: number,
  dataEnd: number
): { track: number; after: number } | null {
  const track = readVintWithin(bytes, dataStart, dataEnd);
  return track ? { track: track.value, after: dataStart + track.length } : null;
}

/**
 * Whether one cluster (its bytes from its start up to the next cluster start) opens on a video key
 * frame: the first block of the video track decides. A SimpleBlock is a key frame when its key-frame
 * flag is set; a BlockGroup's video Block when the group holds no ReferenceBlock. Passes when no
 * video track is known; fails when the bytes are no cluster or hold no video block.
 */
export function clusterStartsWithVideoKeyframe(cluster: Uint8Array, videoTrackNumber: number | null): boolean {
  if (videoTrackNumber === null) return true;
  const id = readEbmlId(cluster, 0);
  if (!id || id.value !== WebmId.cluster) return false;
  const size = readEbmlVint(cluster, id.length);
  if (!size) return false;
  for (const child of walkElements(cluster, id.length + size.length, cluster.length)) {
    if (child.id === WebmId.simpleBlock) {
      const block = blockTrackNumber(cluster, child.dataStart, child.dataEnd);
      if (!block || block.track !== videoTrackNumber) continue;
      // Behind the track number: a 16-bit relative timecode, then the flags. A video block too
      // short to hold its flags cannot be shown to open on a key frame.
      const flagsAt = block.after + 2;
      return flagsAt < child.dataEnd && (cluster[flagsAt] & KEYFRAME_FLAG) !== 0;
    }
    if (child.id === WebmId.blockGroup) {
      let holdsVideoBlock = false;
      let hasReference = false;
      for (const part of walkElements(cluster, child.dataStart, child.dataEnd)) {
        if (part.id === WebmId.block) {
          const block = blockTrackNumber(cluster, part.dataStart, part.dataEnd);
          if (block && block.track === videoTrackNumber) holdsVideoBlock = true;
        } else if (part.id === WebmId.referenceBlock) {
          hasReference = true;
        }
      }
      if (holdsVideoBlock) return !hasReference;
    }
  }
  return false;
}

/** The first WebM chunk of a stream split at its first cluster. */
export interface WebmFirstChunk {
  /** Every byte before the first cluster (a copy; empty when the chunk opens on a cluster). */
  header: Uint8Array;
  /** The chunk from its first cluster on (a view of the chunk): what goes into the cluster buffer. */
  clusters: Uint8Array;
  /** The video track found in the header, or null. */
  videoTrackNumber: number | null;
}

/**
 * Splits the first chunk of a continuous WebM stream into its header and its clusters. Null when
 * the chunk holds no valid cluster start (the stream's header cannot be known).
 */
export function takeWebmHeader(firstChunk: Uint8Array): WebmFirstChunk | null {
  const clusterAt = findNextWebmClusterStart(firstChunk, 0);
  if (clusterAt === null) return null;
  const header = firstChunk.slice(0, clusterAt);
  return { header, clusters: firstChunk.subarray(clusterAt), videoTrackNumber: detectWebmVideoTrackNumber(header) };
}

/** What rebasing a body of whole clusters gave. */
export interface WebmRebaseResult {
  /** A rebased copy of the body. */
  bytes: Uint8Array;
  /** The first cluster timecode read in the body, or null when none was read. */
  baseTimecode: number | null;
  /** Clusters whose timecode was rewritten. */
  normalizedClusters: number;
  /** Offset in the body of the cluster whose Timecode could not be read (rebasing stopped there), or null. */
  missingTimecodeOffset: number | null;
}

function rebaseInPlace(bytes: Uint8Array): Omit<WebmRebaseResult, 'bytes'> {
  let base: bigint | null = null;
  let normalizedClusters = 0;
  let start = findNextWebmClusterStart(bytes, 0);
  while (start !== null) {
    const next = findNextWebmClusterStart(bytes, start + 1);
    const end = next ?? bytes.length;
    // A valid start always has a readable size behind its id.
    const size = readEbmlVint(bytes, start + 4);
    let timecode = null;
    if (size) {
      for (const child of walkElements(bytes, start + 4 + size.length, end)) {
        if (child.id === WebmId.timecode) {
          timecode = child;
          break;
        }
      }
    }
    if (!timecode) {
      return { baseTimecode: base === null ? null : Number(base), normalizedClusters, missingTimecodeOffset: start };
    }
    const value = readUnsignedBig(bytes, timecode.dataStart, timecode.dataEnd);
    if (base === null) base = value;
    // The width stays, so the element's size does not change; a smaller value always fits.
    writeUnsignedBig(bytes, timecode.dataStart, timecode.dataEnd, value > base ? value - base : BigInt(0));
    normalizedClusters++;
    start = next;
  }
  return { baseTimecode: base === null ? null : Number(base), normalizedClusters, missingTimecodeOffset: null };
}

/**
 * Rewrites the cluster timecodes of a body of whole clusters so that its first cluster starts at 0:
 * each becomes max(0, value - base), base being the first one, at the width it had. Block timecodes
 * are relative to their cluster and stay. The input is left unchanged.
 */
export function rebaseWebmClusterTimecodes(body: Uint8Array): WebmRebaseResult {
  const bytes = body.slice();
  return { bytes, ...rebaseInPlace(bytes) };
}

/** What one drain of the cluster buffer gave. */
export interface WebmDrainResult {
  /** The object body to store behind the header: whole clusters, rebased. Possibly empty. */
  body: Uint8Array;
  /** The cluster buffer that remains: the last cluster, still open. */
  clusterBuffer: Uint8Array;
  /** Leading clusters dropped because they did not open on a video key frame. */
  droppedClusters: number;
  /** The rebasing of a non-empty body; null when the body is empty. */
  rebase: Omit<WebmRebaseResult, 'bytes'> | null;
}

export interface WebmDrainOptions {
  /**
   * The recording has ended: the last cluster runs to the buffer's end and is taken too,
   * leaving the buffer empty.
   */
  takeLastCluster?: boolean;
}

function concat(parts: Uint8Array[]): Uint8Array {
  let length = 0;
  for (const part of parts) length += part.length;
  const out = new Uint8Array(length);
  let offset = 0;
  for (const part of parts) {
    out.set(part, offset);
    offset += part.length;
  }
  return out;
}

/**
 * Cuts the whole clusters off the front of the cluster buffer. With a known video track, leading
 * clusters that do not open on a video key frame are dropped until one does, so that every stored
 * object can be decoded from its start. The last cluster (no valid start behind it) stays in the
 * buffer unless `takeLastCluster` is set.
 */
export function drainStandaloneWebmChunkBodyFromClusterBuffer(
  clusterBuffer: Uint8Array,
  videoTrackNumber: number | null,
  options: WebmDrainOptions = {}
): WebmDrainResult {
  const kept: Uint8Array[] = [];
  let filtering = videoTrackNumber !== null;
  let droppedClusters = 0;
  let rest = clusterBuffer;
  const take = (cluster: Uint8Array) => {
    if (filtering && !clusterStartsWithVideoKeyframe(cluster, videoTrackNumber)) {
      droppedClusters++;
      return;
    }
    filtering = false;
    kept.push(cluster);
  };
  // Each cut removes at least one byte, so this ends.
  for (let next = findNextWebmClusterStart(rest, 1); next !== null; next = findNextWebmClusterStart(rest, 1)) {
    take(rest.subarray(0, next));
    rest = rest.subarray(next);
  }
  if (options.takeLastCluster && rest.length > 0) {
    take(rest);
    rest = rest.subarray(rest.length);
  }
  const body = concat(kept);
  const rebase = body.length > 0 ? rebaseInPlace(body) : null;
  return { body, clusterBuffer: rest.slice(), droppedClusters, rebase };
}
