// The real supervisor under Xvfb, started with each way of opening DevTools on
// the exam window, of running another program as an engine process, of taking
// the engine's sandbox off, of pointing the engine at other files, or of
// serving the window or taking input over the network. The release start-up,
// run as an ordinary user as applicants run it, refuses every one of them (no
// port opens, the wrapper never runs, no file of another folder is mapped,
// every engine process stays sandboxed, the process tree holds no listening
// socket but its one-instance socket, one line on standard error); run as root
// it does not start at all. The development build, started the same way, shows
// that each way does get in.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// Whether every engine process among root's descendants runs sandboxed: none
// was started with --no-sandbox, and a page process (forked by a zygote) runs
// under a seccomp filter. False before a page process runs.
bool engine_sandboxed(pid_t root) {
  std::map<pid_t, pid_t> parent = process_parents();
  bool page_filtered = false;
  for (const auto& [pid, ppid] : parent) {
    if (pid == root || !descends_from(pid, root, parent)) continue;
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string cmdline = read_file(proc + "/cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.find(" --no-sandbox") != std::string::npos) return false;
    const bool page =
        read_file("/proc/" + std::to_string(ppid) + "/cmdline").find("--type=zygote") != std::string::npos;
    if (page && read_file(proc + "/status").find("Seccomp:\t2") != std::string::npos) page_filtered = true;
  }
  return page_filtered;
}

// Whether a process among root and its descendants maps a file under folder.
bool maps_file_under(pid_t root, const fs::path& folder) {
  std::map<pid_t, pid_t> parent = process_parents();
  for (const auto& [pid, ppid] : parent)
    if (descends_from(pid, root, parent) &&
        read_file("/proc/" + std::to_string(pid) + "/maps").find(" " + folder.string() + "/") != std::string::npos)
      return true;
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
    if (inodes.count(inode) && listens && path.find(instance_key) == std::string::npos) found.push_back("unix " + path);
  }
  return found;
}

// What a way in does once it gets through.
enum class Reach {
  port,  // something listens on {port} (DevTools, a VNC server)
  // the marker exists: the wrapper ran as an engine process, or the probe
  // library was loaded (it also marks its own folder)
  wrapper,
  socket,       // the process tree holds a listening socket of any kind
  unsandboxed,  // an engine process runs without the sandbox
  mapped,       // a process of the tree maps a file of the folder {foreign}
  nothing,      // nothing to see from outside (the note alone tells)
};

struct Way {
  const char* what;
  // "{port}", "{wrapper}", "{marker}" (the file the wrapper and the probe
  // plugin make), "{foreign}" (a folder with copies of the engine's
  // resources and translations) and "{drivers}" (a folder of the user's with
  // the probe library under the names of the graphics drivers) are filled in.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<std::string> args;
  Reach reach;       // how to see that the way got in
  const char* note;  // in the release build's line on standard error ("" for none)
  bool dev_reaches;  // whether the development build takes it
  // When set, the program runs as a copy in a folder of its own with this
  // beside it: a qt.conf or qt6.conf that names the wrapper's folder as the
  // engine's process folder, "plugin": a toolkit plugin that says when it is
  // loaded, in the folder of its kind, or "preload": that library in place of
  // the one the program preloads into the engine's processes.
  const char* beside = nullptr;
};

// The user the release program runs as when the tests run as root: one of its
// own, not used by anything else on the machine.
constexpr uid_t kApplicant = 47391;

// Who starts the program: an applicant (the applicant's user when the tests
// run as root), the tests themselves as the end-to-end harness does (as root
// with the sandbox switched off), or root as it is.
enum class User { applicant, tests, root };

