// Each way a running program's name can hide, against the one-shot pass and
// the check, with real processes: copies of a small helper program
// (hiding_helper.cpp) under a forbidden name of 16 bytes or more, so the
// kernel's short name of it is a cut one.
//
// The table runs as an ordinary user, as applicants do: the system
// administrator may look into every process, so under that account the test
// runs a copy of itself as the user nobody.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "live_processes.h"
#include "zelvane/process_listener/commands.h"
#include "zelvane/testing/recording_app.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelvane::process_listener;
using zelvane::testing::alive;
using zelvane::testing::RecordingApp;
using zelvane::testing::wait_gone;

namespace {

constexpr uid_t kNobody = 65534;

// Removes a folder tree of any depth (paths longer than the system's limit
// included) by walking it relative to its folders.
void remove_tree_at(int parent, const char* name) {
  int dir = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir >= 0) {
    std::vector<std::string> entries;
    if (DIR* d = fdopendir(dup(dir))) {
      while (dirent* e = readdir(d))
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") entries.push_back(e->d_name);
      closedir(d);
    }
    for (auto& e : entries)
      if (unlinkat(dir, e.c_str(), 0) != 0) remove_tree_at(dir, e.c_str());
    close(dir);
  }
  unlinkat(parent, name, AT_REMOVEDIR);
}

// How a program is started for one row of the table.
struct Start {
  std::string file;               // its file name in the folder
  mode_t mode = 0755;             // the copy's permissions
  std::string run_as;             // the name it is started through: the file, or a symbolic link to it
  std::string first_argument;     // its argv[0]
  std::vector<std::string> args;  // the helper's options
  bool deep = false;              // the folder lies deeper than the system's path limit
};

