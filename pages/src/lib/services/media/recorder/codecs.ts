// Codec names from a MIME type, and the recorder's analytics metadata.

const VIDEO_EXACT = ['vp8', 'vp9', 'av1', 'h264', 'theora'];
const VIDEO_PREFIX = ['avc1', 'hev1', 'hvc1'];
const AUDIO_EXACT = ['opus', 'aac', 'vorbis'];

export function inferCodecsFromMimeType(mimeType: string | null | undefined): {
  videoCodec: string | null;
  audioCodec: string | null;
} {
  if (!mimeType) return { videoCodec: null, audioCodec: null };
  const type = mimeType.toLowerCase();
  const match = /codecs\s*=\s*"?([^";]*)/.exec(type);
  const entries = match
    ? match[1]
        .split(',')
        .map((e) => e.trim())
        .filter((e) => e.length > 0)
    : [];
  const video =
    entries.find((e) => VIDEO_EXACT.includes(e) || VIDEO_PREFIX.some((p) => e.startsWith(p))) ??
    (type.includes('webm') ? 'vp8' : type.includes('mp4') ? 'h264' : null);
  const audio =
    entries.find((e) => AUDIO_EXACT.includes(e) || e.startsWith('mp4a')) ??
    (type.includes('webm') && type.includes('opus')
      ? 'opus'
      : type.includes('mp4') && type.includes('aac')
        ? 'aac'
        : null);
  return { videoCodec: video, audioCodec: audio };
}

export interface AnalyticsMetadata {
  videoCodec: string | null;
  audioCodec: string | null;
  videoWidth: number | null;
  videoHeight: number | null;
  videoResolution: string | null;
  videoFps: number | null;
  audioEnabled: boolean;
  mimeType: string | null;
}

export function emptyAnalyticsMetadata(): AnalyticsMetadata {
  return {
    videoCodec: null,
    audioCodec: null,
    videoWidth: null,
    videoHeight: null,
    videoResolution: null,
    videoFps: null,
    audioEnabled: false,
    mimeType: null
  };
}

function codec(value: string | null | undefined): string | null {
  const trimmed = (value ?? '').trim().toLowerCase();
  return trimmed === '' ? null : trimmed;
}

/** Applies an update: the resolution follows width and height, codecs are trimmed and lower-cased. */
export function updateAnalyticsMetadata(
  current: AnalyticsMetadata,
  update: Partial<AnalyticsMetadata>
): AnalyticsMetadata {
  const next = { ...current, ...update };
  next.videoCodec = codec(next.videoCodec);
  next.audioCodec = codec(next.audioCodec);
  next.videoResolution = next.videoWidth && next.videoHeight ? `${next.videoWidth}x${next.videoHeight}` : null;
  return next;
}
