// UTF-8 checks for the analyser's output streams.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelvane::analysis {

// Why the bytes are not UTF-8 ("invalid utf-8 sequence of 1 bytes from index
// 3"), or nothing when they are.
std::optional<std::string> utf8_error(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace zelvane::analysis
