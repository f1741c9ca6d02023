// Strict standard Base64 (RFC 4648 alphabet, "=" padding required and
// canonical, unused bits of the last symbol zero, no other characters).
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace zelvane::analysis {

struct Base64Error {
  std::string text;  // "Invalid symbol 58, offset 4.", "Invalid padding", ...
};

// The decoded bytes, or the decoder's description of the first fault.
std::variant<std::string, Base64Error> decode_base64(std::string_view text);

}  // namespace zelvane::analysis
