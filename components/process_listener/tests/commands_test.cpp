// The commands against real processes: copies of /bin/sleep started under
// forbidden-looking names in a private folder. Every name carries this test
// process's id, so tests running side by side never match each other's copies.
#include "zelvane/process_listener/commands.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "zelvane/platform/processes.h"
#include "zelvane/process_listener/matching.h"
#include "live_processes.h"
#include "zelvane/testing/recording_app.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace zelvane::process_listener;
using zelvane::Json;
using zelvane::testing::alive;
using zelvane::testing::RecordingApp;
using zelvane::testing::ReplyProbe;

namespace {

const std::string kToken = std::to_string(getpid());

std::string exe_target(pid_t pid) {
  std::error_code ec;
  auto target = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : target.string();
}

// Programs this test starts; whatever is still running at the end is ended here.
// A started program is no descendant of this test (the commands never end
// their own program's descendants): an intermediate process starts it and
// exits at once, so it is handed to the system's reaper.
class Programs {
 public:
  Programs() {
    std::string tmpl = (fs::temp_directory_path() / "zelvane-pl-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
  }
  ~Programs() {
    end_children();
    for (pid_t pid : pids_)
      if (alive(pid)) kill(pid, SIGKILL);
    fs::remove_all(dir_);
  }

  // Starts a copy of /bin/sleep under file_name and waits until it runs as that file. The copy
  // is started by a short-lived middle process, so it is no descendant of this test.
  pid_t start(const std::string& file_name) { return start_through_middle(file_name, false); }

  // Starts a copy as a child of this test (a descendant, as the window's
  // engine processes are of the program). Ended by the destructor.
  pid_t start_child(const std::string& file_name) {
    std::string p = copy_of(file_name);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      execl(p.c_str(), file_name.c_str(), "120", static_cast<char*>(nullptr));
      _exit(127);
    }
    children_.push_back(pid);
    pids_.push_back(pid);
    await_exec(pid, p);
    return pid;
  }

  // Starts a copy as a grandchild of this test: a child of a child that
  // waits for it. Returns the copy's id.
  pid_t start_grandchild(const std::string& file_name) { return start_through_middle(file_name, true); }

  // As start(), in a session of its own.
  pid_t start_in_new_session(const std::string& file_name) { return start_through_middle(file_name, false, true); }

  // Forks a middle process that starts the copy; the middle either waits for
  // it (the copy stays a descendant) or exits at once (the copy is orphaned).
  pid_t start_through_middle(const std::string& file_name, bool middle_waits, bool new_session = false) {
    std::string p = copy_of(file_name);
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
    pid_t middle = fork();
    if (middle < 0) throw std::runtime_error("fork failed");
    if (middle == 0) {
      close(fds[0]);
      pid_t pid = fork();
      if (pid == 0) {
        close(fds[1]);
        if (new_session) setsid();
        execl(p.c_str(), file_name.c_str(), "120", static_cast<char*>(nullptr));
        _exit(127);
      }
      (void)!write(fds[1], &pid, sizeof pid);
      close(fds[1]);
      if (middle_waits) waitpid(pid, nullptr, 0);
      _exit(0);
    }
    close(fds[1]);
    pid_t pid = -1;
    (void)!read(fds[0], &pid, sizeof pid);
    close(fds[0]);
    if (middle_waits)
      children_.push_back(middle);
    else
      waitpid(middle, nullptr, 0);
    if (pid <= 0) throw std::runtime_error("program did not start: " + p);
    pids_.push_back(pid);
    await_exec(pid, p);
    return pid;
  }

  bool running(pid_t pid) const { return alive(pid); }
  bool wait_gone(pid_t pid, std::chrono::milliseconds timeout) const { return zelvane::testing::wait_gone(pid, timeout); }
  const fs::path& dir() const { return dir_; }

  // Ends and reaps the children started with start_child().
  void end_children() {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    children_.clear();
  }

