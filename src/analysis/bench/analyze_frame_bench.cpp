// Prints the client's own cost around the analyser: the median of
// invokeSpawnMs - analyzerTotalMs over real calls on a camera frame.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "analyze_frame.h"
#include "frame_fixture.h"
#include "zelvane/testing/recording_app.h"

namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path bin = ZELVANE_BIN_DIR;
  fs::path image = fs::path(ZELVANE_TESTDATA_DIR) / "images" / "astronaut.png";
  int calls = 20;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--bin")
      bin = argv[i + 1];
    else if (opt == "--image")
      image = argv[i + 1];
    else if (opt == "--calls")
      calls = std::max(1, std::atoi(argv[i + 1]));
    else {
      std::fprintf(stderr, "usage: analyze_frame_bench [--bin DIR] [--image PNG] [--calls N]\n");
      return 2;
    }
  }
  if (!fs::exists(bin / "pelcroft")) {
    std::printf("analyze_frame: skipped, %s is not built\n", (bin / "pelcroft").c_str());
    return 0;
  }
  const auto jpeg = zelvane::analysis::testing::camera_jpeg(image.string());
  if (!jpeg) {
    std::fprintf(stderr, "could not make a JPEG of %s with ImageMagick's convert\n", image.c_str());
    return 1;
  }
  const std::string text = zelvane::analysis::testing::encode_base64(*jpeg);
  zelvane::testing::RecordingApp app(bin);

  std::vector<double> own, spawn, total, wall;
  for (int i = 0; i <= calls; ++i) {  // the first call only warms the file cache
    const auto t0 = std::chrono::steady_clock::now();
    const zelvane::CommandResult r = zelvane::analysis::analyze_frame(app, text);
    const std::chrono::duration<double, std::milli> call_ms = std::chrono::steady_clock::now() - t0;
    if (!r.ok()) {
      std::fprintf(stderr, "call failed: %s\n", r.error().c_str());
      return 1;
    }
    if (i == 0) continue;
    const auto m = zelvane::Json::parse(r.value().get<std::string>())["metrics"];
    spawn.push_back(m["invokeSpawnMs"].get<double>());
    total.push_back(m["analyzerTotalMs"].get<double>());
    own.push_back(spawn.back() - total.back());
    wall.push_back(call_ms.count());
  }
  std::printf("analyze_frame: %d calls, 640x480 JPEG of %zu bytes\n", calls, jpeg->size());
  std::printf("  median invokeSpawnMs - analyzerTotalMs: %.2f ms (target <= 15 ms)\n", median(own));
  std::printf("  median invokeSpawnMs: %.2f ms, median analyzerTotalMs: %.2f ms, median whole call: %.2f ms\n",
              median(spawn), median(total), median(wall));
  std::printf("  invokeSpawnMs - analyzerTotalMs min %.2f ms, max %.2f ms\n", *std::min_element(own.begin(), own.end()),
              *std::max_element(own.begin(), own.end()));
  return 0;
}
