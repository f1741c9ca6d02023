#include "utf8.h"

#include <cstddef>

namespace zelvane::analysis {

namespace {

struct Step {
  std::size_t length;  // bytes of a valid sequence, or of the maximal invalid subpart
  bool valid;
  bool truncated;  // the input ended inside a sequence that was valid so far
};

// One sequence at s[i], following Unicode's "maximal subpart" rule.
Step step(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = b(i);
  if (b0 < 0x80) return {1, true, false};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {1, false, false};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return {k, false, true};
    const unsigned char c = b(i + k);
    const bool ok = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!ok) return {k, false, false};
  }
  return {need + 1, true, false};
}

}  // namespace

std::optional<std::string> utf8_error(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = step(bytes, i);
    if (!st.valid) {
      if (st.truncated) return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      return "invalid utf-8 sequence of " + std::to_string(st.length) + " bytes from index " + std::to_string(i);
    }
    i += st.length;
  }
  return std::nullopt;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Step st = step(bytes, i);
    if (st.valid)
      out.append(bytes.substr(i, st.length));
    else
      out += "\xEF\xBF\xBD";
    i += st.length;
  }
  return out;
}

}  // namespace zelvane::analysis