// Programs started in a private folder; whatever still runs at the end is
// ended here.
class Hideouts {
 public:
  Hideouts() {
    std::string tmpl = (fs::temp_directory_path() / "zelvane-hide-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~Hideouts() {
    for (pid_t pid : pids_)
      if (alive(pid)) kill(pid, SIGKILL);
    remove_tree_at(AT_FDCWD, dir_.c_str());
  }

  // Starts the helper as the row says, as no descendant of this test (a middle
  // process starts it and exits), and waits until it has hidden itself.
  pid_t start(const Start& s) {
    const int folder = folder_for(s);
    copy_helper(folder, s.file, s.mode);
    if (s.run_as != s.file && symlinkat(s.file.c_str(), folder, s.run_as.c_str()) != 0)
      throw std::runtime_error("symlink failed");
    int ids[2], ready[2];
    if (pipe(ids) != 0 || pipe(ready) != 0) throw std::runtime_error("pipe failed");
    const std::string path = "./" + s.run_as;
    std::vector<const char*> argv = {s.first_argument.c_str()};
    for (auto& a : s.args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_t middle = fork();
    if (middle < 0) throw std::runtime_error("fork failed");
    if (middle == 0) {
      pid_t pid = fork();
      if (pid == 0) {
        dup2(ready[1], 1);
        if (fchdir(folder) != 0) _exit(126);
        execv(path.c_str(), const_cast<char* const*>(argv.data()));
        _exit(127);
      }
      (void)!write(ids[1], &pid, sizeof pid);
      _exit(0);
    }
    close(ids[1]);
    close(ready[1]);
    close(folder);
    pid_t pid = -1;
    (void)!read(ids[0], &pid, sizeof pid);
    close(ids[0]);
    waitpid(middle, nullptr, 0);
    if (pid <= 0) throw std::runtime_error("no program started");
    pids_.push_back(pid);
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    const bool hidden = poll(&p, 1, 10000) == 1 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    if (!hidden) throw std::runtime_error("the program did not get ready: " + s.file);
    return pid;
  }

 private:
  // The folder of the row's copy, open: the private folder, or a chain of
  // folders below it whose path is longer than 4096 bytes.
  int folder_for(const Start& s) {
    int dir = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!s.deep) return dir;
    const std::string level(200, 'd');
    const std::string top = "deep" + std::to_string(deep_++);
    if (mkdirat(dir, top.c_str(), 0755) != 0) throw std::runtime_error("mkdir failed");
    int next = openat(dir, top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(dir);
    dir = next;
    for (int i = 0; i < 22; ++i) {
      if (mkdirat(dir, level.c_str(), 0755) != 0) throw std::runtime_error("mkdir failed");
      next = openat(dir, level.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      close(dir);
      dir = next;
    }
    return dir;
  }

  static void copy_helper(int folder, const std::string& file, mode_t mode) {
    std::ifstream in(ZELVANE_HIDING_HELPER, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int fd = openat(folder, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (bytes.empty() || fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("copy failed: " + file);
    fchmod(fd, mode);
    close(fd);
  }

  fs::path dir_;
  int deep_ = 0;
  std::vector<pid_t> pids_;
};

std::vector<std::string> strings(const zelvane::Json& j) { return j.get<std::vector<std::string>>(); }

void run_table() {
  ASSERT_NE(geteuid(), 0u) << "run as an ordinary user";
  const std::string token = std::to_string(getpid());
  // 16 bytes or more, and unique to this test in its first 15.
  const std::string name = token + "-gnome-calculator";
  const std::string cut = name.substr(0, 15);
  const std::string other = "other" + token;
  enum class Check { forbidden, allowed, unnamed };
  struct Case {
    const char* way;
    Start start;
    bool ended;            // by the one-shot pass
    std::string reported;  // the name of its "pk-log"
    Check check;
  } cases[] = {
      {"execute-only copy", {name, 0111, name, name, {}}, true, name, Check::forbidden},
      {"execute-only copy started as another (exec -a)", {name, 0111, name, other, {}}, true, cut, Check::forbidden},
      {"non-dumpable", {name, 0755, name, name, {"--non-dumpable"}}, true, name, Check::forbidden},
      {"non-dumpable, renamed (PR_SET_NAME)",
       {name, 0755, name, name, {"--non-dumpable", "--comm", other}},
       true,
       name,
       Check::forbidden},
      {"renamed (PR_SET_NAME)", {name, 0755, name, name, {"--comm", other}}, true, name, Check::forbidden},
      {"started as another (exec -a)", {name, 0755, name, other, {}}, true, name, Check::forbidden},
      {"started through a symbolic link", {name, 0755, other, other, {}}, true, name, Check::forbidden},
      {"path longer than 4096 bytes", {name, 0755, name, "./" + name, {}, true}, true, name, Check::forbidden},
      {"path longer than 4096 bytes, started as another",
       {name, 0755, name, other, {}, true},
       true,
       cut,
       Check::forbidden},
      // What matching by name cannot see: a copy under another name.
      {"execute-only copy under another name", {other, 0111, other, other, {}}, false, "", Check::allowed},
      // Nothing names it: the check reports it, the pass leaves it.
      {"non-dumpable, renamed, arguments cleared",
       {name, 0755, name, name, {"--non-dumpable", "--comm", other, "--clear-arguments"}},
       false,
       "",
       Check::unnamed},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.way);
    Hideouts hideouts;
    const pid_t pid = hideouts.start(c.start);
    const std::vector<std::string> list = {"notepad", name};

    auto status = check_running_programs(list).value();
    auto allowed = strings(status.at("runningProgramsAllowed"));
    auto not_allowed = strings(status.at("runningProcessesNotAllowed"));
    auto has = [](const std::vector<std::string>& v, const std::string& s) {
      return std::find(v.begin(), v.end(), s) != v.end();
    };
    const std::string unnamed = "unnamed process /proc/" + std::to_string(pid) + " (" + other + ")";
    EXPECT_EQ(has(not_allowed, name), c.check == Check::forbidden);
    EXPECT_EQ(has(not_allowed, unnamed), c.check == Check::unnamed);
    if (c.check == Check::allowed) EXPECT_TRUE(has(allowed, other));
    EXPECT_EQ(has(strings(query_blacklisted_processes(list).value()), name), c.check == Check::forbidden);

    RecordingApp app;
    ASSERT_TRUE(kill_blacklisted_processes(app, list).ok());
    std::set<std::pair<std::string, std::string>> logs;
    for (auto& e : app.events_named("pk-log"))
      logs.emplace(e.payload.at("id").get<std::string>(), e.payload.at("name").get<std::string>());
    if (c.ended) {
      EXPECT_EQ(logs, (std::set<std::pair<std::string, std::string>>{{std::to_string(pid), c.reported}}));
      EXPECT_TRUE(wait_gone(pid, 2s)) << "still runs";
    } else {
      EXPECT_TRUE(logs.empty());
      EXPECT_TRUE(alive(pid)) << "was ended";
    }
  }
}

}  // namespace

TEST(HiddenNames, DISABLED_Table) { run_table(); }

TEST(HiddenNames, EveryWayANameCanHide) {
  if (geteuid() != 0) return run_table();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(125);
    execl("/proc/self/exe", "hidden_names", "--gtest_also_run_disabled_tests",
          "--gtest_filter=HiddenNames.DISABLED_Table", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_NE(WEXITSTATUS(status), 125) << "could not become the user nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the table failed as the user nobody (its output is above)";
}
