// The services the one AiEventAggregator of the pages works with: the preview
// snapshot, the signed-in user, the identity credentials, SaveEventoIA, the
// applicant objects bucket and analytics; and the camera chunks that the
// uploaders take and store.
import { settings } from '$lib/config/settings';
import { AuthService } from '$lib/services/auth/auth-service';
import { awsGlobal, IdentityCredentials, renewStorageCredentials } from '$lib/services/auth/identity-credentials';
import { EventLogger } from '$lib/services/data/event-logger';
import { VideoStreamingService } from '$lib/services/media/video-streaming-service';
import { TelemetryService } from '$lib/services/telemetry';
import { chunkProgress } from '$lib/services/upload/chunk-keys';
import { s3PutObject } from '$lib/services/upload/storage';
import { AiEventAggregator, type AiEventAggregatorDeps } from './ai-event-aggregator';

const putSnapshot = s3PutObject(() => ({
  region: awsGlobal.region || settings.region,
  bucket: settings.applicantObjectsBucket,
  endpoint: settings.s3Endpoint,
  credentials: awsGlobal.credentialsProvider()
}));

export function defaultAggregatorDeps(): AiEventAggregatorDeps {
  return {
    nowMs: () => Date.now(),
    captureFrame: () => VideoStreamingService.getInstance().captureFrame(),
    userSub: () => AuthService.getInstance().userData?.id ?? '',
    identityId: () => IdentityCredentials.refresh(),
    refreshAndGetIdentityId: () => IdentityCredentials.refreshAndGetIdentityId(),
    logAI: (input) => EventLogger.getInstance().logAI(input),
    putObject: putSnapshot,
    renewCredentials: renewStorageCredentials,
    log: (event, properties) => TelemetryService.getInstance().log(event, properties),
    uuid: () => crypto.randomUUID()
  };
}

AiEventAggregator.provideDefaultDeps(defaultAggregatorDeps);

// Every camera chunk reaches the aggregator when it is taken and again when it is stored.
chunkProgress.subscribe((p) => AiEventAggregator.getInstance().onChunkProgress(p));
