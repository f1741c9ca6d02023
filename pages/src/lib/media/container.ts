// Choosing how a recording's chunks are stored, and the hash that labels a stream header.

import { isStandaloneWebmChunk } from './webm';

/** How the chunks of one recording are stored. */
export type MetadataStrategy = 'webm' | 'webm-standalone' | 'mp4';

export type MediaContainer = 'webm' | 'mp4';

const FTYP = [0x66, 0x74, 0x79, 0x70];

/**
 * The container of a recording, from the MIME type and the bytes of its first chunk: "webm" when
 * the type names WebM, "mp4" when it names MP4 or bytes 4 to 7 are "ftyp", otherwise null.
 */
export function detectContainer(mimeType: string, firstChunk: Uint8Array): MediaContainer | null {
  const type = (mimeType ?? '').toLowerCase();
  if (type.includes('webm')) return 'webm';
  if (type.includes('mp4')) return 'mp4';
  if (firstChunk.length >= 8 && FTYP.every((letter, i) => firstChunk[4 + i] === letter)) return 'mp4';
  return null;
}

/**
 * The storage strategy of a recording from its first chunk: a WebM chunk that is a complete file
 * (EBML header, then a cluster) makes every chunk be stored unchanged ("webm-standalone"); other
 * WebM is a continuous stream to re-frame ("webm"). Null when the chunk fits no strategy.
 */
export function chooseMetadataStrategy(mimeType: string, firstChunk: Uint8Array): MetadataStrategy | null {
  const container = detectContainer(mimeType, firstChunk);
  if (container === 'webm' && isStandaloneWebmChunk(firstChunk)) return 'webm-standalone';
  return container;
}

const FNV_OFFSET_BASIS = 0x811c9dc5;
const FNV_PRIME = 0x01000193;

/** FNV-1a (32 bits) of the header's bytes as 8 lower-case hexadecimal digits; "811c9dc5" for an empty header. */
export function calculateMetadataHash(header: Uint8Array): string {
  let hash = FNV_OFFSET_BASIS;
  for (let i = 0; i < header.length; i++) hash = Math.imul(hash ^ header[i], FNV_PRIME) >>> 0;
  return hash.toString(16).padStart(8, '0');
}
