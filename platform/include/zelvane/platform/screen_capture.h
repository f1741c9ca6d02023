// Pictures of a display's content.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zelvane/command.h"

namespace zelvane::platform {

// 8-bit RGBA pixels, rows top to bottom without padding (width * 4 bytes each).
struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// Nearest-neighbour sampling: the source column (or row) that destination
// column `dst` of `dst_size` samples from `src_size`, the one under the
// destination pixel's centre.
inline int nearest_source(int dst, int dst_size, int src_size) {
  return static_cast<int>((2 * static_cast<std::int64_t>(dst) + 1) * src_size /
                          (2 * static_cast<std::int64_t>(dst_size)));
}

// Captures displays over a window-system connection of its own, so that the
// main thread's connection is never used or blocked. One capture at a time.
class ScreenCapture {
 public:
  // Connects to the X server named by $DISPLAY; an error text when it cannot.
  static std::variant<std::unique_ptr<ScreenCapture>, std::string> open();

  virtual ~ScreenCapture() = default;

  // The content of the display's rectangle (as list_displays() gives it),
  // opaque (alpha 255); an error text when the server refuses the capture.
  virtual std::variant<RgbaImage, std::string> capture(const Display& display) = 0;

  // The same content scaled to width x height with nearest_source(), read
  // straight from the server's image: only the sampled pixels are converted.
  // The pixels are written into `reuse`'s storage (a previous picture handed
  // back), so a loop of captures touches no fresh memory.
  virtual std::variant<RgbaImage, std::string> capture_scaled(const Display& display, int width, int height,
                                                              RgbaImage reuse = {}) = 0;

  // Whether captures travel through memory shared with the server (MIT-SHM)
  // rather than over the connection's socket.
  virtual bool shared_memory() const = 0;
};

}  // namespace zelvane::platform
