// The services the one AiEventAggregator of the pages works with: the preview
// snapshot, the signed-in user, the identity credentials, SaveEventoIA, the
// applicant objects bucket and analytics; and the keys of the camera chunks
// that the uploaders store.
import { settings } from '$lib/config/settings';
import { AuthService } from '$lib/services/auth/auth-service';
import { awsGlobal, IdentityCredentials } from '$lib/services/auth/identity-credentials';
import { EventLogger } from '$lib/services/data/event-logger';
import { VideoStreamingService } from '$lib/services/media/video-streaming-service';
import { TelemetryService } from '$lib/services/telemetry';
import { storedChunkKeys } from '$lib/services/upload/chunk-keys';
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
    log: (event, properties) => TelemetryService.getInstance().log(event, properties),
    uuid: () => crypto.randomUUID()
  };
}

AiEventAggregator.provideDefaultDeps(defaultAggregatorDeps);

// Every stored camera chunk's key reaches the aggregator, in store order.
storedChunkKeys.subscribe((key) => AiEventAggregator.getInstance().pushChunkUrl(key));
