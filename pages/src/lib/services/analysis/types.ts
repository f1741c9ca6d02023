// Records of one frame-analysis pass, as the analysis view hands them on.

/** One detection as `analyze_frame` answers it: pixel coordinates in the analysed frame. */
export interface Detection {
  label: string;
  score: number;
  x1: number;
  y1: number;
  x2: number;
  y2: number;
}

/** The analyser's timings, as `analyze_frame` answers them. */
export interface AnalyzeFrameMetrics {
  invokeSpawnMs?: number | null;
  analyzerDecodeMs?: number | null;
  analyzerPreprocessMs?: number | null;
  analyzerModelLoadMs?: number | null;
  analyzerInferenceMs?: number | null;
  analyzerPostprocessMs?: number | null;
  analyzerTotalMs?: number | null;
  detectionsCount?: number | null;
}

/** One detection in percent of the analysed frame ("12.5%"). */
export interface DetectionBox {
  label: string;
  score: number;
  left: string;
  top: string;
  width: string;
  height: string;
}

export interface PassMetrics {
  invokeLatencyMs: number;
  invokeSpawnMs: number | null;
  analyzerInferenceMs: number | null;
  analyzerTotalMs: number | null;
  fps: number;
  detectionsCount: number;
  averageConfidence: number;
  detectionsByClass: Record<string, number>;
}

export interface ExamIds {
  idAplicacion?: string;
  idInstitucion?: string;
  idAplicanteExamen?: string;
  idExamen: string;
}

/** What the exam page's aggregator receives after every successful pass. */
export interface AnalysisResult {
  results: DetectionBox[];
  metrics: PassMetrics;
}
