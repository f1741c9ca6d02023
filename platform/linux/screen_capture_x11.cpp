// Screen capture over a plain XCB connection. XCB hands protocol errors back
// with the reply instead of calling Xlib's process-wide error handler (whose
// default ends the process), so a refused capture only fails that capture.
//
// Where the server offers MIT-SHM (a local server), the image is written by
// the server into a memory segment shared with this process, instead of
// travelling through the socket; only the pixels a scaled picture samples are
// then read and converted. Without it (a remote server, or a refused segment)
// the image comes as the reply of an ordinary GetImage request.
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <optional>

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

// A server image as it lies in memory: the reply's data or the shared segment.
struct ServerImage {
  const std::uint8_t* data = nullptr;
  std::size_t length = 0;
  std::uint8_t depth = 0;
  xcb_visualid_t visual = 0;
  int width = 0;
  int height = 0;
};

class XcbScreenCapture final : public ScreenCapture {
 public:
  XcbScreenCapture(xcb_connection_t* conn, const xcb_screen_t* screen) : conn_(conn), root_(screen->root) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xcb_shm_id);
    if (ext && ext->present)
      if (auto* version = xcb_shm_query_version_reply(conn_, xcb_shm_query_version(conn_), nullptr)) {
        shm_ = true;
        std::free(version);
      }
  }
  ~XcbScreenCapture() override {
    release_segment();
    xcb_disconnect(conn_);
  }

  bool shared_memory() const override { return shm_; }

  std::variant<RgbaImage, std::string> capture(const zelvane::Display& display) override {
    return capture_scaled(display, 0, 0, {});
  }

  // width or height 0: the display's own size.
  std::variant<RgbaImage, std::string> capture_scaled(const zelvane::Display& display, int width, int height,
                                                      RgbaImage reuse) override {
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
    if (width <= 0 || height <= 0) width = w, height = h;

    if (shm_) {
      auto shot = capture_shared(x0, y0, w, h, width, height, reuse);
      if (shot) return std::move(*shot);
      // The segment was refused: from now on over the socket.
    }
    auto* reply = xcb_get_image_reply(
        conn_,
        xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, static_cast<std::int16_t>(x0),
                      static_cast<std::int16_t>(y0), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u),
        &error);
    if (!reply) return failure("capturing the screen", error);
    ServerImage image{xcb_get_image_data(reply),
                      static_cast<std::size_t>(xcb_get_image_data_length(reply)),
                      reply->depth,
                      reply->visual,
                      w,
                      h};
    auto result = to_rgba(image, width, height, std::move(reuse.pixels));
    std::free(reply);
    return result;
  }

 private:
  // A capture through the shared segment; nothing when MIT-SHM turned out not
  // to work here (shm_ is then cleared), else the picture or the error.
  std::optional<std::variant<RgbaImage, std::string>> capture_shared(int x0, int y0, int w, int h, int width,
                                                                     int height, RgbaImage& reuse) {
    const std::size_t need = static_cast<std::size_t>(w) * h * 4;
    if (!ensure_segment(need)) {
      shm_ = false;
      return std::nullopt;
    }
    xcb_generic_error_t* error = nullptr;
    auto* reply = xcb_shm_get_image_reply(
        conn_,
        xcb_shm_get_image(conn_, root_, static_cast<std::int16_t>(x0), static_cast<std::int16_t>(y0),
                          static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          segment_.id, 0),
        &error);
    if (!reply) return failure("capturing the screen", error);
    ServerImage image{static_cast<const std::uint8_t*>(segment_.address),
                      std::min<std::size_t>(reply->size, need),
                      reply->depth,
                      reply->visual,
                      w,
                      h};
    std::free(reply);
    return to_rgba(image, width, height, std::move(reuse.pixels));
  }

  // A segment of at least `size` bytes that the server has attached; false
  // when the system or the server refuses one.
  bool ensure_segment(std::size_t size) {
    if (segment_.address && segment_.size >= size) return true;
    release_segment();
    const int shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
    if (shmid < 0) return false;
    void* address = shmat(shmid, nullptr, SHM_RDONLY);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(shmid, IPC_RMID, nullptr);
      return false;
    }
    const xcb_shm_seg_t id = xcb_generate_id(conn_);
    xcb_generic_error_t* error = xcb_request_check(conn_, xcb_shm_attach_checked(conn_, id, shmid, 0));
    // Both sides are attached (or the server refused): the segment goes away
    // with the last detach, also should this process end abruptly.
    shmctl(shmid, IPC_RMID, nullptr);
    if (error) {
      std::free(error);
      shmdt(address);
      return false;
    }
    segment_ = {id, address, size};
    return true;
  }

  void release_segment() {
    if (!segment_.address) return;
    if (!xcb_connection_has_error(conn_)) {
      xcb_shm_detach(conn_, segment_.id);
      xcb_flush(conn_);
    }
    shmdt(segment_.address);
    segment_ = {};
  }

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

  // Converts the sampled pixels of a server image into an out_w x out_h RGBA
  // picture (the same size as the image: every pixel), in `storage`.
  std::variant<RgbaImage, std::string> to_rgba(const ServerImage& image, int out_w, int out_h,
                                               std::vector<std::uint8_t> storage) const {
    const xcb_visualtype_t* visual = find_visual(image.visual);
    const xcb_format_t* format = find_format(image.depth);
    if (!visual || !format ||
        (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR && visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR))
      return std::string("unsupported screen pixel format (depth ") + std::to_string(image.depth) + ")";
    const int bpp = format->bits_per_pixel;
    if (bpp != 16 && bpp != 24 && bpp != 32)
      return std::string("unsupported screen pixel format (") + std::to_string(bpp) + " bits per pixel)";
    const std::size_t pad = format->scanline_pad;
    const std::size_t stride = (static_cast<std::size_t>(image.width) * bpp + pad - 1) / pad * pad / 8;
    if (image.length < stride * image.height) return std::string("the X server sent a short screen image");

    const int bytes = bpp / 8;
    std::vector<std::size_t> columns(out_w);
    for (int x = 0; x < out_w; ++x)
      columns[x] = static_cast<std::size_t>(nearest_source(x, out_w, image.width)) * bytes;

    const bool lsb_first = xcb_get_setup(conn_)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    const Channel red(visual->red_mask), green(visual->green_mask), blue(visual->blue_mask);
    // Every byte is written below; storage of the right size is not cleared.
    storage.resize(static_cast<std::size_t>(out_w) * out_h * 4);
    RgbaImage out{out_w, out_h, std::move(storage)};
    std::uint8_t* dst = out.pixels.data();
    const bool common = bpp == 32 && lsb_first && red.mask == 0xff0000 && green.mask == 0xff00 && blue.mask == 0xff;
    for (int y = 0; y < out_h; ++y) {
      const std::uint8_t* row = image.data + stride * nearest_source(y, out_h, image.height);
      if (common) {  // B, G, R, X in memory: the usual 24-bit colour on little-endian servers
        for (int x = 0; x < out_w; ++x, dst += 4) {
          const std::uint8_t* p = row + columns[x];
          dst[0] = p[2];
          dst[1] = p[1];
          dst[2] = p[0];
          dst[3] = 255;
        }
        continue;
      }
      for (int x = 0; x < out_w; ++x, dst += 4) {
        const std::uint8_t* p = row + columns[x];
        std::uint32_t pixel = 0;
        for (int b = 0; b < bytes; ++b)
          pixel |= static_cast<std::uint32_t>(p[b]) << (lsb_first ? 8 * b : 8 * (bytes - 1 - b));
        dst[0] = red.value(pixel);
        dst[1] = green.value(pixel);
        dst[2] = blue.value(pixel);
        dst[3] = 255;
      }
    }
    return out;
  }

  struct Segment {
    xcb_shm_seg_t id = 0;
    void* address = nullptr;
    std::size_t size = 0;
  };

  xcb_connection_t* conn_;
  xcb_window_t root_;
  bool shm_ = false;
  Segment segment_;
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
