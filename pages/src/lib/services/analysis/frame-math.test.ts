import { describe, expect, it } from 'vitest';
import {
  analysisSize,
  bytesToBase64,
  inferenceMetricsPayload,
  parseAnalyzeAnswer,
  summarizePass,
  toDetectionBox
} from './frame-math';

describe('analysisSize', () => {
  it.each([
    [1280, 720, 640, 360],
    [720, 1280, 360, 640],
    [320, 240, 640, 480],
    [1000, 333, 640, 213],
    [640, 480, 640, 480],
    [3, 2, 640, 427], // 426.67 rounds up
    [1024, 1, 640, 1], // 0.625: rounded to the nearest, halves up
    [1, 1, 640, 640]
  ])('%i × %i → %i × %i', (w, h, W, H) => {
    expect(analysisSize(w, h)).toEqual({ width: W, height: H });
  });
});

describe('toDetectionBox', () => {
  it.each([
    [{ x1: 0, y1: 0, x2: 640, y2: 480 }, 640, 480, ['0%', '0%', '100%', '100%']],
    [{ x1: 160, y1: 120, x2: 480, y2: 360 }, 640, 480, ['25%', '25%', '50%', '50%']],
    // Written in full, not rounded.
    [{ x1: 100, y1: 10, x2: 200, y2: 20 }, 640, 360, ['15.625%', '2.7777777777777777%', '15.625%', '2.7777777777777777%']],
    [{ x1: 1.5, y1: 0.25, x2: 2, y2: 213 }, 640, 213, ['0.234375%', '0.11737089201877934%', '0.078125%', '99.88262910798123%']]
  ])('%o in %i × %i', (coords, W, H, [left, top, width, height]) => {
    expect(toDetectionBox({ label: 'person', score: 0.75, ...coords }, W, H)).toEqual({
      label: 'person',
      score: 0.75,
      left,
      top,
      width,
      height
    });
  });
});

describe('parseAnalyzeAnswer and summarizePass', () => {
  const frame = { width: 640, height: 480 };
  const dets = [
    { label: 'person', score: 0.5, x1: 0, y1: 0, x2: 10, y2: 10 },
    { label: 'cell phone', score: 0.25, x1: 0, y1: 0, x2: 10, y2: 10 },
    { label: 'person', score: 1, x1: 0, y1: 0, x2: 10, y2: 10 },
    { label: 'chair', score: 0.75, x1: 0, y1: 0, x2: 10, y2: 10 }
  ];

  it('takes the response object with its metrics', () => {
    const parsed = parseAnalyzeAnswer(
      JSON.stringify({
        detections: dets,
        metrics: { invokeSpawnMs: 310.5, analyzerDecodeMs: 2, analyzerInferenceMs: 40, analyzerTotalMs: 200 }
      })
    );
    const s = summarizePass(parsed, frame, 330, 0.45);
    expect(s.personDetected).toBe(true);
    expect(s.boxes.map((b) => b.label)).toEqual(['person', 'cell phone', 'person', 'chair']);
    expect(s.metrics).toEqual({
      invokeLatencyMs: 330,
      invokeSpawnMs: 310.5,
      analyzerInferenceMs: 40,
      analyzerTotalMs: 200,
      fps: 0.45,
      detectionsCount: 4,
      averageConfidence: 2.5 / 4,
      detectionsByClass: { person: 2, 'cell phone': 1, chair: 1 }
    });
    const payload = inferenceMetricsPayload(s, parsed, frame);
    expect(Object.keys(payload)).toEqual([
      'modelName', 'frameWidth', 'frameHeight', 'invokeLatencyMs', 'fps', 'detectionsCount', 'averageConfidence',
      'detectionsByClass', 'analyzerDecodeMs', 'analyzerPreprocessMs', 'analyzerModelLoadMs', 'analyzerInferenceMs',
      'analyzerPostprocessMs', 'analyzerTotalMs', 'invokeSpawnMs', 'detectionsByScore'
    ]);
    expect(payload).toMatchObject({
      modelName: 'yolov8n',
      frameWidth: 640,
      frameHeight: 480,
      analyzerDecodeMs: 2,
      analyzerPreprocessMs: null,
      detectionsByScore: { person: 1.5, 'cell phone': 0.25, chair: 0.75 }
    });
  });

  it('takes a bare array as detections without metrics; no detections average 0', () => {
    const s = summarizePass(parseAnalyzeAnswer('[]'), frame, 5, 0);
    expect(s.personDetected).toBe(false);
    expect(s.metrics).toMatchObject({ invokeSpawnMs: null, analyzerInferenceMs: null, analyzerTotalMs: null });
    expect(s.metrics.averageConfidence).toBe(0);
    const arr = summarizePass(parseAnalyzeAnswer(JSON.stringify(dets.slice(1, 2))), frame, 5, 0);
    expect(arr.personDetected).toBe(false);
    expect(arr.metrics.detectionsCount).toBe(1);
  });

  it.each(['not json', '{"metrics":{}}', '42', 'null', '{"detections":{}}'])('refuses %s', (text) => {
    expect(() => parseAnalyzeAnswer(text)).toThrow();
  });
});

describe('bytesToBase64', () => {
  it.each([
    [[], ''],
    [[0xff], '/w=='],
    [[0xff, 0xd8], '/9g='],
    [[0xfb, 0xff, 0xbf], '+/+/']
  ])('%o → %s', (bytes, text) => {
    expect(bytesToBase64(new Uint8Array(bytes))).toBe(text);
  });

  it('encodes large buffers like Node does', () => {
    const big = new Uint8Array(200_001).map((_, i) => (i * 31) & 0xff);
    expect(bytesToBase64(big)).toBe(Buffer.from(big).toString('base64'));
  });
});
