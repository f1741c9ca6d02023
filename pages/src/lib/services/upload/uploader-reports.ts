// What a chunk uploader reports to analytics and the console: the context every report carries
// (the session, the stream's framing, sizes) and one method per report.
import type { MetadataStrategy, WebmDrainResult } from '$lib/media';
import { TelemetryEvent } from '$lib/services/telemetry/events';
import type { ChunkPathType } from './keys';

export const CHUNK_GIVEN_UP = 'chunk_upload_given_up';
/** Reported with the labels of whatever a drain or a dispose left unstored when its time ran out. */
export const CHUNKS_LEFT_PENDING = 'chunks_left_pending';

export interface UploaderTelemetry {
  log(event: string, properties?: Record<string, unknown>): void;
  logError(error: unknown, options?: Record<string, unknown>): void;
}

/** What the reports read from the uploader at the time of each report. */
export interface ReportSource {
  readonly uuid: string;
  readonly appId: string;
  readonly orgId: string;
  readonly pathType: ChunkPathType;
  readonly metadataStrategy: MetadataStrategy | undefined;
  readonly metadataHash: string | undefined;
  readonly metadataSizeBytes: number;
  readonly clusterBuffer: Uint8Array;
  readonly webmVideoTrackNumber: number | undefined;
  readonly activeProcesses: number;
  readonly activeErrorProcesses: number;
  readonly hasMetadata: boolean;
}

/** One attempt at storing an object, as its reports name it. */
export interface AttemptFacts {
  fileName: string;
  index: number;
  /** Failed attempts before this one. */
  retry: number;
  size: number;
}

