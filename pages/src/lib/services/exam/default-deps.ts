// The engine's production wiring: the data services and the analytics payloads.
import { settings } from '$lib/config/settings';
import { ApplicationService, currentUserId } from '$lib/services/data/application-service';
import { TelemetryEvents } from '$lib/services/telemetry';
import { unknownWaitMs } from './answer-delivery.svelte';
import { pendingAnswers } from './pending-answers';
import type { ExamEngineDeps } from './ports';
import { leftAnswers } from './resend';

export function defaultExamEngineDeps(): ExamEngineDeps {
  return {
    data: ApplicationService.getInstance(),
    telemetry: TelemetryEvents,
    pending: pendingAnswers,
    owner: currentUserId,
    unknownWaitMs: unknownWaitMs(settings.requestTimeoutMs),
    requestTimeoutMs: settings.requestTimeoutMs,
    afterLeaving: (owner, idAplicanteExamen) => void leftAnswers.resolve(owner, idAplicanteExamen)
  };
}
