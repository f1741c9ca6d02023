#include "zelvane/platform/engine_processes.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

namespace fs = std::filesystem;
using zelvane::platform::is_software_gl_renderer;
using zelvane::platform::kVpxOneThreadLibrary;
using zelvane::platform::preload_into_engine_processes;
using zelvane::platform::with_script_flags;

namespace {

struct SavedPreload {
  SavedPreload() {
    if (const char* v = std::getenv("LD_PRELOAD")) value = v, had = true;
  }
  ~SavedPreload() {
    if (had)
      ::setenv("LD_PRELOAD", value.c_str(), 1);
    else
      ::unsetenv("LD_PRELOAD");
  }
  std::string value;
  bool had = false;
};

std::string run(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 256> buffer{};
  while (pipe && std::fgets(buffer.data(), buffer.size(), pipe.get())) out += buffer.data();
  return out;
}

}  // namespace

TEST(EngineProcesses, PreloadListTakesTheLibraryOnceAfterWhatItHolds) {
  SavedPreload saved;
  const fs::path dir = fs::temp_directory_path() / ("zelvane-preload-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / kVpxOneThreadLibrary) << "";
  const std::string lib = (dir / kVpxOneThreadLibrary).string();
  struct Case {
    const char* before;  // nullptr: unset
    fs::path folder;
    bool added;
    std::string after;  // "-": unset
  };
  const Case cases[] = {
      {nullptr, dir, true, lib},
      {"", dir, true, lib},
      {"/opt/x.so", dir, true, "/opt/x.so:" + lib},
      {lib.c_str(), dir, true, lib},
      {nullptr, dir / "elsewhere", false, "-"},
      {"/opt/x.so", "", false, "/opt/x.so"},
  };
  for (const Case& c : cases) {
    if (c.before)
      ::setenv("LD_PRELOAD", c.before, 1);
    else
      ::unsetenv("LD_PRELOAD");
    EXPECT_EQ(preload_into_engine_processes(c.folder), c.added) << (c.before ? c.before : "(unset)");
    const char* now = std::getenv("LD_PRELOAD");
    EXPECT_EQ(now ? std::string(now) : std::string("-"), c.after) << (c.before ? c.before : "(unset)");
  }
  fs::remove_all(dir);
}

#ifdef ZELVANE_VPX_THREAD_PROBE
// The engine opens its VP8 encoder for a 640-pixel-wide camera with two
// threads, and libvpx adds a worker that spins while it waits for the other
// rows. Preloaded, the library keeps the encoder on the calling thread.
TEST(EngineProcesses, PreloadedEncoderStaysOnOneThread) {
  const std::string probe = ZELVANE_VPX_THREAD_PROBE;
  const std::string lib = ZELVANE_VPX_ONE_THREAD_LIBRARY;
  struct Case {
    std::string environment;
    std::string expected;  // "<threads added> <g_threads>"
  };
  const Case cases[] = {
      {"env -u LD_PRELOAD", "added"},
      {"env LD_PRELOAD=" + lib, "0 1\n"},
  };
  for (const Case& c : cases) {
    const std::string out = run(c.environment + " " + probe);
    if (c.expected == "added") {
      // Without it, the encoder runs on more than one thread.
      int added = 0;
      unsigned threads = 0;
      ASSERT_EQ(std::sscanf(out.c_str(), "%d %u", &added, &threads), 2) << out;
      EXPECT_GE(added, 1);
      EXPECT_EQ(threads, 2u);
    } else {
      EXPECT_EQ(out, c.expected) << c.environment;
    }
  }
}
#endif

TEST(EngineProcesses, ScriptFlagsGoBeforeThoseTheEngineWillUse) {
  struct Case {
    const char* given;
    const char* expected;
  };
  const Case cases[] = {
      {"", "--js-flags=--a=1"},
      {"   ", "--js-flags=--a=1"},
      {"--use-fake-device-for-media-stream", "--use-fake-device-for-media-stream --js-flags=--a=1"},
      {"--x  --js-flags=--trace-gc --y", "--x --js-flags=--a=1,--trace-gc --y"},
      {"--js-flags=--a=2,--b", "--js-flags=--a=1,--a=2,--b"},
      {"--js-flags=", "--js-flags=--a=1"},
      {"--js-flags=--b --js-flags=--c", "--js-flags=--b --js-flags=--a=1,--c"},
  };
  for (const Case& c : cases) EXPECT_EQ(with_script_flags(c.given, "--a=1"), c.expected) << '"' << c.given << '"';
}

TEST(EngineProcesses, SoftwareRasterisersAreToldFromGraphicsDevices) {
  struct Case {
    const char* renderer;
    bool software;
  };
  const Case cases[] = {
      {"llvmpipe (LLVM 15.0.6, 256 bits)", true},
      {"softpipe", true},
      {"Software Rasterizer", true},
      {"Mesa DRI swrast", true},
      {"GDI Generic", true},
      {"Microsoft Basic Render Driver", true},
      {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", false},
      {"AMD Radeon RX 6600 (navi23, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", false},
      {"NVIDIA GeForce GTX 1650/PCIe/SSE2", false},
      {"SVGA3D; build: RELEASE;  LLVM;", false},
      {"virgl (ANGLE (Intel, Mesa Intel(R) Xe Graphics (TGL GT2), OpenGL 4.6))", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_software_gl_renderer(c.renderer), c.software) << c.renderer;
}
