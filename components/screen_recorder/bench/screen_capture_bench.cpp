// One recorder picture of a 1920x1080 screen: capture scaled to 854x480, PNG,
// and the copy of the file that is handed on, on this thread's CPU clock.
// Paints a desktop-like screen on a private X server first: a photo as the
// wallpaper (the images given as arguments, else a generated scene), a light
// window with lines of text-like marks, and a task bar. Prints figures only.
//
//   screen_capture_bench [photo.png ...]
// With ZELVANE_BENCH_SAVE=file.png the last picture is written there to look at.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "../tests/x11_paint.h"
#include "zelvane/platform/displays.h"
#include "zelvane/platform/screen_capture.h"
#include "zelvane/screen_recorder/picture.h"
#include "zelvane/testing/xvfb.h"

namespace sr = zelvane::screen_recorder;
using zelvane::platform::RgbaImage;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kRuns = 30;

RgbaImage load_png(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (!f) return {};
  std::vector<std::uint8_t> bytes;
  std::uint8_t buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.insert(bytes.end(), buffer, buffer + n);
  std::fclose(f);
  try {
    return zelvane::testing::decode_png(bytes);
  } catch (const std::exception&) {
    return {};
  }
}

// Wallpaper: the photos side by side, each stretched to its share of the screen.
std::uint32_t wallpaper(const std::vector<RgbaImage>& photos, int x, int y) {
  if (photos.empty()) {  // a soft gradient with grain
    std::uint32_t grain = (static_cast<std::uint32_t>(x * 7919 + y * 104729) >> 3) & 0x0f;
    return ((x * 255 / kWidth + grain) << 16) | ((y * 200 / kHeight + grain) << 8) | (128 + grain);
  }
  const int share = kWidth / static_cast<int>(photos.size());
  const auto& p = photos[std::min<std::size_t>(x / share, photos.size() - 1)];
  const int px = (x % share) * p.width / share, py = y * p.height / kHeight;
  const std::uint8_t* c = &p.pixels[(static_cast<std::size_t>(py) * p.width + px) * 4];
  return (c[0] << 16) | (c[1] << 8) | c[2];
}

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<RgbaImage> photos;
  for (int i = 1; i < argc; ++i)
    if (auto p = load_png(argv[i]); p.width > 0) photos.push_back(std::move(p));

  zelvane::testing::Xvfb xvfb(kWidth, kHeight, 24, "-noreset");

  // A window of text lines: marks of random widths on white, like words.
  std::mt19937 random(7);
  std::vector<std::vector<std::pair<int, int>>> words(kHeight);
  for (int line = 200; line < 900; line += 22)
    for (int x = 300; x < 1500;) {
      int len = 12 + static_cast<int>(random() % 70);
      for (int y = line; y < line + 11; ++y) words[y].push_back({x, std::min(x + len, 1500)});
      x += len + 8;
    }
  zelvane::testing::paint_root([&](int x, int y) -> std::uint32_t {
    if (y >= kHeight - 48) return x < 48 ? 0x3070d0u : 0x202428u;  // task bar
    if (x >= 280 && x < 1520 && y >= 150 && y < 930) {             // a window
      if (y < 180) return 0xe8e8ecu;                               // its title bar
      for (auto [a, b] : words[y])
        if (x >= a && x < b) return 0x303030u;
      return 0xffffffu;
    }
    return wallpaper(photos, x, y);
  });

  auto displays = zelvane::platform::list_displays();
  auto opened = zelvane::platform::ScreenCapture::open();
  if (!std::holds_alternative<std::vector<zelvane::Display>>(displays) ||
      !std::holds_alternative<std::unique_ptr<zelvane::platform::ScreenCapture>>(opened)) {
    std::fprintf(stderr, "no display to capture\n");
    return 1;
  }
  const zelvane::Display display = std::get<std::vector<zelvane::Display>>(displays).front();
  auto& capture = *std::get<std::unique_ptr<zelvane::platform::ScreenCapture>>(opened);

  // The recorder's whole path on this thread, as its loop runs it: capture
  // scaled while read, PNG, the file's bytes handed on.
  std::vector<double> capture_ms, png_ms, copy_ms, total_ms, cpu_ms;
  std::vector<std::uint8_t> last_png;
  RgbaImage picture;
  sr::PngEncoder encoder;
  std::string file;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  auto thread_cpu_ms = [] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
  };
  for (int run = 0; run < kRuns + 2; ++run) {  // the first two warm up
    const double c0 = thread_cpu_ms();
    auto t0 = Clock::now();
    auto shot = capture.capture_scaled(display, sr::kFrameWidth, sr::kFrameHeight, std::move(picture));
    picture = std::get<RgbaImage>(std::move(shot));
    auto t1 = Clock::now();
    auto png = encoder.encode(picture);
    auto t2 = Clock::now();
    auto bytes = std::get<std::span<const std::uint8_t>>(png);
    file.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto t3 = Clock::now();
    const double c1 = thread_cpu_ms();
    last_png.assign(bytes.begin(), bytes.end());
    if (run < 2) continue;
    capture_ms.push_back(ms(t0, t1));
    png_ms.push_back(ms(t1, t2));
    copy_ms.push_back(ms(t2, t3));
    total_ms.push_back(ms(t0, t3));
    cpu_ms.push_back(c1 - c0);
  }
  double load = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = -1;
    std::fclose(f);
  }
  std::printf("screen %dx%d -> %dx%d PNG, %d runs, wallpaper: %s, MIT-SHM: %s, load %.2f\n", display.width,
              display.height, sr::kFrameWidth, sr::kFrameHeight, kRuns, photos.empty() ? "generated" : "photos",
              capture.shared_memory() ? "yes" : "no", load);
  std::printf(
      "median per picture: %.1f ms CPU of the worker, %.1f ms wall (capture+scale %.1f, png %.1f, handing on %.1f)\n",
      median_ms(cpu_ms), median_ms(total_ms), median_ms(capture_ms), median_ms(png_ms), median_ms(copy_ms));
  std::printf("png size: %zu bytes (%.0f KiB)\n", last_png.size(), last_png.size() / 1024.0);
  if (const char* save = std::getenv("ZELVANE_BENCH_SAVE")) {
    if (std::FILE* f = std::fopen(save, "wb")) {
      std::fwrite(last_png.data(), 1, last_png.size(), f);
      std::fclose(f);
    }
  }
  return 0;
}
