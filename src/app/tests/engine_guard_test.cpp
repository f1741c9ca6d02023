// Start-up's guard of the engine's inputs: in a release build every way of
// opening DevTools or of running another program as an engine process is
// removed with one line each; a development build keeps them all.
#include "app/engine_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace {

using namespace zelvane::app;

struct Case {
  const char* what;
  EngineInputs given;
  EngineInputs kept;
  std::vector<std::string> notes;
};

void expect_inputs(const EngineInputs& got, const EngineInputs& want, const char* what) {
  EXPECT_EQ(got.remote_debugging, want.remote_debugging) << what;
  EXPECT_EQ(got.process_path, want.process_path) << what;
  EXPECT_EQ(got.chromium_flags, want.chromium_flags) << what;
  EXPECT_EQ(got.args, want.args) << what;
}

const std::string kNoDebugging = ": this build does not allow remote debugging";
const std::string kOwn = ": this build runs only its own engine processes";

std::vector<Case> cases() {
  const std::vector<std::string> prog = {"/opt/zelvane/supervisor"};
  auto args = [&](std::vector<std::string> more) {
    std::vector<std::string> a = prog;
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  return {
      {"nothing given",
       {std::nullopt, std::nullopt, std::nullopt, prog},
       {std::nullopt, std::nullopt, std::nullopt, prog},
       {}},
      {"the debugging variable",
       {"127.0.0.1:9222", std::nullopt, std::nullopt, prog},
       {std::nullopt, std::nullopt, std::nullopt, prog},
       {"zelvane: QTWEBENGINE_REMOTE_DEBUGGING is ignored" + kNoDebugging}},
      {"the debugging variable, empty",
       {"", std::nullopt, std::nullopt, prog},
       {std::nullopt, std::nullopt, std::nullopt, prog},
       {"zelvane: QTWEBENGINE_REMOTE_DEBUGGING is ignored" + kNoDebugging}},
      {"the engine process path",
       {std::nullopt, "/tmp/wrapper.sh", std::nullopt, prog},
       {std::nullopt, std::nullopt, std::nullopt, prog},
       {"zelvane: QTWEBENGINEPROCESS_PATH is ignored" + kOwn}},
      {"a debugging port among the engine flags, others kept",
       {std::nullopt, std::nullopt, "--use-fake-device-for-media-stream --remote-debugging-port=9222 --js-flags=--x",
        prog},
       {std::nullopt, std::nullopt, "--use-fake-device-for-media-stream --js-flags=--x", prog},
       {"zelvane: removed --remote-debugging-port=9222 from QTWEBENGINE_CHROMIUM_FLAGS" + kNoDebugging}},
      {"every unsafe engine flag, in each spelling",
       {std::nullopt, std::nullopt,
        "-remote-debugging-port=1 --remote-debugging-pipe --remote-debugging-address=0.0.0.0 "
        "\"--remote-debugging-port\"=2 --REMOTE-DEBUGGING-PORT=3 --remote-debugging-socket-name=x "
        "--remote-allow-origins=* --auto-open-devtools-for-tabs --renderer-cmd-prefix=/tmp/w "
        "--utility-cmd-prefix=/tmp/w --gpu-launcher=/tmp/w --ppapi-plugin-launcher=/tmp/w "
        "--browser-subprocess-path=/tmp/w",
        prog},
       {std::nullopt, std::nullopt, std::nullopt, prog},
       {"zelvane: removed -remote-debugging-port=1 from QTWEBENGINE_CHROMIUM_FLAGS" + kNoDebugging,
        "zelvane: removed --remote-debugging-pipe from QTWEBENGINE_CHROMIUM_FLAGS" + kNoDebugging,
        "zelvane: removed --remote-debugging-address=0.0.0.0 from QTWEBENGINE_CHROMIUM_FLAGS" + kNoDebugging,
        "zelvane: removed --remote-debugging-port=2 from QTWEBENGINE_CHROMIUM_FLAGS" + kNoDebugging,
        "zelvane: removed --REMOTE-DEBUGGING-PORT=3 from QTWEBENGINE_CHROMIUM_FLAGS" + kNoDebugging,
        "zelvane: removed --remote-debugging-socket-name=x from QTWEBENGINE_CHROMIUM_FLAGS" + kNoDebugging,
        "zelvane: removed --remote-allow-origins=* from QTWEBENGINE_CHROMIUM_FLAGS" + kNoDebugging,
        "zelvane: removed --auto-open-devtools-for-tabs from QTWEBENGINE_CHROMIUM_FLAGS" + kNoDebugging,
        "zelvane: removed --renderer-cmd-prefix=/tmp/w from QTWEBENGINE_CHROMIUM_FLAGS" + kOwn,
        "zelvane: removed --utility-cmd-prefix=/tmp/w from QTWEBENGINE_CHROMIUM_FLAGS" + kOwn,
        "zelvane: removed --gpu-launcher=/tmp/w from QTWEBENGINE_CHROMIUM_FLAGS" + kOwn,
        "zelvane: removed --ppapi-plugin-launcher=/tmp/w from QTWEBENGINE_CHROMIUM_FLAGS" + kOwn,
        "zelvane: removed --browser-subprocess-path=/tmp/w from QTWEBENGINE_CHROMIUM_FLAGS" + kOwn}},
      {"a quoted flag with a space survives as one flag",
       {std::nullopt, std::nullopt, "\"--use-file-for-fake-video-capture=/tmp/a b.y4m\" --remote-debugging-pipe", prog},
       {std::nullopt, std::nullopt, "\"--use-file-for-fake-video-capture=/tmp/a b.y4m\"", prog},
       {"zelvane: removed --remote-debugging-pipe from QTWEBENGINE_CHROMIUM_FLAGS" + kNoDebugging}},
      {"a debugging port after --webEngineArgs",
       {std::nullopt, std::nullopt, std::nullopt, args({"--webEngineArgs", "--remote-debugging-port=9222"})},
       {std::nullopt, std::nullopt, std::nullopt, args({"--webEngineArgs"})},
       {"zelvane: removed --remote-debugging-port=9222 from the command line" + kNoDebugging}},
      {"debugging and launcher switches anywhere on the command line; a deep link and other switches kept",
       {std::nullopt, std::nullopt, std::nullopt,
        args({"supervisor-app://open/x", "--remote-debugging-pipe", "--webengineargs", "--renderer-cmd-prefix=gdb",
              "--enable-logging=stderr"})},
       {std::nullopt, std::nullopt, std::nullopt,
        args({"supervisor-app://open/x", "--webengineargs", "--enable-logging=stderr"})},
       {"zelvane: removed --remote-debugging-pipe from the command line" + kNoDebugging,
        "zelvane: removed --renderer-cmd-prefix=gdb from the command line" + kOwn}},
      {"all four ways at once",
       {"9222", "/tmp/wrapper.sh", "--remote-debugging-port=9223",
        args({"--webEngineArgs", "--remote-debugging-port=9224"})},
       {std::nullopt, std::nullopt, std::nullopt, args({"--webEngineArgs"})},
       {"zelvane: QTWEBENGINE_REMOTE_DEBUGGING is ignored" + kNoDebugging,
        "zelvane: QTWEBENGINEPROCESS_PATH is ignored" + kOwn,
        "zelvane: removed --remote-debugging-port=9223 from QTWEBENGINE_CHROMIUM_FLAGS" + kNoDebugging,
        "zelvane: removed --remote-debugging-port=9224 from the command line" + kNoDebugging}},
  };
}

TEST(EngineGuard, ReleaseStartRemovesEveryWayIn) {
  for (const Case& c : cases()) {
    const GuardedInputs got = guard_engine_inputs(c.given, /*remote_debugging_honoured=*/false);
    expect_inputs(got.inputs, c.kept, c.what);
    EXPECT_EQ(got.notes, c.notes) << c.what;
  }
}

TEST(EngineGuard, DevelopmentStartKeepsEverything) {
  for (const Case& c : cases()) {
    const GuardedInputs got = guard_engine_inputs(c.given, /*remote_debugging_honoured=*/true);
    expect_inputs(got.inputs, c.given, c.what);
    EXPECT_TRUE(got.notes.empty()) << c.what;
  }
}

TEST(EngineGuard, AppliesToTheEnvironmentAndArgv) {
  ::setenv("QTWEBENGINE_REMOTE_DEBUGGING", "9222", 1);
  ::setenv("QTWEBENGINEPROCESS_PATH", "/tmp/wrapper.sh", 1);
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--use-fake-device-for-media-stream --remote-debugging-port=1", 1);
  std::string a0 = "supervisor", a1 = "--webEngineArgs", a2 = "--remote-debugging-port=2", a3 = "--no-sandbox";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
  int argc = 4;
  testing::internal::CaptureStderr();
  guard_engine_start(argc, argv, false);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::getenv("QTWEBENGINE_REMOTE_DEBUGGING"), nullptr);
  EXPECT_EQ(std::getenv("QTWEBENGINEPROCESS_PATH"), nullptr);
  EXPECT_STREQ(std::getenv("QTWEBENGINE_CHROMIUM_FLAGS"), "--use-fake-device-for-media-stream");
  ASSERT_EQ(argc, 3);
  EXPECT_EQ(argv[0], a0.data());
  EXPECT_EQ(argv[1], a1.data());
  EXPECT_EQ(argv[2], a3.data());
  EXPECT_EQ(argv[3], nullptr);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 4) << err;
  ::unsetenv("QTWEBENGINE_CHROMIUM_FLAGS");
}

}  // namespace
