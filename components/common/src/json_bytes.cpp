#include "zelvane/json_bytes.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zelvane {

void write_json_byte_array(std::span<const std::uint8_t> bytes, std::string& out) {
  // Each byte's decimal digits, and how many there are.
  struct Digits {
    char text[3];
    std::uint8_t length;
  };
  static const std::array<Digits, 256> kDigits = [] {
    std::array<Digits, 256> table{};
    for (int i = 0; i < 256; ++i) {
      auto& d = table[i];
      int n = 0;
      if (i >= 100) d.text[n++] = static_cast<char>('0' + i / 100);
      if (i >= 10) d.text[n++] = static_cast<char>('0' + i / 10 % 10);
      d.text[n++] = static_cast<char>('0' + i % 10);
      d.length = static_cast<std::uint8_t>(n);
    }
    return table;
  }();
  // Written through a small block and appended: growing the string to its
  // largest size first would clear megabytes that are then overwritten.
  out.clear();
  out.reserve(bytes.size() * 4 + 2);  // at most three digits and a comma each
  out.push_back('[');
  char block[4096];
  std::size_t i = 0;
  while (i < bytes.size()) {
    char* p = block;
    for (const std::size_t end = std::min(bytes.size(), i + sizeof block / 4); i < end; ++i) {
      const Digits& d = kDigits[bytes[i]];
      std::memcpy(p, d.text, 3);
      p += d.length;
      *p++ = ',';
    }
    out.append(block, static_cast<std::size_t>(p - block));
  }
  if (!bytes.empty()) out.pop_back();  // the last comma
  out.push_back(']');
}

}  // namespace zelvane
