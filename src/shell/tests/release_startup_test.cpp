// The real supervisor under Xvfb, started with each way of opening DevTools on
// the exam window or of running another program as an engine process. The
// release start-up refuses every one of them (no DevTools port opens, the
// wrapper never runs, one line on standard error); the development build,
// started the same way, shows that each way does reach the engine.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zelvane/testing/xvfb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool port_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return open;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether a page process of the engine runs among root's descendants (one
// forked by the engine's zygote, whose command line it keeps): by then the
// engine has started, and with it any DevTools endpoint.
bool page_process_runs(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    char state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    parent[std::stoi(name)] = ppid;
  }
  auto is_zygote = [](pid_t pid) {
    return read_file("/proc/" + std::to_string(pid) + "/cmdline").find("--type=zygote") != std::string::npos;
  };
  for (const auto& [pid, ppid] : parent) {
    pid_t p = ppid;
    while (p > 1 && p != root) p = parent.count(p) ? parent[p] : 0;
    if (p == root && ppid != root && is_zygote(ppid)) return true;
  }
  return false;
}

struct Way {
  const char* what;
  std::vector<std::pair<std::string, std::string>> env;  // "{port}" and "{wrapper}" are filled in
  std::vector<std::string> args;
  bool wrapper;      // the way runs the wrapper script (else: opens DevTools)
  const char* note;  // in the release build's line on standard error
  bool dev_reaches;  // whether the development build's engine takes it
};

class ReleaseStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelvane-release-startup-XXXXXX";
    root_ = ::mkdtemp(pattern);
    marker_ = root_ / "wrapper-ran";
    wrapper_ = root_ / "engine-wrapper.sh";
    std::ofstream(wrapper_) << "#!/bin/sh\ntouch '" << marker_.string() << "'\nexec \"" ZELVANE_ENGINE_PROCESS
                            << "\" \"$@\"\n";
    ::chmod(wrapper_.c_str(), 0755);
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string fill(std::string text, int port) const {
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{port}", std::to_string(port)}, {"{wrapper}", wrapper_.string()}}) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
    }
    return text;
  }

  struct Outcome {
    bool reached = false;  // the port opened or the wrapper ran
    bool engine_up = false;
    std::string err;
  };

  // Starts program the way `way` says, waits for the way to reach the engine
  // or (when it does not) for the engine's renderer, then ends the program.
  Outcome start(const char* program, const Way& way) {
    const int port = free_port();
    fs::remove(marker_);
    const std::string n = std::to_string(++starts_);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      if (!var.starts_with("QTWEBENGINE_") || var.starts_with("QTWEBENGINE_DISABLE_SANDBOX=")) env.push_back(var);
    }
    env.push_back("ZELVANE_INSTANCE_KEY=release-startup-" + std::to_string(::getpid()) + "-" + n);
    env.push_back("ZELVANE_PROFILE_DIR=" + (root_ / ("profile-" + n)).string());
    if (::getuid() == 0) env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    for (const auto& [k, v] : way.env) env.push_back(k + "=" + fill(v, port));
    std::vector<std::string> args = {program};
    for (const auto& a : way.args) args.push_back(fill(a, port));

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path err = root_ / ("stderr-" + n);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << program;
    Outcome out;
    if (spawned != 0) return out;

    const auto deadline = std::chrono::steady_clock::now() + 40s;
    std::chrono::steady_clock::time_point up{};
    while (std::chrono::steady_clock::now() < deadline) {
      out.reached = way.wrapper ? fs::exists(marker_) : port_open(port);
      if (out.reached) break;
      if (!out.engine_up && page_process_runs(pid)) {
        out.engine_up = true;
        up = std::chrono::steady_clock::now();
      }
      // Once the page's renderer runs, the engine had every chance to open it.
      if (out.engine_up && std::chrono::steady_clock::now() - up > 2s) break;
      if (::waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      for (int i = 0; i < 100 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i) std::this_thread::sleep_for(100ms);
      if (::kill(pid, 0) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
      }
    }
    out.err = read_file(err);
    return out;
  }

  fs::path root_, marker_, wrapper_;
  int starts_ = 0;
};

const Way kWays[] = {
    {"the debugging variable",
     {{"QTWEBENGINE_REMOTE_DEBUGGING", "127.0.0.1:{port}"}},
     {},
     false,
     "zelvane: QTWEBENGINE_REMOTE_DEBUGGING is ignored",
     true},
    // The engine reads the switches after --webEngineArgs only while
    // QTWEBENGINE_CHROMIUM_FLAGS is unset, and start-up always sets it; the
    // release start-up removes them all the same.
    {"a debugging port after --webEngineArgs",
     {},
     {"--webEngineArgs", "--remote-debugging-port={port}"},
     false,
     "zelvane: removed --remote-debugging-port=",
     false},
    {"a debugging port in the engine flags",
     {{"QTWEBENGINE_CHROMIUM_FLAGS", "--remote-debugging-port={port}"}},
     {},
     false,
     "zelvane: removed --remote-debugging-port=",
     true},
    {"the engine process path",
     {{"QTWEBENGINEPROCESS_PATH", "{wrapper}"}},
     {},
     true,
     "zelvane: QTWEBENGINEPROCESS_PATH is ignored",
     true},
    {"a renderer launcher prefix in the engine flags",
     {{"QTWEBENGINE_CHROMIUM_FLAGS", "--renderer-cmd-prefix={wrapper}"}},
     {},
     true,
     "zelvane: removed --renderer-cmd-prefix=",
     true},
};

TEST_F(ReleaseStartup, RefusesEveryWayInAndTheDevelopmentBuildTakesThem) {
  zelvane::testing::Xvfb xvfb;
  for (const Way& way : kWays) {
    const Outcome release = start(ZELVANE_SUPERVISOR_RELEASE, way);
    EXPECT_FALSE(release.reached) << way.what << ": the release start-up let it through\n" << release.err;
    EXPECT_TRUE(release.engine_up) << way.what << ": the engine of the release start-up never ran\n" << release.err;
    EXPECT_NE(release.err.find(way.note), std::string::npos) << way.what << "\n" << release.err;

    if (ZELVANE_REMOTE_DEBUGGING_HONOURED) {
      const Outcome dev = start(ZELVANE_SUPERVISOR, way);
      EXPECT_EQ(dev.reached, way.dev_reaches) << way.what << ": the development build\n" << dev.err;
      EXPECT_EQ(dev.err.find(way.note), std::string::npos) << way.what << "\n" << dev.err;
    }
  }
}

}  // namespace
