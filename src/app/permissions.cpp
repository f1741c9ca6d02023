/*
 * Answers permission questions from a table of constant spans. A key is found by binary search,
 * then its grants' window patterns are matched against the label; opener addresses go through a
 * plain scan of the URL scopes. An unknown key has no grants and so allows nothing.
 */
#include "app/permissions.h"

#include <algorithm>

namespace zelvane::app {
namespace {

bool covers(std::span<const std::string_view> windows, std::string_view label) {
  return std::any_of(windows.begin(), windows.end(), [&](std::string_view w) { return glob_match(w, label); });
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match with backtracking to the last star.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Lets the last star take one more character and retries what follows it. For "a*b*c" on
      // "axxbyyc", "b" is tried at offsets 1, 2 and 3, then "c" at 4, 5 and 6.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::span<const Grant> PermissionTable::grants(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const PermissionEntry& e, std::string_view k) { return e.key < k; });
  // lower_bound gives the first key not less than the wanted one, which may be a different key.
  if (it == entries_.end() || it->key != key) return {};
  return it->grants;
}

bool PermissionTable::allows(std::string_view key, std::string_view window_label) const {
  auto g = grants(key);
  return std::any_of(g.begin(), g.end(), [&](const Grant& grant) { return covers(grant.windows, window_label); });
}

bool PermissionTable::opener_url_allowed(std::string_view url, std::string_view window_label) const {
  return std::any_of(opener_urls_.begin(), opener_urls_.end(),
                     [&](const UrlScope& s) { return covers(s.windows, window_label) && glob_match(s.url, url); });
}

}  // namespace zelvane::app
