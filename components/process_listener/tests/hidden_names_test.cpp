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
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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
using zelvane::testing::ReplyProbe;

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
enum class Through {
  file,        // its file, or a symbolic link to it
  loader,      // the system's dynamic loader, which runs the file
  memfd_path,  // a memory file holding a copy, run through /proc/self/fd/N
  memfd_fd,    // a memory file holding a copy, run from its descriptor (fexecve)
};

struct Start {
  std::string file;               // its file name in the folder
  mode_t mode = 0755;             // the copy's permissions
  std::string run_as;             // the name it is started through: the file, or a symbolic link to it
  std::string first_argument;     // its argv[0]
  std::vector<std::string> args;  // the helper's options
  bool deep = false;              // the folder lies deeper than the system's path limit
  Through through = Through::file;
  std::vector<std::string> loader;  // Through::loader: the loader's path and its options, before ./run_as
  std::string memfd;                // Through::memfd_*: the memory file's name
};

std::string helper_bytes() {
  std::ifstream in(ZELVANE_HIDING_HELPER, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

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
    for (auto& [pid, pipes] : running_) {
      if (alive(pid)) kill(pid, SIGKILL);
      close(pipes.first);
      close(pipes.second);
    }
    remove_tree_at(AT_FDCWD, dir_.c_str());
  }

  // Puts a copy of the helper into the private folder.
  void copy(const std::string& file, mode_t mode = 0755) {
    int folder = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    copy_helper(folder, file, mode);
    close(folder);
  }

  // Starts the helper as the row says, as no descendant of this test (a middle
  // process starts it and exits), and waits until it has hidden itself.
  pid_t start(const Start& s) {
    const int folder = folder_for(s);
    copy_helper(folder, s.file, s.mode);
    if (s.run_as != s.file && symlinkat(s.file.c_str(), folder, s.run_as.c_str()) != 0)
      throw std::runtime_error("symlink failed");
    int ids[2], ready[2], input[2];
    if (pipe(ids) != 0 || pipe2(ready, O_CLOEXEC) != 0 || pipe2(input, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    const std::string path = "./" + s.run_as;
    std::vector<std::string> words;
    std::string exec_path = path;
    if (s.through == Through::loader) {
      words = s.loader;
      words.push_back(path);
      exec_path = s.loader.at(0);
    } else {
      words.push_back(s.first_argument);
    }
    words.insert(words.end(), s.args.begin(), s.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    const std::string bytes = s.through == Through::memfd_path || s.through == Through::memfd_fd ? helper_bytes() : "";
    pid_t middle = fork();
    if (middle < 0) throw std::runtime_error("fork failed");
    if (middle == 0) {
      pid_t pid = fork();
      if (pid == 0) {
        dup2(ready[1], 1);
        dup2(input[0], 0);
        if (fchdir(folder) != 0) _exit(126);
        if (s.through == Through::memfd_path || s.through == Through::memfd_fd) {
          int fd = memfd_create(s.memfd.c_str(), 0);
          if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) _exit(126);
          if (s.through == Through::memfd_fd) {
            fexecve(fd, argv.data(), environ);
          } else {
            char fd_path[32];
            std::snprintf(fd_path, sizeof fd_path, "/proc/self/fd/%d", fd);
            execv(fd_path, argv.data());
          }
          _exit(127);
        }
        execv(exec_path.c_str(), argv.data());
        _exit(127);
      }
      (void)!write(ids[1], &pid, sizeof pid);
      _exit(0);
    }
    close(ids[1]);
    close(ready[1]);
    close(input[0]);
    close(folder);
    pid_t pid = -1;
    (void)!read(ids[0], &pid, sizeof pid);
    close(ids[0]);
    waitpid(middle, nullptr, 0);
    if (pid <= 0) throw std::runtime_error("no program started");
    running_[pid] = {ready[0], input[1]};
    if (!await_ready(pid)) throw std::runtime_error("the program did not get ready: " + s.file);
    return pid;
  }

  // Lets a helper started with --then-exec become the next program, and waits
  // until that one is ready.
  void become_next(pid_t pid) {
    auto& pipes = running_.at(pid);
    if (write(pipes.second, "x", 1) != 1 || !await_ready(pid))
      throw std::runtime_error("the next program did not get ready");
  }

 private:
  bool await_ready(pid_t pid) {
    pollfd p{running_.at(pid).first, POLLIN, 0};
    char byte = 0;
    return poll(&p, 1, 10000) == 1 && read(p.fd, &byte, 1) == 1;
  }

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
    const std::string bytes = helper_bytes();
    int fd = openat(folder, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
    if (fd < 0 && errno == EEXIST) return;
    if (bytes.empty() || fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
      throw std::runtime_error("copy failed: " + file);
    fchmod(fd, mode);
    close(fd);
  }

  fs::path dir_;
  int deep_ = 0;
  std::map<pid_t, std::pair<int, int>> running_;  // id -> its ready byte's pipe, its input pipe
};

std::vector<std::string> strings(const zelvane::Json& j) { return j.get<std::vector<std::string>>(); }

std::set<std::pair<std::string, std::string>> events_of(const RecordingApp& app, std::string_view event) {
  std::set<std::pair<std::string, std::string>> out;
  for (auto& e : app.events_named(event))
    out.emplace(e.payload.at("id").get<std::string>(), e.payload.at("name").get<std::string>());
  return out;
}

bool has(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The system's dynamic loader as programs name it, and its real path.
const std::string kLoader = "/lib64/ld-linux-x86-64.so.2";
const std::string kLoaderReal = fs::canonical(kLoader).string();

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
      {"run by the dynamic loader",
       {.file = name, .run_as = name, .through = Through::loader, .loader = {kLoader}},
       true,
       name,
       Check::forbidden},
      {"run by the loader's real path, with its options",
       {.file = name,
        .run_as = name,
        .through = Through::loader,
        .loader = {kLoaderReal, "--inhibit-cache", "--library-path", other, "--argv0", other, "--preload", "",
                   "--inhibit-rpath", ""}},
       true,
       name,
       Check::forbidden},
      {"run by the loader, non-dumpable",
       {.file = name,
        .run_as = name,
        .args = {"--non-dumpable"},
        .through = Through::loader,
        .loader = {kLoader, "--inhibit-cache"}},
       true,
       name,
       Check::forbidden},
      {"run by the loader, non-dumpable, renamed",
       {.file = name,
        .run_as = name,
        .args = {"--non-dumpable", "--comm", other},
        .through = Through::loader,
        .loader = {kLoader, "--argv0", other}},
       true,
       name,
       Check::forbidden},
      {"run from a memory file through /proc/self/fd",
       {.file = other, .run_as = other, .first_argument = other, .through = Through::memfd_path, .memfd = name},
       true,
       name,
       Check::forbidden},
      {"run from a memory file's descriptor, the name a path",
       {.file = other,
        .run_as = other,
        .first_argument = other,
        .through = Through::memfd_fd,
        .memfd = "folder/" + name},
       true,
       name,
       Check::forbidden},
      // What matching by name cannot see: a copy under another name, and an
      // allowed program that the loader runs with the forbidden name as an
      // option's value.
      {"execute-only copy under another name", {other, 0111, other, other, {}}, false, "", Check::allowed},
      {"the name as the loader's option values",
       {.file = other,
        .run_as = other,
        .through = Through::loader,
        .loader = {kLoader, "--library-path", name, "--argv0", name}},
       false,
       "",
       Check::allowed},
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
    const std::string unnamed = "unnamed process /proc/" + std::to_string(pid) + " (" + other + ")";
    EXPECT_EQ(has(not_allowed, name), c.check == Check::forbidden);
    EXPECT_EQ(has(not_allowed, unnamed), c.check == Check::unnamed);
    if (c.check == Check::allowed) EXPECT_TRUE(has(allowed, other));
    EXPECT_EQ(has(strings(query_blacklisted_processes(list).value()), name), c.check == Check::forbidden);
    // Run by the loader or from a memory file, and not renamed: the process's
    // name is the program's.
    if (c.start.through != Through::file && !has(c.start.args, "--comm") && c.check == Check::forbidden)
      EXPECT_TRUE(has(strings(query_all_processes().value()), name));

    RecordingApp app;
    ASSERT_TRUE(kill_blacklisted_processes(app, list).ok());
    const auto logs = events_of(app, "pk-log");
    if (c.ended) {
      EXPECT_EQ(logs, (std::set<std::pair<std::string, std::string>>{{std::to_string(pid), c.reported}}));
      // Reported only once it has ended: no waiting here.
      EXPECT_FALSE(alive(pid)) << "reported as ended, still runs";
    } else {
      EXPECT_TRUE(logs.empty());
      EXPECT_TRUE(alive(pid)) << "was ended";
    }
    EXPECT_TRUE(events_of(app, "pk-not-ended").empty());
  }
}

// A process keeps its id and start time when it runs another program: a pass
// that has already looked at it must see the forbidden program it became.
void run_becoming_table() {
  ASSERT_NE(geteuid(), 0u) << "run as an ordinary user";
  const std::string token = std::to_string(getpid());
  const std::string name = token + "-gnome-calculator";
  const std::string other = "other" + token;
  const std::string comm = "renamed" + token;
  struct Case {
    const char* way;
    Start first;
  } cases[] = {
      {"a readable program",
       {.file = other, .run_as = other, .first_argument = other, .args = {"--then-exec", "./" + name, name}}},
      // Before and after: the same short name, which the program gives itself
      // again, and no executable to read; only the first argument differs.
      {"a non-dumpable program that keeps its short name",
       {.file = other,
        .run_as = other,
        .first_argument = other,
        .args = {"--non-dumpable", "--comm", comm, "--then-exec", "./" + name, name, "--non-dumpable", "--comm",
                 comm}}},
      // The loader before and after, with another program.
      {"the loader running another program",
       {.file = other,
        .run_as = other,
        .args = {"--then-exec", kLoader, kLoader, "./" + name},
        .through = Through::loader,
        .loader = {kLoader}}},
      {"the loader running another program, non-dumpable",
       {.file = other,
        .run_as = other,
        .args = {"--non-dumpable", "--then-exec", kLoader, kLoader, "./" + name, "--non-dumpable"},
        .through = Through::loader,
        .loader = {kLoader}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.way);
    Hideouts hideouts;
    hideouts.copy(name);
    const pid_t pid = hideouts.start(c.first);
    const std::vector<std::string> list = {name};
    RecordingApp app;
    ASSERT_TRUE(kill_blacklisted_processes(app, list).ok());
    EXPECT_FALSE(has(strings(check_running_programs(list).value().at("runningProcessesNotAllowed")), name));
    EXPECT_TRUE(events_of(app, "pk-log").empty());
    ASSERT_TRUE(alive(pid));

    hideouts.become_next(pid);
    EXPECT_TRUE(has(strings(check_running_programs(list).value().at("runningProcessesNotAllowed")), name));
    ASSERT_TRUE(kill_blacklisted_processes(app, list).ok());
    EXPECT_EQ(events_of(app, "pk-log"), (std::set<std::pair<std::string, std::string>>{{std::to_string(pid), name}}));
    EXPECT_FALSE(alive(pid)) << "reported as ended, still runs";
  }
}

// A forbidden program of another user (here the system administrator's),
// which an ordinary user may not end: never reported as ended, reported once
// as not ended by the one-shot pass and once by the loop however many cycles
// it runs, and still listed by the check. A copy of this user's own beside it
// is ended and reported as such.
void run_cannot_end() {
  ASSERT_NE(geteuid(), 0u) << "run as an ordinary user";
  const char* theirs_id = std::getenv("ZELVANE_TEST_OTHER_USERS_PID");
  const char* theirs_name = std::getenv("ZELVANE_TEST_OTHER_USERS_NAME");
  ASSERT_TRUE(theirs_id && theirs_name);
  const pid_t theirs = static_cast<pid_t>(std::atoi(theirs_id));
  const std::string name = theirs_name;
  const std::vector<std::string> list = {name};
  const std::set<std::pair<std::string, std::string>> not_ended = {{theirs_id, name}};
  ASSERT_TRUE(alive(theirs));

  Hideouts hideouts;
  pid_t mine = hideouts.start({name, 0755, name, name, {}});
  RecordingApp app;
  ASSERT_TRUE(kill_blacklisted_processes(app, list).ok());
  EXPECT_EQ(events_of(app, "pk-log"), (std::set<std::pair<std::string, std::string>>{{std::to_string(mine), name}}));
  EXPECT_FALSE(alive(mine)) << "reported as ended, still runs";
  EXPECT_EQ(events_of(app, "pk-not-ended"), not_ended);
  EXPECT_EQ(app.events_named("pk-not-ended").size(), 1u);
  EXPECT_TRUE(alive(theirs));
  EXPECT_TRUE(has(strings(check_running_programs(list).value().at("runningProcessesNotAllowed")), name));

  RecordingApp looped;
  ReplyProbe probe;
  mine = hideouts.start({name, 0755, name, name, {}});
  looped.executor().post([&] { start_process_killer(looped, list, probe.reply()); });
  ASSERT_TRUE(looped.wait_for("pk-log", 1, 3s));
  std::this_thread::sleep_for(2500ms);  // three cycles or more
  stop_process_killer();
  ASSERT_TRUE(probe.get(5s).ok());
  EXPECT_EQ(events_of(looped, "pk-log"), (std::set<std::pair<std::string, std::string>>{{std::to_string(mine), name}}));
  EXPECT_EQ(looped.events_named("pk-log").size(), 1u);
  EXPECT_EQ(events_of(looped, "pk-not-ended"), not_ended);
  EXPECT_EQ(looped.events_named("pk-not-ended").size(), 1u);
  EXPECT_TRUE(alive(theirs));
  EXPECT_TRUE(has(strings(check_running_programs(list).value().at("runningProcessesNotAllowed")), name));
}

// Runs one of the disabled tests below in a copy of this test program as the
// user nobody; extra_env is added to its environment.
void run_as_nobody(const char* filter, std::vector<std::string> extra_env = {}) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(125);
    for (auto& e : extra_env) putenv(e.data());
    const std::string filter_arg = std::string("--gtest_filter=") + filter;
    execl("/proc/self/exe", "hidden_names", "--gtest_also_run_disabled_tests", filter_arg.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  ASSERT_NE(WEXITSTATUS(status), 125) << "could not become the user nobody";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the table failed as the user nobody (its output is above)";
}

}  // namespace

TEST(HiddenNames, DISABLED_Table) { run_table(); }

TEST(HiddenNames, EveryWayANameCanHide) {
  if (geteuid() != 0) return run_table();
  run_as_nobody("HiddenNames.DISABLED_Table");
}

TEST(HiddenNames, DISABLED_BecomingTable) { run_becoming_table(); }

TEST(HiddenNames, AProcessThatBecomesAForbiddenProgramIsCaught) {
  if (geteuid() != 0) return run_becoming_table();
  run_as_nobody("HiddenNames.DISABLED_BecomingTable");
}

TEST(CannotEnd, DISABLED_AsOrdinaryUser) { run_cannot_end(); }

TEST(CannotEnd, AnotherUsersProgramIsReportedOnceAsNotEnded) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a process of another user: run as the system administrator";
  Hideouts hideouts;
  const std::string name = "calc" + std::to_string(getpid());
  const pid_t theirs = hideouts.start({name, 0755, name, name, {}});
  run_as_nobody("CannotEnd.DISABLED_AsOrdinaryUser",
                {"ZELVANE_TEST_OTHER_USERS_PID=" + std::to_string(theirs), "ZELVANE_TEST_OTHER_USERS_NAME=" + name});
  EXPECT_TRUE(alive(theirs));
}
