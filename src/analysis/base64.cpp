#include "base64.h"

#include <array>
#include <cstdint>

namespace zelvane::analysis {

namespace {

constexpr std::uint8_t kInvalid = 0xFF;
constexpr char kPad = '=';

constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) t[static_cast<unsigned char>(alphabet[i])] = std::uint8_t(i);
  return t;
}
constexpr auto kTable = make_table();

std::uint8_t morsel(char c) { return kTable[static_cast<unsigned char>(c)]; }

Base64Error invalid_symbol(std::size_t offset, char c) {
  return {"Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " + std::to_string(offset) +
          "."};
}
Base64Error invalid_last_symbol(std::size_t offset, char c) {
  return {"Invalid last symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
          std::to_string(offset) + "."};
}

}  // namespace

// The order of the checks decides which fault is reported when a text has
// several: a stray symbol as the single byte past the last full quad is named
// first (the usual trailing line break), then the body is scanned from the
// start, and only the last (possibly partial) quad may carry padding.
std::variant<std::string, Base64Error> decode_base64(std::string_view in) {
  const std::size_t n = in.size();
  const std::size_t rem = n % 4;
  if (rem == 1 && in[n - 1] != kPad && morsel(in[n - 1]) == kInvalid) return invalid_symbol(n - 1, in[n - 1]);

  // Every full quad but the last one: no padding allowed here.
  const std::size_t body = n < rem + (rem == 0 ? 4 : 0) ? 0 : n - rem - (rem == 0 ? 4 : 0);
  std::string out;
  out.reserve(n / 4 * 3 + 3);
  for (std::size_t i = 0; i < body; i += 4) {
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      std::uint8_t m = morsel(in[i + k]);
      if (m == kInvalid) return invalid_symbol(i + k, in[i + k]);
      v = v << 6 | m;
    }
    out.push_back(char(v >> 16));
    out.push_back(char(v >> 8 & 0xFF));
    out.push_back(char(v & 0xFF));
  }

  // The last quad, with its padding.
  std::size_t morsels = 0, pads = 0, first_pad = 0;
  std::uint8_t m[4] = {0, 0, 0, 0};
  char last_symbol = 0;
  for (std::size_t i = body; i < n; ++i) {
    const std::size_t k = i - body;
    const char c = in[i];
    if (c == kPad) {
      if (k < 2) return invalid_symbol(i, c);
      if (pads == 0) first_pad = i;
      ++pads;
      continue;
    }
    if (pads > 0) return invalid_symbol(first_pad, kPad);
    last_symbol = c;
    if (morsel(c) == kInvalid) return invalid_symbol(i, c);
    m[morsels++] = morsel(c);
  }
  if (n > 0 && morsels < 2) return Base64Error{"Invalid input length: " + std::to_string(body + morsels)};
  if ((pads + morsels) % 4 != 0) return Base64Error{"Invalid padding"};

  const std::size_t bytes = morsels * 6 / 8;
  const std::uint32_t v =
      std::uint32_t(m[0]) << 26 | std::uint32_t(m[1]) << 20 | std::uint32_t(m[2]) << 14 | std::uint32_t(m[3]) << 8;
  const std::uint32_t unused = ~std::uint32_t{0} >> (bytes * 8);
  if (morsels > 0 && (v & unused) != 0) return invalid_last_symbol(body + morsels - 1, last_symbol);
  for (std::size_t b = 0; b < bytes; ++b) out.push_back(char(v >> (24 - 8 * b) & 0xFF));
  return out;
}

}  // namespace zelvane::analysis
