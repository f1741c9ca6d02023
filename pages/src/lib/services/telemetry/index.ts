export { TelemetryService, EVENT_SCHEMA_VERSION, type LogErrorOptions } from './telemetry-service';
export { TelemetryEvent, type TelemetryEventName } from './events';
export { TelemetryEvents } from './payloads';
export { ERROR_DEDUP_WINDOW_MS, type TelemetryUser } from './errors';
