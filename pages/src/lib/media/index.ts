// Container rules for the recording-chunk uploader: pure functions over byte arrays.

export { readEbmlId, readEbmlVint, type EbmlVint } from './ebml';
export {
  WebmId,
  classifyWebmClusterStart,
  clusterStartsWithVideoKeyframe,
  completeWebmPrefix,
  detectWebmVideoTrackNumber,
  drainStandaloneWebmChunkBodyFromClusterBuffer,
  findNextWebmClusterStart,
  isStandaloneWebmChunk,
  rebaseWebmClusterTimecodes,
  takeWebmHeader,
  type WebmClusterStart,
  type WebmDrainOptions,
  type WebmDrainResult,
  type WebmFirstChunk,
  type WebmRebaseResult
} from './webm';
export { findMp4Box, takeMp4Header, type Mp4FirstChunk } from './mp4';
export {
  calculateMetadataHash,
  chooseMetadataStrategy,
  detectContainer,
  type MediaContainer,
  type MetadataStrategy
} from './container';