 private:
  std::string copy_of(const std::string& file_name) {
    fs::path path = dir_ / file_name;
    if (!fs::exists(path)) fs::copy_file("/bin/sleep", path);
    return path.string();
  }
  static void await_exec(pid_t pid, const std::string& path) {
    for (int i = 0; i < 400 && exe_target(pid) != path; ++i) std::this_thread::sleep_for(5ms);
    if (exe_target(pid) != path) throw std::runtime_error("program did not start: " + path);
  }

  fs::path dir_;
  std::vector<pid_t> pids_;
  std::vector<pid_t> children_;
};

std::vector<std::string> strings(const Json& j) { return j.get<std::vector<std::string>>(); }

long count_of(const std::vector<std::string>& v, const std::string& s) { return std::count(v.begin(), v.end(), s); }

std::set<std::pair<std::string, std::string>> pk_logs(const RecordingApp& app) {
  std::set<std::pair<std::string, std::string>> out;
  for (auto& e : app.events_named("pk-log"))
    out.emplace(e.payload.at("id").get<std::string>(), e.payload.at("name").get<std::string>());
  return out;
}

std::string id_of(pid_t pid) { return std::to_string(pid); }

}  // namespace

// The two comparisons against real processes named notepadT.exe, toolT.exe.exe
// and APPT.EXE (T being this test's token).
TEST(ProcessCommands, KillMatchAndListingMatchOnRunningPrograms) {
  const std::string notepad = "notepad" + kToken, tool = "tool" + kToken + ".exe", app_name = "APP" + kToken + ".EXE";
  struct Case {
    std::string entry;
    std::set<std::string> ended;   // normalised names the one-shot pass ends and reports
    std::set<std::string> listed;  // normalised names the listing commands count as forbidden
  } cases[] = {
      {notepad, {notepad}, {notepad}},    {"NOTEPAD" + kToken, {notepad}, {}},
      {notepad + ".exe", {}, {}},         {tool, {tool}, {tool}},
      {"tool" + kToken, {}, {}},          {"app" + kToken + ".exe", {app_name}, {}},
      {app_name, {app_name}, {app_name}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE("entry " + c.entry);
    Programs programs;
    std::map<std::string, pid_t> pids = {{notepad, programs.start("notepad" + kToken + ".exe")},
                                         {tool, programs.start("tool" + kToken + ".exe.exe")},
                                         {app_name, programs.start(app_name)}};
    std::vector<std::string> list = {c.entry};

    auto listed = strings(query_blacklisted_processes(list).value());
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), c.listed);

    auto status = check_running_programs(list).value();
    auto allowed = strings(status.at("runningProgramsAllowed"));
    auto not_allowed = strings(status.at("runningProcessesNotAllowed"));
    EXPECT_EQ(std::set<std::string>(not_allowed.begin(), not_allowed.end()), c.listed);
    for (auto& [name, pid] : pids) EXPECT_EQ(count_of(allowed, name), c.listed.contains(name) ? 0 : 1) << name;

    RecordingApp app;
    auto r = kill_blacklisted_processes(app, list);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value(), true);
    std::set<std::pair<std::string, std::string>> expected;
    for (auto& name : c.ended) expected.insert({id_of(pids[name]), name});
    EXPECT_EQ(pk_logs(app), expected);
    for (auto& [name, pid] : pids) {
      if (c.ended.contains(name))
        EXPECT_FALSE(programs.running(pid)) << name << " reported as ended, still runs";
      else
        EXPECT_TRUE(programs.running(pid)) << name << " was ended";
    }
  }
}

TEST(ProcessCommands, ThreeCopiesAreListedThreeTimesAndCountedOnce) {
  Programs programs;
  const std::string name = "notepad" + kToken;
  for (int i = 0; i < 3; ++i) programs.start(name + ".exe");
  programs.start("other" + kToken);

  auto all = strings(query_all_processes().value());
  EXPECT_EQ(count_of(all, name), 3);
  EXPECT_EQ(count_of(all, "other" + kToken), 1);

  // An empty list: every distinct running name is allowed, none forbidden.
  auto status = check_running_programs({}).value();
  EXPECT_EQ(count_of(strings(status.at("runningProgramsAllowed")), name), 1);
  EXPECT_TRUE(status.at("runningProcessesNotAllowed").empty());

  status = check_running_programs({name}).value();
  EXPECT_EQ(strings(status.at("runningProcessesNotAllowed")), std::vector<std::string>{name});
  EXPECT_EQ(count_of(strings(status.at("runningProgramsAllowed")), name), 0);
  EXPECT_EQ(strings(query_blacklisted_processes({name, name, "absent" + kToken}).value()),
            std::vector<std::string>{name});
}

