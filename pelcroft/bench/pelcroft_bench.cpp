// Benchmark of the whole pelcroft process on the pages' usual frame, a
// 640 x 360 JPEG (quality 80) made from a test photograph, and on a 1280 x 720
// one (which goes through the resize), each run N times (default 25). Prints
// per size the median of every metrics field, of the program's own stages
// (decode + preprocess + postprocess), the whole-process wall time, its CPU
// time (user + system) and the peak memory (both from wait4). Then, once each,
// the wall time, CPU time, peak memory and outcome of images made to cost far
// more than their size (huge headers over little data, tall thin images, a
// scan repeated 300 times, arithmetic coding, scans of end-of-band runs, text
// chunks, files cut short; each should end within a second on an idle
// machine). Prints figures only.
//
//   pelcroft_bench <pelcroft> <model> <photo> [runs]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support.h"

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t m = v.size() / 2;
  return v.size() % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

struct Run {
  int status = 0;
  double wall_ms = 0, cpu_ms = 0, rss_mb = 0;
  std::string err;
};

// Runs the real program once on the file `input`, timed from fork to reaping.
Run run_once(const std::string& exe, const std::string& model, const std::filesystem::path& input,
             const std::filesystem::path& dir) {
  const std::filesystem::path err_path = dir / "err", out_path = dir / "out";
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0), ::dup2(out, 1), ::dup2(err, 2);
    ::execl(exe.c_str(), exe.c_str(), model.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Run r;
  rusage usage{};
  ::wait4(pid, &r.status, 0, &usage);
  r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  r.rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  r.cpu_ms = ms(usage.ru_utime) + ms(usage.ru_stime);
  const auto err_bytes = pelcroft::testing::read_file(err_path);
  r.err.assign(err_bytes.begin(), err_bytes.end());
  return r;
}

