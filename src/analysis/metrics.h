// The analyser's metrics line and the timings the page receives.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zelvane::analysis {

inline constexpr std::string_view kMetricsPrefix = "PELCROFT_METRICS:";

// What pelcroft reports after "PELCROFT_METRICS:"; all zero when no line of
// its standard error can be read.
struct PelcroftMetrics {
  double decodeMs = 0;
  double preprocessMs = 0;
  double modelLoadMs = 0;
  double inferenceMs = 0;
  double postprocessMs = 0;
  double totalMs = 0;
  std::uint64_t detectionsCount = 0;
};

// The timings of one analysis: the client's wait, then the analyser's own.
struct AnalyzeFrameMetrics {
  double invokeSpawnMs = 0;
  double analyzerDecodeMs = 0;
  double analyzerPreprocessMs = 0;
  double analyzerModelLoadMs = 0;
  double analyzerInferenceMs = 0;
  double analyzerPostprocessMs = 0;
  double analyzerTotalMs = 0;
  std::uint64_t detectionsCount = 0;
};

// One JSON value, whitespace around it allowed: an object holding each of the
// seven keys exactly once (other keys skipped), or an array of exactly seven
// numbers in field order. Times take any finite number; detectionsCount only
// a whole number from 0 to 2^64-1. Anything else: nothing.
std::optional<PelcroftMetrics> read_metrics_json(std::string_view text);

// The first line of the analyser's standard error that starts with the prefix
// and whose rest is acceptable, or all zero.
PelcroftMetrics parse_metrics_output(std::string_view standard_error);

AnalyzeFrameMetrics combine(double invoke_spawn_ms, const PelcroftMetrics& m);

}  // namespace zelvane::analysis
