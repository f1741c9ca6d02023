#include "metrics.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>
#include <string>

namespace zelvane::analysis {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 7> kKeys = {"decodeMs",      "preprocessMs", "modelLoadMs",    "inferenceMs",
                                                   "postprocessMs", "totalMs",      "detectionsCount"};
constexpr int kCountField = 6;

// Walks the parser's events and gives up (returns false) at the first thing
// the metrics record cannot hold. Values of unknown keys are only required to
// be well-formed, which the parser checks on its own.
class MetricsReader : public nlohmann::json_sax<json> {
 public:
  bool complete() const {
    if (mode_ == Mode::object) return seen_ == (1u << kKeys.size()) - 1;
    return mode_ == Mode::array && next_ == static_cast<int>(kKeys.size());
  }
  const PelcroftMetrics& metrics() const { return m_; }

  bool null() override { return scalar(false); }
  bool boolean(bool) override { return scalar(false); }
  bool string(string_t&) override { return scalar(false); }
  bool binary(binary_t&) override { return false; }
  bool number_integer(number_integer_t v) override {
    // The parser gives signed integers only for a leading minus sign.
    return number(static_cast<double>(v), std::nullopt);
  }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v), v); }
  bool number_float(number_float_t v, const string_t&) override {
    return std::isfinite(v) ? number(v, std::nullopt) : scalar(false);
  }

  bool start_object(std::size_t) override { return open(Mode::object); }
  bool start_array(std::size_t) override { return open(Mode::array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ != 1) return true;
    field_ = -1;
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (k == kKeys[i]) field_ = static_cast<int>(i);
    if (field_ < 0) return true;
    const unsigned bit = 1u << field_;
    if (seen_ & bit) return false;  // a key given twice
    seen_ |= bit;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class Mode { none, object, array };

  // The field the next value at depth 1 fills, -1 for a skipped value.
  int target() {
    if (mode_ == Mode::array) return next_ < static_cast<int>(kKeys.size()) ? next_++ : 7;
    return field_;
  }

  bool scalar(bool acceptable) {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    const int f = target();
    return f < 0 || acceptable;
  }

  bool number(double as_double, std::optional<std::uint64_t> as_count) {
    if (depth_ == 0) return false;
    if (depth_ > 1) return true;
    const int f = target();
    if (f < 0) return true;
    if (f >= static_cast<int>(kKeys.size())) return false;  // an eighth element
    if (f == kCountField) {
      if (!as_count) return false;
      m_.detectionsCount = *as_count;
      return true;
    }
    double* times[] = {&m_.decodeMs,    &m_.preprocessMs,  &m_.modelLoadMs,
                       &m_.inferenceMs, &m_.postprocessMs, &m_.totalMs};
    *times[f] = as_double;
    return true;
  }

  bool open(Mode mode) {
    if (depth_ == 0) {
      mode_ = mode;
    } else if (depth_ == 1 && target() >= 0) {
      return false;  // a container where a field's number belongs
    }
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  Mode mode_ = Mode::none;
  int depth_ = 0;
  int field_ = -1;
  int next_ = 0;
  unsigned seen_ = 0;
  PelcroftMetrics m_;
};

}  // namespace

std::optional<PelcroftMetrics> read_metrics_json(std::string_view text) {
  MetricsReader reader;
  const bool ok = json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
  if (!ok || !reader.complete()) return std::nullopt;
  return reader.metrics();
}

PelcroftMetrics parse_metrics_output(std::string_view standard_error) {
  std::size_t start = 0;
  while (start < standard_error.size()) {
    std::size_t end = standard_error.find('\n', start);
    const std::size_t next = end == std::string_view::npos ? standard_error.size() : end + 1;
    if (end == std::string_view::npos) end = standard_error.size();
    std::string_view line = standard_error.substr(start, end - start);
    if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with(kMetricsPrefix)) {
      if (auto m = read_metrics_json(line.substr(kMetricsPrefix.size()))) return *m;
    }
    start = next;
  }
  return {};
}

AnalyzeFrameMetrics combine(double invoke_spawn_ms, const PelcroftMetrics& m) {
  return {invoke_spawn_ms, m.decodeMs,      m.preprocessMs, m.modelLoadMs,
          m.inferenceMs,   m.postprocessMs, m.totalMs,      m.detectionsCount};
}

}  // namespace zelvane::analysis
