// Pure parts of one analysis pass: the analysed frame's size, the answer of
// `analyze_frame`, the boxes in percent, the pass's metrics and its analytics.
import type { AnalyzeFrameMetrics, Detection, DetectionBox, PassMetrics } from './types';

/** The longer side of an analysed frame. */
export const ANALYSIS_SIDE = 640;
export const JPEG_QUALITY = 0.8;
export const MODEL_NAME = 'yolov8n';

/**
 * The analysed frame's size: scaled by min(640 / w, 640 / h), enlarging small
 * frames too, each side rounded to the nearest integer with halves up.
 */
export function analysisSize(width: number, height: number): { width: number; height: number } {
  const s = Math.min(ANALYSIS_SIDE / width, ANALYSIS_SIDE / height);
  return { width: Math.round(width * s), height: Math.round(height * s) };
}

/** A number in full (shortest round-trip text) followed by "%". */
export function percent(value: number): string {
  return `${value}%`;
}

export function toDetectionBox(d: Detection, frameWidth: number, frameHeight: number): DetectionBox {
  return {
    label: d.label,
    score: d.score,
    left: percent((d.x1 / frameWidth) * 100),
    top: percent((d.y1 / frameHeight) * 100),
    width: percent(((d.x2 - d.x1) / frameWidth) * 100),
    height: percent(((d.y2 - d.y1) / frameHeight) * 100)
  };
}

export interface ParsedAnswer {
  detections: Detection[];
  metrics: AnalyzeFrameMetrics | null;
}

/**
 * Reads the answer text: an object {detections, metrics} or a bare array of
 * detections (no metrics). Throws when it is not JSON or holds no detection list.
 */
export function parseAnalyzeAnswer(answer: unknown): ParsedAnswer {
  const value: unknown = typeof answer === 'string' ? JSON.parse(answer) : answer;
  if (Array.isArray(value)) return { detections: value as Detection[], metrics: null };
  if (value && typeof value === 'object' && Array.isArray((value as { detections?: unknown }).detections)) {
    const v = value as { detections: Detection[]; metrics?: AnalyzeFrameMetrics | null };
    return { detections: v.detections, metrics: v.metrics ?? null };
  }
  throw new Error('analyze_frame answer holds no detection list');
}

const metric = (m: AnalyzeFrameMetrics | null, key: keyof AnalyzeFrameMetrics): number | null => m?.[key] ?? null;

export interface PassSummary {
  boxes: DetectionBox[];
  personDetected: boolean;
  metrics: PassMetrics;
  /** Label → sum of the scores of that label. */
  detectionsByScore: Record<string, number>;
}

export function summarizePass(
  parsed: ParsedAnswer,
  frame: { width: number; height: number },
  invokeLatencyMs: number,
  fps: number
): PassSummary {
  const boxes = parsed.detections.map((d) => toDetectionBox(d, frame.width, frame.height));
  let scoreSum = 0;
  const byClass: Record<string, number> = {};
  const byScore: Record<string, number> = {};
  for (const b of boxes) {
    scoreSum += b.score;
    byClass[b.label] = (byClass[b.label] ?? 0) + 1;
    byScore[b.label] = (byScore[b.label] ?? 0) + b.score;
  }
  return {
    boxes,
    personDetected: boxes.some((b) => b.label === 'person'),
    detectionsByScore: byScore,
    metrics: {
      invokeLatencyMs,
      invokeSpawnMs: metric(parsed.metrics, 'invokeSpawnMs'),
      analyzerInferenceMs: metric(parsed.metrics, 'analyzerInferenceMs'),
      analyzerTotalMs: metric(parsed.metrics, 'analyzerTotalMs'),
      fps,
      detectionsCount: boxes.length,
      averageConfidence: boxes.length > 0 ? scoreSum / boxes.length : 0,
      detectionsByClass: byClass
    }
  };
}

/** The payload of "ai_inference_metrics", in its fixed order. */
export function inferenceMetricsPayload(
  summary: PassSummary,
  parsed: ParsedAnswer,
  frame: { width: number; height: number }
): Record<string, unknown> {
  const m = summary.metrics;
  return {
    modelName: MODEL_NAME,
    frameWidth: frame.width,
    frameHeight: frame.height,
    invokeLatencyMs: m.invokeLatencyMs,
    fps: m.fps,
    detectionsCount: m.detectionsCount,
    averageConfidence: m.averageConfidence,
    detectionsByClass: m.detectionsByClass,
    analyzerDecodeMs: metric(parsed.metrics, 'analyzerDecodeMs'),
    analyzerPreprocessMs: metric(parsed.metrics, 'analyzerPreprocessMs'),
    analyzerModelLoadMs: metric(parsed.metrics, 'analyzerModelLoadMs'),
    analyzerInferenceMs: metric(parsed.metrics, 'analyzerInferenceMs'),
    analyzerPostprocessMs: metric(parsed.metrics, 'analyzerPostprocessMs'),
    analyzerTotalMs: metric(parsed.metrics, 'analyzerTotalMs'),
    invokeSpawnMs: metric(parsed.metrics, 'invokeSpawnMs'),
    detectionsByScore: summary.detectionsByScore
  };
}

/** Standard Base64 (RFC 4648, "=" padding) of the bytes. */
export function bytesToBase64(bytes: Uint8Array): string {
  let binary = '';
  const step = 0x8000;
  for (let i = 0; i < bytes.length; i += step) {
    binary += String.fromCharCode(...bytes.subarray(i, i + step));
  }
  return btoa(binary);
}