TEST(ProcessKiller, EndsMatchesEverySecondUntilStopped) {
  Programs programs;
  RecordingApp app;
  const std::string name = "notepad" + kToken;
  std::set<std::pair<std::string, std::string>> expected;
  std::vector<pid_t> copies;
  for (int i = 0; i < 3; ++i) {
    copies.push_back(programs.start(name + ".exe"));
    expected.insert({id_of(copies.back()), name});
  }
  pid_t other = programs.start("other" + kToken);

  ReplyProbe probe;
  app.executor().post([&] { start_process_killer(app, {"NotePad" + kToken}, probe.reply()); });

  // First cycle: the three copies are ended and reported once each.
  ASSERT_TRUE(app.wait_for("pk-log", 3, 3s));
  for (pid_t pid : copies) EXPECT_TRUE(programs.wait_gone(pid, 2s));
  EXPECT_EQ(pk_logs(app), expected);
  EXPECT_TRUE(programs.running(other));

  // A copy started while the loop runs is ended by a later cycle.
  auto started = std::chrono::steady_clock::now();
  pid_t late = programs.start(name + ".exe");
  ASSERT_TRUE(programs.wait_gone(late, 4s));
  auto ended_after = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(app.wait_for("pk-log", 4, 2s));
  EXPECT_EQ(app.events_named("pk-log").back().payload, (Json{{"id", id_of(late)}, {"name", name}}));
  std::printf("[ figure ] copy started during the loop ended after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(ended_after).count()));
  EXPECT_FALSE(probe.ready());

  // Stop answers at once; the pending start answers true at its next cycle.
  auto stop_at = std::chrono::steady_clock::now();
  auto stopped = stop_process_killer();
  auto stop_took = std::chrono::steady_clock::now() - stop_at;
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped.value(), true);
  auto answer = probe.get(5s);
  auto loop_took = std::chrono::steady_clock::now() - stop_at;
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), true);
  std::printf("[ figure ] stop answered in %lld us; the loop answered %lld ms after the stop\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(stop_took).count()),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(loop_took).count()));

  // Nothing ends the forbidden program any more.
  auto events = app.events_named("pk-log").size();
  pid_t after = programs.start(name + ".exe");
  std::this_thread::sleep_for(1200ms);
  EXPECT_TRUE(programs.running(after));
  EXPECT_EQ(app.events_named("pk-log").size(), events);
  EXPECT_TRUE(programs.running(other));
}

TEST(ProcessKiller, EmptyListEndsNothingAndStopWithoutStartAnswersTrue) {
  EXPECT_EQ(stop_process_killer().value(), true);
  EXPECT_EQ(stop_process_killer().value(), true);

  Programs programs;
  RecordingApp app;
  pid_t pid = programs.start("notepad" + kToken + ".exe");
  ReplyProbe probe;
  app.executor().post([&] { start_process_killer(app, {}, probe.reply()); });
  std::this_thread::sleep_for(1300ms);  // two cycles
  EXPECT_FALSE(probe.ready());
  EXPECT_EQ(stop_process_killer().value(), true);
  EXPECT_EQ(probe.get(5s).value(), true);
  EXPECT_TRUE(app.events_named("pk-log").empty());
  EXPECT_TRUE(programs.running(pid));
}

