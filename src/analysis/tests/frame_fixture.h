// Frames for the analysis tests and the benchmark: Base64 text, and a camera
// frame made from one of the shared test photos.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane::analysis::testing {

inline std::string encode_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[v >> s & 63];
  }
  if (const std::size_t rest = bytes.size() - i) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

// The photo as the camera page would send it: a 640 x 480 frame (the photo
// scaled to fit, black beside it), JPEG at quality 80. Made with ImageMagick;
// nothing when that fails.
inline std::optional<std::string> camera_jpeg(const std::string& png_path) {
  const std::string command = "convert '" + png_path +
                              "' -resize 640x480 -background black -gravity center -extent 640x480 "
                              "-quality 80 jpg:- 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return std::nullopt;
  std::string bytes;
  char buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) bytes.append(buf, n);
  if (::pclose(pipe) != 0 || bytes.size() < 4 || bytes.compare(0, 2, "\xFF\xD8") != 0) return std::nullopt;
  return bytes;
}

}  // namespace zelvane::analysis::testing
