// The real supervisor under Xvfb, started with each way of opening DevTools on
// the exam window, of running another program as an engine process, or of
// serving the window or taking input over the network. The release start-up
// refuses every one of them (no port opens, the wrapper never runs, the process
// tree holds no listening socket but its one-instance socket, one line on
// standard error); the development build, started the same way, shows that
// each way does get in.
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
#include <set>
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

// The parent of every process.
std::map<pid_t, pid_t> process_parents() {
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
  return parent;
}

bool descends_from(pid_t pid, pid_t root, std::map<pid_t, pid_t>& parent) {
  while (pid > 1 && pid != root) pid = parent.count(pid) ? parent[pid] : 0;
  return pid == root;
}

// Whether a page process of the engine runs among root's descendants (one
// forked by the engine's zygote, whose command line it keeps): by then the
// engine has started, and with it any DevTools endpoint.
bool page_process_runs(pid_t root) {
  std::map<pid_t, pid_t> parent = process_parents();
  auto is_zygote = [](pid_t pid) {
    return read_file("/proc/" + std::to_string(pid) + "/cmdline").find("--type=zygote") != std::string::npos;
  };
  for (const auto& [pid, ppid] : parent)
    if (ppid != root && descends_from(pid, root, parent) && is_zygote(ppid)) return true;
  return false;
}

// The sockets that root and its descendants hold open, by inode.
std::set<std::string> tree_socket_inodes(pid_t root) {
  std::map<pid_t, pid_t> parent = process_parents();
  std::set<std::string> inodes;
  for (const auto& [pid, ppid] : parent) {
    if (!descends_from(pid, root, parent)) continue;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const std::string target = fs::read_symlink(fd.path(), ec).string();
      if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  return inodes;
}

// Every socket of root's process tree that waits for others to reach it: a
// listening TCP socket, an unconnected UDP or raw socket (IPv4 and IPv6), a
// listening local socket other than the one-instance socket (whose path holds
// `instance_key`). One description each.
std::vector<std::string> listening_sockets(pid_t root, const std::string& instance_key) {
  const std::set<std::string> inodes = tree_socket_inodes(root);
  std::vector<std::string> found;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6", "raw", "raw6"}) {
    std::istringstream lines(read_file(std::string("/proc/net/") + table));
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
      if (!inodes.count(inode)) continue;
      const bool tcp = std::string_view(table).starts_with("tcp");
      const bool waits = tcp ? state == "0A" : remote.ends_with(":0000");
      if (waits) found.push_back(std::string(table) + " " + local);
    }
  }
  std::istringstream lines(read_file("/proc/net/unix"));
  std::string line;
  std::getline(lines, line);
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    std::string slot, refs, protocol, flags, type, state, inode, path;
    f >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path;
    const bool listens = (std::stoul(flags, nullptr, 16) & 0x10000) != 0;
    if (inodes.count(inode) && listens && path.find(instance_key) == std::string::npos)
      found.push_back("unix " + path);
  }
  return found;
}

// What a way in does once it gets through.
enum class Reach {
  port,     // something listens on {port} (DevTools, a VNC server)
  wrapper,  // the wrapper script runs as an engine process
  socket,   // the process tree holds a listening socket of any kind
};