// A name that is not valid UTF-8 reads as the empty text everywhere; the loop
// goes on past it and still ends on a stop.
TEST(ProcessKiller, NameThatIsNotUtf8ReadsAsEmptyAndTheLoopGoesOn) {
  Programs programs;
  const std::string bad_file = "bad\xff" + kToken;
  pid_t bad = programs.start(bad_file);
  pid_t notepad = programs.start("notepad" + kToken + ".exe");

  auto all = strings(query_all_processes().value());
  EXPECT_EQ(count_of(all, bad_file), 0);
  EXPECT_GE(count_of(all, ""), 1);
  EXPECT_GE(count_of(strings(check_running_programs({}).value().at("runningProgramsAllowed")), ""), 1);

  RecordingApp app;
  ReplyProbe probe;
  app.executor().post([&] { start_process_killer(app, {"notepad" + kToken}, probe.reply()); });
  ASSERT_TRUE(app.wait_for("pk-log", 1, 3s));
  EXPECT_TRUE(programs.wait_gone(notepad, 2s));
  std::this_thread::sleep_for(1200ms);  // at least one more cycle over the odd name
  EXPECT_FALSE(probe.ready());
  EXPECT_TRUE(programs.running(bad));
  stop_process_killer();
  auto answer = probe.get(5s);
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(answer.value(), true);
}

// The program's own processes share its kill list's names (the web engine's
// processes, an analyser): a pass ends strangers of that name and leaves
// running a child and a grandchild of the program, an engine process the
// program adopted after its parent died (a renderer whose zygote ended), and
// another orphan that runs the adopted one's executable in the program's
// session.
TEST(OwnProcesses, PassesNeverEndTheProgramsOwnProcesses) {
  Programs programs;
  Programs elsewhere;  // the same name in another folder: another executable
  const std::string name = "renderer" + kToken;
  const pid_t adopted = programs.start(name);
  ASSERT_TRUE(zelvane::platform::adopt_engine_process(static_cast<std::uint32_t>(adopted)));
  struct Case {
    const char* who;
    pid_t pid;
    bool ended;
  } cases[] = {
      {"child", programs.start_child(name), false},
      {"grandchild", programs.start_grandchild(name), false},
      {"adopted orphan", adopted, false},
      {"orphan of the adopted one's executable", programs.start(name), false},
      {"that executable in another session", programs.start_in_new_session(name), true},
      {"stranger", elsewhere.start(name), true},
  };
  RecordingApp app;
  ASSERT_TRUE(kill_blacklisted_processes(app, {name}).ok());
  std::set<std::pair<std::string, std::string>> expected;
  for (auto& c : cases) {
    SCOPED_TRACE(c.who);
    if (c.ended) {
      expected.insert({id_of(c.pid), name});
      EXPECT_TRUE(programs.wait_gone(c.pid, 2s));
    } else {
      EXPECT_TRUE(programs.running(c.pid));
    }
  }
  EXPECT_EQ(pk_logs(app), expected);

  // The loop too, over several cycles.
  ReplyProbe probe;
  app.executor().post([&] { start_process_killer(app, {name}, probe.reply()); });
  std::this_thread::sleep_for(1300ms);
  stop_process_killer();
  ASSERT_TRUE(probe.get(5s).ok());
  EXPECT_EQ(pk_logs(app), expected);
  for (auto& c : cases)
    if (!c.ended) EXPECT_TRUE(programs.running(c.pid)) << c.who;
}

// The program never ends itself, even when the list names it. Checked in a
// copy of this test program started under a name of its own, so that no other
// running test shares the name.
TEST(SelfGuard, DISABLED_ChildBody) {
  std::string self = normalised_name(fs::read_symlink("/proc/self/exe").filename().string());
  RecordingApp app;
  kill_blacklisted_processes(app, {self});
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(pk_logs(app).contains({id_of(getpid()), self}));
}

TEST(SelfGuard, ProgramNeverEndsItself) {
  Programs programs;
  fs::path copy = programs.dir() / ("guard" + kToken);
  fs::copy_file("/proc/self/exe", copy);
  std::string path = copy.string();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, 1);
    execl(path.c_str(), path.c_str(), "--gtest_also_run_disabled_tests", "--gtest_filter=SelfGuard.DISABLED_ChildBody",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "the copy was ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
