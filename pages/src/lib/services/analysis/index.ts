// Frame analysis of the camera preview and the detection events built from it.
// Import the aggregator from here: this wires its services.
import './default-deps';

export { AiEventAggregator, AiEventType, OsEventType, type EventoIA } from './ai-event-aggregator';
export { AnalysisLoop, PASS_DELAY_MS } from './analysis-loop';
export { analysisSize, toDetectionBox } from './frame-math';
export type { AnalysisResult, Detection, DetectionBox, ExamIds, PassMetrics } from './types';
