// The engine's production wiring: the data services and the analytics payloads.
import { ApplicationService } from '$lib/services/data/application-service';
import { TelemetryEvents } from '$lib/services/telemetry';
import { pendingAnswers } from './pending-answers';
import type { ExamEngineDeps } from './ports';

export function defaultExamEngineDeps(): ExamEngineDeps {
  return { data: ApplicationService.getInstance(), telemetry: TelemetryEvents, pending: pendingAnswers };
}
