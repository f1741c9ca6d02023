// Screen capture over a plain XCB connection. XCB hands protocol errors back
// with the reply instead of calling Xlib's process-wide error handler (whose
// default ends the process), so a refused capture only fails that capture.
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include "zelvane/platform/screen_capture.h"

namespace zelvane::platform {

namespace {

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name && *name ? name : "(DISPLAY is not set)";
}

// One colour channel of a TrueColor visual: where its bits sit in a pixel.
struct Channel {
  std::uint32_t mask = 0;
  int shift = 0;
  std::uint32_t max = 0;  // the channel's largest value (mask >> shift)

  explicit Channel(std::uint32_t m = 0) : mask(m) {
    if (m == 0) return;
    shift = std::countr_zero(m);
    max = m >> shift;
  }
  std::uint8_t value(std::uint32_t pixel) const {
    std::uint32_t v = (pixel & mask) >> shift;
    return max == 255 ? static_cast<std::uint8_t>(v) : static_cast<std::uint8_t>((v * 255 + max / 2) / max);
  }
};

class XcbScreenCapture final : public ScreenCapture {
 public:
  XcbScreenCapture(xcb_connection_t* conn, const xcb_screen_t* screen) : conn_(conn), root_(screen->root) {}
  ~XcbScreenCapture() override { xcb_disconnect(conn_); }

  std::variant<RgbaImage, std::string> capture(const zelvane::Display& display) override {
    if (xcb_connection_has_error(conn_)) return std::string("the connection to the X server was lost");

    // The root's current size: a RandR change may have resized it since the
    // connection was made, and the rectangle must lie inside it.
    xcb_generic_error_t* error = nullptr;
    auto* geometry = xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, root_), &error);
    if (!geometry) return failure("reading the screen size", error);
    const int root_w = geometry->width, root_h = geometry->height;
    std::free(geometry);
    const int x0 = std::clamp(display.x, 0, root_w), y0 = std::clamp(display.y, 0, root_h);
    const int x1 = std::clamp(display.x + display.width, 0, root_w);
    const int y1 = std::clamp(display.y + display.height, 0, root_h);
    if (x1 <= x0 || y1 <= y0) return std::string("the display lies outside the screen");
    const int w = x1 - x0, h = y1 - y0;

    auto* reply = xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x0),
                      static_cast<std::int16_t>(y0), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u),
        &error);
    if (!reply) return failure("capturing the screen", error);
    auto result = to_rgba(reply, w, h);
    std::free(reply);
    return result;
  }

 private:
  std::string failure(const char* what, xcb_generic_error_t* error) {
    std::string text = std::string("X server refused ") + what;
    if (error) {
      text += " (error " + std::to_string(error->error_code) + ")";
      std::free(error);
    } else if (xcb_connection_has_error(conn_)) {
      text = std::string("the connection to the X server was lost while ") + what;
    }
    return text;
  }

  const xcb_visualtype_t* find_visual(xcb_visualid_t id) const {
    for (auto s = xcb_setup_roots_iterator(xcb_get_setup(conn_)); s.rem; xcb_screen_next(&s))
      for (auto d = xcb_screen_allowed_depths_iterator(s.data); d.rem; xcb_depth_next(&d))
        for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
          if (v.data->visual_id == id) return v.data;
    return nullptr;
  }

  const xcb_format_t* find_format(std::uint8_t depth) const {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    for (auto f = xcb_setup_pixmap_formats_iterator(setup); f.rem; xcb_format_next(&f))
      if (f.data->depth == depth) return f.data;
    return nullptr;
  }

  std::variant<RgbaImage, std::string> to_rgba(xcb_get_image_reply_t* reply, int w, int h) const {
    const xcb_visualtype_t* visual = find_visual(reply->visual);
    const xcb_format_t* format = find_format(reply->depth);
    if (!visual || !format ||
        (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR && visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR))
      return std::string("unsupported screen pixel format (depth ") + std::to_string(reply->depth) + ")";
    const int bpp = format->bits_per_pixel;
    if (bpp != 16 && bpp != 24 && bpp != 32)
      return std::string("unsupported screen pixel format (") + std::to_string(bpp) + " bits per pixel)";
    const std::size_t pad = format->scanline_pad;
    const std::size_t stride = (static_cast<std::size_t>(w) * bpp + pad - 1) / pad * pad / 8;
    const std::uint8_t* data = xcb_get_image_data(reply);
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply)) < stride * h)
      return std::string("the X server sent a short screen image");

    const bool lsb_first = xcb_get_setup(conn_)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    const Channel red(visual->red_mask), green(visual->green_mask), blue(visual->blue_mask);
    const int bytes = bpp / 8;
    RgbaImage image{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    std::uint8_t* out = image.pixels.data();
    const bool common = bpp == 32 && lsb_first && red.mask == 0xff0000 && green.mask == 0xff00 && blue.mask == 0xff;
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = data + stride * y;
      if (common) {  // B, G, R, X in memory: the usual 24-bit colour on little-endian servers
        for (int x = 0; x < w; ++x, row += 4, out += 4) {
          out[0] = row[2];
          out[1] = row[1];
          out[2] = row[0];
          out[3] = 255;
        }
        continue;
      }
      for (int x = 0; x < w; ++x, row += bytes, out += 4) {
        std::uint32_t pixel = 0;
        for (int b = 0; b < bytes; ++b)
          pixel |= static_cast<std::uint32_t>(row[b]) << (lsb_first ? 8 * b : 8 * (bytes - 1 - b));
        out[0] = red.value(pixel);
        out[1] = green.value(pixel);
        out[2] = blue.value(pixel);
        out[3] = 255;
      }
    }
    return image;
  }

  xcb_connection_t* conn_;
  xcb_window_t root_;
};

}  // namespace

std::variant<std::unique_ptr<ScreenCapture>, std::string> ScreenCapture::open() {
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return "cannot open X display " + display_name();
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) {
    xcb_disconnect(conn);
    return "X display " + display_name() + " has no screen " + std::to_string(screen_number);
  }
  return std::unique_ptr<ScreenCapture>(new XcbScreenCapture(conn, screens.data));
}

}  // namespace zelvane::platform
