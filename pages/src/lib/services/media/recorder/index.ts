export { VideoRecorder } from './video-recorder';
export { VideoRecorderCore, type VideoRecorderDeps, type RecorderPipeline } from './video-recorder-core';
export { RecorderEvent, type RecorderEventRecord } from './recorder-event';
export { getAdaptiveBitrate, readNetworkHints, type BitrateDecision, type NetworkHints } from './bitrate';
export { inferCodecsFromMimeType, type AnalyticsMetadata } from './codecs';