class ReleaseStartup : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/zelvane-release-startup-XXXXXX";
    root_ = ::mkdtemp(pattern);
    // The applicant's user reaches the folder, its programs and the wrapper,
    // and writes only in the folders it owns.
    ::chmod(root_.c_str(), 0755);
    const fs::path shared = own_folder("shared");
    marker_ = shared / "wrapper-ran";
    wrapper_ = root_ / "engine-wrapper.sh";
    std::ofstream(wrapper_) << "#!/bin/sh\ntouch '" << marker_.string() << "'\nexec \"" ZELVANE_ENGINE_PROCESS
                            << "\" \"$@\"\n";
    ::chmod(wrapper_.c_str(), 0755);
    // The engine's resources and translations, copied to a folder of the
    // user's choosing.
    foreign_ = root_ / "foreign";
    fs::create_directories(foreign_ / "qtwebengine_locales");
    for (const auto& entry : fs::directory_iterator(ZELVANE_ENGINE_RESOURCES))
      fs::copy_file(entry.path(), foreign_ / entry.path().filename());
    fs::copy_file(fs::path(ZELVANE_ENGINE_LOCALES) / "en-US.pak", foreign_ / "qtwebengine_locales" / "en-US.pak");
    fs::permissions(foreign_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    // The release program as an applicant has it (the build folder may be
    // out of the applicant's reach).
    release_ = root_ / "release" / "supervisor";
    fs::create_directories(release_.parent_path());
    fs::copy_file(ZELVANE_SUPERVISOR_RELEASE, release_);
    // The user's own graphics drivers: the probe library as the software
    // rasteriser that the drivers' loader picks on a virtual X server.
    drivers_ = own_folder("drivers");
    for (const char* name : {"swrast_dri.so", "kms_swrast_dri.so"}) {
      fs::copy_file(ZELVANE_PROBE_PLUGIN, drivers_ / name);
      if (as_root()) EXPECT_EQ(::chown((drivers_ / name).c_str(), kApplicant, kApplicant), 0);
    }
  }

  // Whether the probe library marked its folder (the drivers' or the
  // folders of the copy this start runs).
  bool probe_loaded() const {
    std::error_code ec;
    if (fs::exists(drivers_ / "zelvane-probe-loaded", ec)) return true;
    return !copy_.empty() && (fs::exists(copy_ / "zelvane-probe-loaded", ec) ||
                              fs::exists(copy_ / "platforminputcontexts" / "zelvane-probe-loaded", ec));
  }

  bool as_root() const { return ::getuid() == 0; }

  // A folder under root_ that the applicant's user owns.
  fs::path own_folder(const std::string& name) const {
    const fs::path dir = root_ / name;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0700);
    if (as_root()) EXPECT_EQ(::chown(dir.c_str(), kApplicant, kApplicant), 0) << dir;
    return dir;
  }

  // A copy of program in a folder of its own with `beside` beside it (Way).
  // The toolkit's settings file names a folder holding the wrapper as the
  // engine's process folder and the installed toolkit's folders for the rest.
  fs::path copy_with(const char* program, std::string_view beside) {
    const fs::path dir = root_ / ("copy-" + std::to_string(++copies_));
    fs::create_directories(dir);
    const fs::path copy = dir / "supervisor";
    fs::copy_file(program, copy);
    if (beside == "plugin") {
      fs::create_directories(dir / "platforminputcontexts");
      fs::copy_file(ZELVANE_PROBE_PLUGIN, dir / "platforminputcontexts" / "libzelvaneprobe.so");
    } else if (beside == "preload") {
      fs::copy_file(ZELVANE_PROBE_PLUGIN, dir / "libzelvane_vpx_one_thread.so");
    } else {
      fs::create_directories(dir / "libexec");
      fs::copy_file(wrapper_, dir / "libexec" / "QtWebEngineProcess");
      std::istringstream installed(read_file(ZELVANE_INSTALLED_QT_CONF));
      std::ofstream conf(dir / beside);
      for (std::string line; std::getline(installed, line);)
        conf << (line.starts_with("LibraryExecutables=") ? "LibraryExecutables=" + (dir / "libexec").string() : line)
             << "\n";
    }
    // The copy is the user's, as a copy an applicant makes.
    if (as_root()) {
      EXPECT_EQ(::chown(dir.c_str(), kApplicant, kApplicant), 0);
      for (const auto& entry : fs::recursive_directory_iterator(dir))
        EXPECT_EQ(::lchown(entry.path().c_str(), kApplicant, kApplicant), 0) << entry.path();
    }
    return copy;
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string fill(std::string text, int port) const {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{port}", std::to_string(port)},
                              {"{wrapper}", wrapper_.string()},
                              {"{marker}", marker_.string()},
                              {"{foreign}", foreign_.string()},
                              {"{drivers}", drivers_.string()}}) {
      for (auto at = text.find(key); at != std::string::npos; at = text.find(key)) text.replace(at, key.size(), value);
    }
    return text;
  }

  struct Outcome {
    bool reached = false;  // the port opened or the wrapper ran
    bool engine_up = false;
    bool sandboxed = false;              // every engine process, once the engine ran
    bool exited = false;                 // the program ended by itself
    int status = 0;                      // its wait status then
    std::vector<std::string> listening;  // the process tree's listening sockets, once the engine ran
    std::string err;
  };

  // Starts program the way `way` says, waits for the way to reach the engine
  // or (when it does not) for the engine's renderer, then ends the program.
  Outcome start(const char* program, const Way& way, User user) {
    const int port = free_port();
    fs::remove(marker_);
    fs::remove(drivers_ / "zelvane-probe-loaded");
    const std::string n = std::to_string(++starts_);
    const bool drop = user == User::applicant && as_root();
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string var = *e;
      if (drop && (var.starts_with("HOME=") || var.starts_with("XDG_RUNTIME_DIR=") || var.starts_with("TMPDIR=")))
        continue;
      if (!var.starts_with("QTWEBENGINE_") || (user == User::tests && var.starts_with("QTWEBENGINE_DISABLE_SANDBOX=")))
        env.push_back(var);
    }
    const std::string key = "release-startup-" + std::to_string(::getpid()) + "-" + n;
    env.push_back("ZELVANE_INSTANCE_KEY=" + key);
    if (drop) {
      const fs::path home = own_folder("home-" + n);
      env.push_back("HOME=" + home.string());
      env.push_back("XDG_RUNTIME_DIR=" + own_folder("run-" + n).string());
      env.push_back("ZELVANE_PROFILE_DIR=" + (home / "profile").string());
    } else {
      env.push_back("ZELVANE_PROFILE_DIR=" + (root_ / ("profile-" + n)).string());
      if (user == User::tests && as_root()) env.push_back("QTWEBENGINE_DISABLE_SANDBOX=1");
    }
    for (const auto& [k, v] : way.env) env.push_back(k + "=" + fill(v, port));
    const std::string path = way.beside ? copy_with(program, way.beside).string() : program;
    copy_ = way.beside ? fs::path(path).parent_path() : fs::path();
    std::vector<std::string> args = {path};
    for (const auto& a : way.args) args.push_back(fill(a, port));

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const fs::path err = root_ / ("stderr-" + n);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(null_fd, 1);
      ::dup2(err_fd, 2);
      if (drop && (::setgroups(0, nullptr) != 0 || ::setgid(kApplicant) != 0 || ::setuid(kApplicant) != 0)) _exit(126);
      ::execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    ::close(err_fd);
    ::close(null_fd);
    EXPECT_GT(pid, 0) << path;
    Outcome out;
    if (pid <= 0) return out;

    const auto deadline = std::chrono::steady_clock::now() + 40s;
    std::chrono::steady_clock::time_point up{};
    while (std::chrono::steady_clock::now() < deadline) {
      out.reached = way.reach == Reach::wrapper ? fs::exists(marker_) || probe_loaded()
                                                : way.reach == Reach::port && port_open(port);
      if (out.reached) break;
      if (!out.engine_up && page_process_runs(pid)) {
        out.engine_up = true;
        up = std::chrono::steady_clock::now();
      }
      // Once the page's renderer runs, the engine had every chance to open it.
      if (out.engine_up && std::chrono::steady_clock::now() - up > 2s) {
        out.listening = listening_sockets(pid, key);
        out.sandboxed = engine_sandboxed(pid);
        const bool mapped = maps_file_under(pid, foreign_);
        out.reached = (way.reach == Reach::socket && !out.listening.empty()) ||
                      (way.reach == Reach::unsandboxed && !out.sandboxed) || (way.reach == Reach::mapped && mapped);
        break;
      }
      if (::waitpid(pid, &out.status, WNOHANG) == pid) {
        out.exited = true;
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
    // A library's mark made as the program ended counts too.
    if (way.reach == Reach::wrapper) out.reached = out.reached || fs::exists(marker_) || probe_loaded();
    out.err = read_file(err);
    return out;
  }

  fs::path root_, marker_, wrapper_, foreign_, release_, drivers_, copy_;
  int starts_ = 0, copies_ = 0;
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
    // The engine's sandbox, taken off or weakened from outside.
    {"the engine's sandbox switched off",
     {{"QTWEBENGINE_DISABLE_SANDBOX", "1"}},
     {},
     Reach::unsandboxed,
     "zelvane: QTWEBENGINE_DISABLE_SANDBOX is ignored",
     true},
    {"the engine's sandbox left open to debuggers",
     {{"CHROME_SANDBOX_DEBUGGING", "1"}},
     {},
     Reach::nothing,
     "zelvane: CHROME_SANDBOX_DEBUGGING is ignored",
     false},
    // Another folder of the engine's process, resources, translations or
    // dictionaries: in the environment, or in a qt.conf (or qt6.conf) beside
    // a copy of the program, which the toolkit reads for all its folders.
    {"the engine's process folder in a qt.conf beside a copy", {}, {}, Reach::wrapper, "", true, "qt.conf"},
    {"the engine's process folder in a qt6.conf beside a copy", {}, {}, Reach::wrapper, "", true, "qt6.conf"},
    // The toolkit also looks for plugins in the program's folder; an input
    // context is loaded by the name in QT_IM_MODULE.
    {"a plugin beside a copy",
     {{"QT_IM_MODULE", "zelvaneprobe"}, {"ZELVANE_PROBE_MARKER", "{marker}"}},
     {},
     Reach::wrapper,
     "",
     true,
     "plugin"},
    // The library the program preloads into the engine's processes, beside a
    // copy: any library of the user's.
    {"a preload library beside a copy",
     {{"ZELVANE_PROBE_MARKER", "{marker}"}},
     {},
     Reach::wrapper,
     "libzelvane_vpx_one_thread.so is not loaded into the engine's processes",
     true,
     "preload"},
    {"the engine's resources from another folder",
     {{"QTWEBENGINE_RESOURCES_PATH", "{foreign}"}},
     {},
     Reach::mapped,
     "zelvane: QTWEBENGINE_RESOURCES_PATH is ignored",
     true},
    {"the engine's translations from another folder",
     {{"QTWEBENGINE_LOCALES_PATH", "{foreign}/qtwebengine_locales"}},
     {},
     Reach::mapped,
     "zelvane: QTWEBENGINE_LOCALES_PATH is ignored",
     true},
    // Read only once spelling is checked, which the pages do not ask for.
    {"the engine's dictionaries from another folder",
     {{"QTWEBENGINE_DICTIONARIES_PATH", "{foreign}"}},
     {},
     Reach::nothing,
     "zelvane: QTWEBENGINE_DICTIONARIES_PATH is ignored",
     false},
    // Below the toolkit, the graphics drivers' loader takes its folder from
    // the environment; the start-up's OpenGL context loads the driver into
    // the program's own, unsandboxed process.
    {"the user's graphics drivers",
     {{"LIBGL_DRIVERS_PATH", "{drivers}"}},
     {},
     Reach::wrapper,
     "zelvane: LIBGL_DRIVERS_PATH is ignored",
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
  // Without -noreset the server resets whenever its last client leaves, and a
  // program that connects during the reset waits for it for ever.
  zelvane::testing::Xvfb xvfb(1280, 1024, 24, std::vector<std::string>{"-noreset"});
  for (const Way& way : kWays) {
    const Outcome release = start(release_.c_str(), way, User::applicant);
    EXPECT_FALSE(release.reached) << way.what << ": the release start-up let it through\n" << release.err;
    EXPECT_TRUE(release.engine_up) << way.what << ": the engine of the release start-up never ran\n" << release.err;
    EXPECT_TRUE(release.sandboxed) << way.what << ": the release start-up runs the engine unsandboxed\n" << release.err;
    EXPECT_NE(release.err.find(way.note), std::string::npos) << way.what << "\n" << release.err;
    std::string listening;
    for (const std::string& s : release.listening) listening += s + "\n";
    EXPECT_EQ(listening, "") << way.what << ": the release start-up listens\n" << release.err;

    if (ZELVANE_REMOTE_DEBUGGING_HONOURED) {
      const Outcome dev = start(ZELVANE_SUPERVISOR, way, User::tests);
      EXPECT_EQ(dev.reached, way.dev_reaches) << way.what << ": the development build (engine up: " << dev.engine_up
                                              << ", ended: " << dev.exited << ", wait status " << dev.status << ")\n"
                                              << dev.err;
      if (*way.note) EXPECT_EQ(dev.err.find(way.note), std::string::npos) << way.what << "\n" << dev.err;
    }
  }
}

// As root the engine cannot sandbox its processes: the release start-up ends
// at once with its reason and how to start it, with or without the sandbox
// switched off from outside; no engine process runs.
TEST_F(ReleaseStartup, DoesNotStartAsRoot) {
  if (!as_root()) GTEST_SKIP() << "needs root";
  zelvane::testing::Xvfb xvfb;
  const Way kAsRoot[] = {
      {"as root", {}, {}, Reach::nothing, "", false},
      {"as root with the sandbox switched off", {{"QTWEBENGINE_DISABLE_SANDBOX", "1"}}, {}, Reach::nothing, "", false},
  };
  for (const Way& way : kAsRoot) {
    const Outcome release = start(release_.c_str(), way, User::root);
    EXPECT_TRUE(release.exited) << way.what << "\n" << release.err;
    EXPECT_FALSE(release.engine_up) << way.what << "\n" << release.err;
    EXPECT_TRUE(WIFEXITED(release.status) && WEXITSTATUS(release.status) == 101)
        << way.what << ": wait status " << release.status << "\n"
        << release.err;
    EXPECT_EQ(release.err,
              "zelvane: this build does not run as root, where the web engine cannot sandbox the exam pages; "
              "start supervisor as an ordinary user (not with sudo or su)\n")
        << way.what;
  }
}

}  // namespace
