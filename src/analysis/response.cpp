#include "response.h"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace zelvane::analysis {

namespace {

using nlohmann::json;

// Deeper nesting than any detector output could need; it keeps the writer's
// recursion bounded whatever the analyser prints.
constexpr int kMaxDepth = 128;

struct TooDeep {};

void append_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      default:
        if (u < 0x20) {
          out += "\\u00";
          out += kHex[u >> 4];
          out += kHex[u & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

template <typename Int>
void append_integer(std::string& out, Int v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_value(std::string& out, const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      out += "null";
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
      append_integer(out, v.get<json::number_integer_t>());
      return;
    case json::value_t::number_unsigned:
      append_integer(out, v.get<json::number_unsigned_t>());
      return;
    case json::value_t::number_float:
      append_json_float(out, v.get<double>());
      return;
    case json::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_value(out, e);
      }
      out += ']';
      return;
    }
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {  // std::map: ascending byte order
        if (!first) out += ',';
        first = false;
        append_string(out, k);
        out += ':';
        append_value(out, e);
      }
      out += '}';
      return;
    }
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  throw std::invalid_argument("value has no JSON form");
}

}  // namespace

void append_json_float(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, v);  // shortest round trip
  const std::string_view s(buf, r.ptr - buf);
  out += s;
  if (s.find_first_of(".e") == std::string_view::npos) out += ".0";
}

std::variant<json, JsonError> read_detections(std::string_view text) {
  const json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) && depth >= kMaxDepth)
      throw TooDeep{};
    return true;
  };
  try {
    return json::parse(text.begin(), text.end(), limit);
  } catch (const json::parse_error& e) {
    return JsonError{e.what()};
  } catch (const TooDeep&) {
    return JsonError{"nesting deeper than " + std::to_string(kMaxDepth) + " levels"};
  }
}

std::string to_json_text(const AnalyzeFrameResponse& r) {
  const AnalyzeFrameMetrics& m = r.metrics;
  std::string out = "{\"detections\":";
  append_value(out, r.detections);
  const std::pair<const char*, double> times[] = {
      {"invokeSpawnMs", m.invokeSpawnMs},
      {"analyzerDecodeMs", m.analyzerDecodeMs},
      {"analyzerPreprocessMs", m.analyzerPreprocessMs},
      {"analyzerModelLoadMs", m.analyzerModelLoadMs},
      {"analyzerInferenceMs", m.analyzerInferenceMs},
      {"analyzerPostprocessMs", m.analyzerPostprocessMs},
      {"analyzerTotalMs", m.analyzerTotalMs},
  };
  out += ",\"metrics\":{";
  for (const auto& [key, value] : times) {
    if (out.back() != '{') out += ',';
    append_string(out, key);
    out += ':';
    append_json_float(out, value);
  }
  out += ",\"detectionsCount\":";
  append_integer(out, m.detectionsCount);
  out += "}}";
  return out;
}

}  // namespace zelvane::analysis
