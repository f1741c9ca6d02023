// The answer of analyze_frame and its JSON text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "metrics.h"

namespace zelvane::analysis {

struct AnalyzeFrameResponse {
  // What the analyser wrote on standard output, normally the array of
  // detections. Parsed into sorted objects, so it is written back with the
  // keys of every object in ascending byte order.
  nlohmann::json detections;
  AnalyzeFrameMetrics metrics;
};

struct JsonError {
  std::string text;  // the reader's message, with line and column
};

// The analyser's standard output (already known to be UTF-8) as one JSON value.
std::variant<nlohmann::json, JsonError> read_detections(std::string_view text);

// Compact JSON: no blanks, response keys in declaration order, floats in the
// shortest text that reads back the same, always with a fraction or an
// exponent, and null when not finite. Throws std::exception when a value
// cannot be written.
std::string to_json_text(const AnalyzeFrameResponse& response);

// One float the way to_json_text writes it.
void append_json_float(std::string& out, double v);

}  // namespace zelvane::analysis
