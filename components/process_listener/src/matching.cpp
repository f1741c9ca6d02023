#include "zelvane/process_listener/matching.h"

namespace zelvane::process_listener {

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < lo || second > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if (b < 0x80 || b > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string name_text(std::string_view raw) { return valid_utf8(raw) ? std::string(raw) : std::string(); }

std::string normalised_name(std::string_view name) {
  constexpr std::string_view kExe = ".exe";
  if (name.ends_with(kExe)) name.remove_suffix(kExe.size());
  return std::string(name);
}

bool kill_match(std::string_view name, std::string_view entry) {
  if (name.size() != entry.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i)
    if (ascii_lower(name[i]) != ascii_lower(entry[i])) return false;
  return true;
}

std::optional<std::string> matching_name(const ProcessNames& p, std::string_view entry,
                                         bool (*same)(std::string_view, std::string_view)) {
  if (same(p.name, entry)) return p.name;
  if (!p.short_name) return std::nullopt;
  if (!p.first_argument.empty() && same(p.first_argument, entry)) return p.first_argument;
  if (p.raw_short_name.size() == kShortNameLength && entry.size() > kShortNameLength &&
      same(p.raw_short_name, entry.substr(0, kShortNameLength)))
    return p.name;
  return std::nullopt;
}

}  // namespace zelvane::process_listener
