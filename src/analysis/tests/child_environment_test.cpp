// The engine's preload library is for the engine's processes only: every
// other program supervisor starts (the analyser, the system's URL handler that
// the opener runs) starts without it, and so does whatever that one starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "child_process.h"
#include "zelvane/platform/child_processes.h"
#include "zelvane/platform/engine_processes.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelvane;

const std::string kEngineLibrary = ZELVANE_VPX_ONE_THREAD_LIBRARY;

TEST(ChildEnvironment, PreloadListLosesOnlyTheEngineLibrary) {
  const struct {
    std::string given, kept;
  } cases[] = {
      {"", ""},
      {kEngineLibrary, ""},
      {"/opt/a.so:" + kEngineLibrary, "/opt/a.so"},
      {kEngineLibrary + " /opt/a.so  /opt/b.so", "/opt/a.so:/opt/b.so"},
      {"/elsewhere/" + std::string(platform::kVpxOneThreadLibrary) + ":/opt/a.so", "/opt/a.so"},
      {"/opt/" + std::string(platform::kVpxOneThreadLibrary) + ".1:/opt/a.so",
       "/opt/" + std::string(platform::kVpxOneThreadLibrary) + ".1:/opt/a.so"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::preload_list_without_engine_library(c.given), c.kept) << c.given;

  const std::string only = "LD_PRELOAD=" + kEngineLibrary, mixed = "LD_PRELOAD=" + kEngineLibrary + ":libm.so.6";
  const char* env[] = {"A=1", only.c_str(), "B=LD_PRELOAD=", nullptr};
  EXPECT_EQ(platform::child_environment(env), (std::vector<std::string>{"A=1", "B=LD_PRELOAD="}));
  const char* env2[] = {mixed.c_str(), nullptr};
  EXPECT_EQ(platform::child_environment(env2), (std::vector<std::string>{"LD_PRELOAD=libm.so.6"}));
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Each way supervisor starts a program of its own, run with the engine's
// library and another one in LD_PRELOAD: what the program saw in LD_PRELOAD.
TEST(ChildEnvironment, NoChildOfTheSupervisorCarriesTheEnginePreload) {
  char pattern[] = "/tmp/zelvane-child-env-XXXXXX";
  const fs::path dir = ::mkdtemp(pattern);
  const fs::path seen = dir / "seen";
  // A stand-in for the system's URL handler: writes what it was started with.
  std::ofstream(dir / "xdg-open") << "#!/bin/sh\nprintf '%s|%s' \"$LD_PRELOAD\" \"$1\" > '" << seen.string()
                                  << ".tmp'\nmv '" << seen.string() << ".tmp' '" << seen.string() << "'\n";
  ::chmod((dir / "xdg-open").c_str(), 0755);
  const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + saved_path).c_str(), 1);
  ::setenv("LD_PRELOAD", (kEngineLibrary + ":libm.so.6").c_str(), 1);

  const struct {
    const char* what;
    std::function<std::string()> run;  // what the started program saw
  } starts[] = {
      {"the analyser (analyze_frame's child)",
       [] {
         std::promise<analysis::ChildRun> done;
         analysis::start_child("/bin/sh", {"-c", "printf '%s|' \"$LD_PRELOAD\""}, "",
                               [&done](analysis::ChildRun run) { done.set_value(std::move(run)); });
         return done.get_future().get().out;
       }},
      {"the opener's URL handler",
       [&] {
         fs::remove(seen);
         if (auto error = platform::start_detached("xdg-open", {"https://example.org/"})) return "error: " + *error;
         for (int i = 0; i < 100 && !fs::exists(seen); ++i) std::this_thread::sleep_for(50ms);
         const std::string text = read_file(seen);
         return text.substr(0, text.find('|') + 1);
       }},
  };
  for (const auto& s : starts) EXPECT_EQ(s.run(), "libm.so.6|") << s.what;

  EXPECT_EQ(platform::start_detached("zelvane-no-such-program", {}), "no program zelvane-no-such-program in PATH");
  ::unsetenv("LD_PRELOAD");
  ::setenv("PATH", saved_path.c_str(), 1);
  fs::remove_all(dir);
}

}  // namespace
