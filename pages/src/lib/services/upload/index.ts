export {
  ChunkUploader,
  ChunkFatalReason,
  ChunkPathType,
  CHUNK_GIVEN_UP,
  MISSING_IDENTITY_ID,
  RETRY_DELAYS_MS,
  type ChunkFatal,
  type ChunkHealth,
  type StoredReport,
  type ChunkUploaderDeps
} from './chunk-uploader';
export { storedChunkKeys } from './chunk-keys';
export { TIME_BASE_EPOCH_S, chunkObjectKey, chunkFileName, indexBase } from './keys';
export { s3PutObject, type PutObject, type IdentityIdSource, type StorageTarget } from './storage';
export { waitForAllUploadsToDrainAndFlush } from './drain';
