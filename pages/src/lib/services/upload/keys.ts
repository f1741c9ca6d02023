// Object keys and indexes of the recording chunks and screen pictures.

/** The pages' time base: 2025-01-01 06:00:00 UTC, in Unix seconds. */
export const TIME_BASE_EPOCH_S = 1735711200;

export const ChunkPathType = {
  webcam: 'webcam',
  desktop: 'desktop'
} as const;
export type ChunkPathType = (typeof ChunkPathType)[keyof typeof ChunkPathType];

/** The first index of a recording: whole Unix seconds since the time base. */
export function indexBase(nowMs: number): number {
  return Math.floor(nowMs / 1000) - TIME_BASE_EPOCH_S;
}

/** "png" for pictures, "webm" for every other object (MP4 chunks too). */
export function chunkExtension(mimeType: string): 'png' | 'webm' {
  return (mimeType ?? '').includes('image') ? 'png' : 'webm';
}

/** The object's file name: its index in decimal, a dot, the extension. */
export function chunkFileName(index: number, mimeType: string): string {
  return `${index}.${chunkExtension(mimeType)}`;
}

export interface ChunkKeyParts {
  orgId: string;
  appId: string;
  identityId: string;
  uuid: string;
  pathType: ChunkPathType;
  fileName: string;
}

export function chunkObjectKey(p: ChunkKeyParts): string {
  return `${p.orgId}/${p.appId}/${p.identityId}/sessions/${p.uuid}/${p.pathType}/chunks/${p.fileName}`;
}