struct Way {
  const char* what;
  std::vector<std::pair<std::string, std::string>> env;  // "{port}" and "{wrapper}" are filled in
  std::vector<std::string> args;
  Reach reach;       // how to see that the way got in
  const char* note;  // in the release build's line on standard error
  bool dev_reaches;  // whether the development build takes it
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
    std::vector<std::string> listening;  // the process tree's listening sockets, once the engine ran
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
    const std::string key = "release-startup-" + std::to_string(::getpid()) + "-" + n;
    env.push_back("ZELVANE_INSTANCE_KEY=" + key);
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
      out.reached = way.reach == Reach::wrapper ? fs::exists(marker_) : way.reach == Reach::port && port_open(port);
      if (out.reached) break;
      if (!out.engine_up && page_process_runs(pid)) {
        out.engine_up = true;
        up = std::chrono::steady_clock::now();
      }
      // Once the page's renderer runs, the engine had every chance to open it.
      if (out.engine_up && std::chrono::steady_clock::now() - up > 2s) {
        out.listening = listening_sockets(pid, key);
        out.reached = way.reach == Reach::socket && !out.listening.empty();
        break;
      }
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
     Reach::port,
     "zelvane: QTWEBENGINE_REMOTE_DEBUGGING is ignored",
     true},
    // The engine reads the switches after --webEngineArgs only while
    // QTWEBENGINE_CHROMIUM_FLAGS is unset, and start-up always sets it; the
    // release start-up removes them all the same.
    {"a debugging port after --webEngineArgs",
     {},
     {"--webEngineArgs", "--remote-debugging-port={port}"},
     Reach::port,
     "zelvane: removed --remote-debugging-port=",
     false},
    {"a debugging port in the engine flags",
     {{"QTWEBENGINE_CHROMIUM_FLAGS", "--remote-debugging-port={port}"}},
     {},
     Reach::port,
     "zelvane: removed --remote-debugging-port=",
     true},
    {"the engine process path",
     {{"QTWEBENGINEPROCESS_PATH", "{wrapper}"}},
     {},
     Reach::wrapper,
     "zelvane: QTWEBENGINEPROCESS_PATH is ignored",
     true},
    {"a renderer launcher prefix in the engine flags",
     {{"QTWEBENGINE_CHROMIUM_FLAGS", "--renderer-cmd-prefix={wrapper}"}},
     {},
     Reach::wrapper,
     "zelvane: removed --renderer-cmd-prefix=",
     true},
    // The engine trims every ASCII whitespace character from a switch.
    {"a debugging port after a tab in the engine flags",
     {{"QTWEBENGINE_CHROMIUM_FLAGS", "\t--remote-debugging-port={port}"}},
     {},
     Reach::port,
     "zelvane: removed --remote-debugging-port=",
     true},
    {"a renderer launcher prefix after a line break in the engine flags",
     {{"QTWEBENGINE_CHROMIUM_FLAGS", "\n--renderer-cmd-prefix={wrapper}"}},
     {},
     Reach::wrapper,
     "zelvane: removed --renderer-cmd-prefix=",
     true},
    {"a quoted debugging port after a space in the engine flags",
     {{"QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu \" \v--remote-debugging-port={port}\""}},
     {},
     Reach::port,
     "zelvane: removed  \\v--remote-debugging-port=",
     true},
    // The toolkit's VNC platform serves the window on every interface.
    {"the VNC platform in the environment",
     {{"QT_QPA_PLATFORM", "vnc:port={port}"}},
     {},
     Reach::port,
     "zelvane: QT_QPA_PLATFORM=vnc:port=",
     true},
    {"the VNC platform on the command line",
     {},
     {"-platform", "vnc:port={port}"},
     Reach::port,
     "zelvane: removed -platform vnc:port=",
     true},
    {"the VNC platform on the command line, two dashes",
     {},
     {"--platform", "vnc:port={port}"},
     Reach::port,
     "zelvane: removed --platform vnc:port=",
     true},
    // The toolkit's TUIO plugin takes touches from the network.
    {"a network input plugin",
     {{"QT_QPA_GENERIC_PLUGINS", "tuiotouch:udpport={port}"}},
     {},
     Reach::socket,
     "zelvane: QT_QPA_GENERIC_PLUGINS is ignored",
     true},
};

TEST_F(ReleaseStartup, RefusesEveryWayInAndTheDevelopmentBuildTakesThem) {
  zelvane::testing::Xvfb xvfb;
  for (const Way& way : kWays) {
    const Outcome release = start(ZELVANE_SUPERVISOR_RELEASE, way);
    EXPECT_FALSE(release.reached) << way.what << ": the release start-up let it through\n" << release.err;
    EXPECT_TRUE(release.engine_up) << way.what << ": the engine of the release start-up never ran\n" << release.err;
    EXPECT_NE(release.err.find(way.note), std::string::npos) << way.what << "\n" << release.err;
    std::string listening;
    for (const std::string& s : release.listening) listening += s + "\n";
    EXPECT_EQ(listening, "") << way.what << ": the release start-up listens\n" << release.err;

    if (ZELVANE_REMOTE_DEBUGGING_HONOURED) {
      const Outcome dev = start(ZELVANE_SUPERVISOR, way);
      EXPECT_EQ(dev.reached, way.dev_reaches) << way.what << ": the development build\n" << dev.err;
      EXPECT_EQ(dev.err.find(way.note), std::string::npos) << way.what << "\n" << dev.err;
    }
  }
}

}  // namespace
