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
};

}  // namespace zelvane::platform