void bench_size(const std::string& exe, const std::string& model, const pelcroft::Image& photo, uint32_t width,
                uint32_t height, double target_ms, int runs) {
  // 1. The frame: centre crop of the photograph to width x height, JPEG 80.
  namespace fs = std::filesystem;
  const auto jpeg = pelcroft::testing::encode_jpeg(pelcroft::testing::crop_resize_rgb8(photo, width, height), 80);
  const fs::path dir = fs::temp_directory_path() / ("pelcroft-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path frame = dir / "frame.jpg";
  pelcroft::testing::write_file(frame, jpeg);

  // 2. Run the real program, timing each process from fork to reaping.
  const char* keys[] = {"decodeMs", "preprocessMs", "modelLoadMs", "inferenceMs", "postprocessMs", "totalMs"};
  std::map<std::string, std::vector<double>> fields;
  std::vector<double> wall, cpu, rss_mb, detections, own;
  int failures = 0;
  for (int i = 0; i < runs; ++i) {
    const Run r = run_once(exe, model, frame, dir);
    wall.push_back(r.wall_ms);
    rss_mb.push_back(r.rss_mb);
    cpu.push_back(r.cpu_ms);
    const std::string& err = r.err;
    if (!WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0 || !err.starts_with(pelcroft::METRICS_PREFIX)) {
      ++failures;
      std::fprintf(stderr, "run %d failed: %s", i, err.c_str());
      continue;
    }
    const auto metrics = nlohmann::json::parse(err.substr(pelcroft::METRICS_PREFIX.size()));
    for (const char* k : keys) fields[k].push_back(metrics[k].get<double>());
    own.push_back(fields["decodeMs"].back() + fields["preprocessMs"].back() + fields["postprocessMs"].back());
    detections.push_back(metrics["detectionsCount"].get<double>());
  }
  fs::remove_all(dir);

  // 3. Figures.
  std::printf("pelcroft on a %ux%u JPEG (quality 80, %zu bytes), %d runs, %d failed\n", width, height, jpeg.size(),
              runs, failures);
  for (const char* k : keys) std::printf("  median %-16s %8.2f ms\n", k, median(fields[k]));
  std::printf("  median %-16s %8.0f\n", "detectionsCount", median(detections));
  std::printf("  median %-16s %8.2f ms (target <= %.0f ms on an idle machine)\n", "decode+pre+post", median(own),
              target_ms);
  std::printf("  median %-16s %8.2f ms (min %.2f, max %.2f)\n", "process wall", median(wall),
              *std::min_element(wall.begin(), wall.end()), *std::max_element(wall.begin(), wall.end()));
  std::printf("  median %-16s %8.2f ms (user + system)\n", "process CPU", median(cpu));
  std::printf("  median %-16s %8.1f MB (max %.1f)\n", "peak memory", median(rss_mb),
              *std::max_element(rss_mb.begin(), rss_mb.end()));
}

// Images whose cost is out of proportion to their size: each run once.
void bench_crafted(const std::string& exe, const std::string& model, const pelcroft::Image& photo,
                   const std::vector<uint8_t>& photo_png) {
  namespace fs = std::filesystem;
  const fs::path corpus = PELCROFT_FUZZ_CORPUS_DIR;
  const fs::path dir = fs::temp_directory_path() / ("pelcroft-bench-crafted-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const pelcroft::Image flat{4000, 4000, 3, 8, pelcroft::PixelBytes(size_t{4000} * 4000 * 3, 90)};
  pelcroft::testing::write_file(dir / "tall.png", pelcroft::testing::blank_grey_png(1, 50000000));
  pelcroft::testing::write_file(
      dir / "scans.jpg", pelcroft::testing::repeat_last_scan(pelcroft::testing::encode_jpeg(flat, 80, true), 300));
  std::vector<std::pair<std::string, fs::path>> cases = {
      {"PNG 1x500000000 grey, 1000 rows of data", corpus / "tall_grey_1000_rows.png"},
      {"PNG 1x50000000 grey, complete", dir / "tall.png"},
      {"PNG header 500000000x1 grey", corpus / "wide_grey_header.png"},
      {"PNG 11000x11000 RGBA cut at 103 bytes", corpus / "cut_rgba_11000.png"},
      {"JPEG header 13000x13000", corpus / "header_13000.jpg"},
      {"progressive JPEG 4000x4000, last scan x300", dir / "scans.jpg"},
  };
  size_t n = 0;
  for (const pelcroft::testing::CostlyInput& input : pelcroft::testing::costly_inputs(photo, photo_png)) {
    const fs::path path = dir / ("costly-" + std::to_string(n++));
    pelcroft::testing::write_file(path, input.bytes);
    cases.emplace_back(input.name, path);
  }
  std::printf("pelcroft on crafted images, one run each (each within 1000 ms on an idle machine)\n");
  for (const auto& [name, path] : cases) {
    const Run r = run_once(exe, model, path, dir);
    const int code = WIFEXITED(r.status) ? WEXITSTATUS(r.status) : 128 + WTERMSIG(r.status);
    std::printf("  %-62s %9zu bytes %8.1f ms wall %8.1f ms CPU %8.1f MB peak  exit %d\n", name.c_str(),
                static_cast<size_t>(fs::file_size(path)), r.wall_ms, r.cpu_ms, r.rss_mb, code);
  }
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "Usage: pelcroft_bench <pelcroft> <model> <photo> [runs]\n");
    return 1;
  }
  const std::string exe = argv[1], model = argv[2];
  const int runs = argc > 4 ? std::max(1, std::atoi(argv[4])) : 25;

  const std::vector<uint8_t> photo_file = pelcroft::testing::read_file(argv[3]);
  const auto photo = pelcroft::decode_image(photo_file);
  struct Size {
    uint32_t width, height;
    double target_ms;  // for the program's own stages
  };
  for (const Size size : {Size{640, 360, 8}, Size{1280, 720, 12}})
    bench_size(exe, model, photo, size.width, size.height, size.target_ms, runs);
  // The crafted images are cut from the photograph as a PNG file when it is
  // one, else from a blank one of its size.
  const bool png = photo_file.size() > 4 && photo_file[1] == 'P' && photo_file[2] == 'N' && photo_file[3] == 'G';
  bench_crafted(exe, model, pelcroft::to_rgb8(photo),
                png ? photo_file : pelcroft::testing::blank_grey_png(photo.width, photo.height));
  return 0;
}