function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export class UploaderReports {
  constructor(
    private readonly source: ReportSource,
    private readonly telemetry: () => UploaderTelemetry,
    private readonly bucket: () => string
  ) {}

  private clusterSize(size?: number): number {
    const s = this.source;
    return size === undefined ? s.clusterBuffer.length : Math.max(0, size - s.metadataSizeBytes);
  }

  /** The context keys; `size` is the size in question (the object, the raw chunk), if any. */
  context(size?: number): Record<string, unknown> {
    const s = this.source;
    return {
      ...this.ids(),
      metadataStrategy: s.metadataStrategy,
      metadataHash: s.metadataHash,
      metadataSizeBytes: s.metadataSizeBytes,
      clusterSizeBytes: this.clusterSize(size)
    };
  }

  private metadata(size?: number) {
    const { metadataStrategy, metadataHash, metadataSizeBytes, clusterSizeBytes } = this.context(size);
    return { metadataStrategy, metadataHash, metadataSizeBytes, clusterSizeBytes };
  }

  ids(): Record<string, unknown> {
    const s = this.source;
    return { uuid: s.uuid, pathType: s.pathType, appId: s.appId, orgId: s.orgId };
  }

  /** The pipeline keys of the chunk-handling reports. */
  pipeline(operation: string): Record<string, unknown> {
    const s = this.source;
    return {
      operation,
      ...this.ids(),
      metadataStrategy: s.metadataStrategy,
      metadataHash: s.metadataHash,
      metadataSizeBytes: s.metadataSizeBytes,
      clusterBufferBytes: s.clusterBuffer.length
    };
  }

  completed(props: Record<string, unknown>): void {
    this.telemetry().log(TelemetryEvent.OPERATION_COMPLETED, props);
  }

  health(record: object): void {
    const { uuid, pathType, appId, orgId, ...rest } = this.context();
    this.telemetry().log(TelemetryEvent.CHUNKS_HEALTH, {
      ...record,
      uuid,
      pathType,
      appId,
      orgId,
      activeProcesses: this.source.activeProcesses,
      activeErrorProcesses: this.source.activeErrorProcesses,
      ...rest
    });
  }

  fatal(record: object): void {
    this.telemetry().log(TelemetryEvent.OPERATION_FAILED, {
      operation: 'chunk_uploader.metadata_guard',
      ...record,
      ...this.context()
    });
    this.telemetry().log(TelemetryEvent.CHUNK_UPLOAD_ERROR, { ...record, ...this.context() });
    console.error('[chunk-uploader] recording cannot be stored', record);
  }

  drain(drain: WebmDrainResult): void {
    const s = this.source;
    if (drain.droppedClusters > 0) {
      this.telemetry().log(TelemetryEvent.CHUNK_UPLOAD_ERROR, {
        error: 'webm_dropped_leading_non_keyframe_clusters',
        droppedClusters: drain.droppedClusters,
        videoTrackNumber: s.webmVideoTrackNumber,
        ...this.ids(),
        metadataHash: s.metadataHash,
        metadataSizeBytes: s.metadataSizeBytes,
        clusterSizeBytes: drain.body.length
      });
    }
    const rebase = drain.rebase;
    if (!rebase) return;
    const framing = {
      metadataStrategy: s.metadataStrategy,
      metadataHash: s.metadataHash,
      metadataSizeBytes: s.metadataSizeBytes,
      clusterSizeBytes: drain.body.length
    };
    if (rebase.missingTimecodeOffset !== null) {
      this.telemetry().log(TelemetryEvent.CHUNK_UPLOAD_ERROR, {
        error: 'webm_cluster_timecode_not_found',
        ...this.ids(),
        clusterOffset: rebase.missingTimecodeOffset,
        ...framing
      });
    }
    if (rebase.baseTimecode !== null) {
      this.completed({
        operation: 'chunk_uploader.rebase_webm_cluster_timecodes',
        baseTimecode: rebase.baseTimecode,
        normalizedClusters: rebase.normalizedClusters,
        ...this.ids(),
        ...framing
      });
    }
  }

  /** The identity lookup of an attempt failed (refused, or the attempt's time ran out in it). */
  identityFailed(e: unknown, a: AttemptFacts): void {
    console.error('[chunk-uploader] identity id fetch failed', e);
    this.telemetry().logError(e, {
      tag: TelemetryEvent.CHUNK_UPLOAD_ERROR,
      source: 'chunk_uploader.uploadToS3',
      fileName: a.fileName,
      index: a.index,
      retry: a.retry,
      ...this.context(a.size)
    });
  }

  missingIdentity(error: Error, a: AttemptFacts): void {
    console.error(`[chunk-uploader] ${a.fileName}: ${error.message}`);
    this.telemetry().logError(error, {
      tag: TelemetryEvent.CHUNK_UPLOAD_ERROR,
      source: 'chunk_uploader.uploadToS3',
      fileName: a.fileName,
      index: a.index,
      retry: a.retry,
      ...this.metadata(a.size)
    });
  }

  unreadable(e: unknown, a: AttemptFacts): void {
    this.telemetry().logError(e, {
      tag: TelemetryEvent.CHUNK_UPLOAD_ERROR,
      source: 'chunk_uploader.read_chunk',
      fileName: a.fileName,
      index: a.index,
      ...this.context(a.size)
    });
  }

  storeFailed(e: unknown, a: AttemptFacts, key: string, durationMs: number): void {
    console.error(`[chunk-uploader] ${a.fileName} upload failed`, e);
    this.telemetry().log(TelemetryEvent.CHUNK_UPLOAD_ERROR, {
      error: errorMessage(e),
      label: a.fileName,
      ...this.context(a.size)
    });
    this.telemetry().logError(e, {
      tag: TelemetryEvent.CHUNK_UPLOAD_ERROR,
      source: 'chunk_uploader.s3_upload',
      fileName: a.fileName,
      index: a.index,
      retry: a.retry,
      durationMs,
      chunkType: this.source.pathType,
      uuid: this.source.uuid,
      s3Path: key,
      s3Bucket: this.bucket(),
      hasMetadata: this.source.hasMetadata,
      ...this.context(a.size)
    });
  }

  stored(a: AttemptFacts, key: string, durationMs: number): void {
    this.completed({
      operation: 'chunk_uploader.upload_to_s3',
      durationMs,
      fileName: a.fileName,
      index: a.index,
      retry: a.retry,
      chunkSizeBytes: a.size,
      chunkType: this.source.pathType,
      uuid: this.source.uuid,
      s3Path: key,
      s3Bucket: this.bucket(),
      hasMetadata: this.source.hasMetadata,
      ...this.metadata(a.size)
    });
  }

  processed(a: AttemptFacts, durationMs: number): void {
    this.completed({
      operation: 'chunk_uploader.process_chunk',
      durationMs,
      fileName: a.fileName,
      chunkType: this.source.pathType,
      retry: a.retry,
      uuid: this.source.uuid,
      ...this.metadata(a.size)
    });
  }

  givenUp(label: string, index: number, tries: number, cause: string, size: number): void {
    console.error(`[chunk-uploader] ${label} given up after ${tries} attempts (${cause})`);
    this.telemetry().log(TelemetryEvent.CHUNK_UPLOAD_ERROR, {
      error: CHUNK_GIVEN_UP,
      label,
      index,
      tries,
      cause,
      chunkSizeBytes: size,
      ...this.context(size)
    });
  }

  leftPending(labels: string[], during: 'drain' | 'dispose', boundMs: number): void {
    console.error(`[chunk-uploader] ${during}: not stored after ${boundMs} ms`, labels);
    this.telemetry().log(TelemetryEvent.CHUNK_UPLOAD_ERROR, {
      error: CHUNKS_LEFT_PENDING,
      during,
      boundMs,
      labels,
      pendingChunks: labels.length,
      lastClusterBytes: this.source.clusterBuffer.length,
      ...this.ids()
    });
  }

  runFailed(e: unknown): void {
    console.error('[chunk-uploader] upload run failed', e);
    this.telemetry().logError(e, { tag: TelemetryEvent.CHUNK_UPLOAD_ERROR, source: 'chunk_uploader.run' });
  }
}
