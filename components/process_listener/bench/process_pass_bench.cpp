// One pass of the forbidden-program loop over a machine with many processes:
// starts children until the machine lists about 2 000 processes (or the count
// given), then times the one-shot pass (snapshot, matching, no match) on this
// thread's CPU clock. Run by the system administrator, it also times the pass
// as the user nobody, to whom every process is another user's: no executable
// can be read, so the first pass names each by its short name and arguments
// and later ones look only at whether it has run since. The loop's passes are
// the later ones; the first is printed apart. Prints figures only.
//
//   process_pass_bench [processes]
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zelvane/platform/processes.h"
#include "zelvane/process_listener/commands.h"
#include "zelvane/testing/recording_app.h"

namespace {

double thread_cpu_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double wall_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double cpu = 0, wall = 0, min_cpu = 0, first_cpu = 0;
};

// Medians of 20 passes after 2 for warm-up.
Figures time_passes() {
  zelvane::testing::RecordingApp app;
  const std::vector<std::string> list = {"forbidden-program-absent", "another-absent", "notepad", "chrome"};
  std::vector<double> cpu, wall;
  double first = 0;
  for (int run = 0; run < 22; ++run) {
    const double c0 = thread_cpu_ms(), w0 = wall_ms();
    zelvane::process_listener::kill_blacklisted_processes(app, list);
    const double c1 = thread_cpu_ms(), w1 = wall_ms();
    if (run == 0) first = c1 - c0;
    if (run < 2) continue;  // warm-up
    cpu.push_back(c1 - c0);
    wall.push_back(w1 - w0);
  }
  return {median(cpu), median(wall), *std::min_element(cpu.begin(), cpu.end()), first};
}

void print(const char* who, const Figures& f) {
  std::printf("%s: median per pass %.1f ms CPU, %.1f ms wall (min CPU %.1f ms; first pass %.1f ms CPU)\n", who, f.cpu,
              f.wall, f.min_cpu, f.first_cpu);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t wanted = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 2000;
  std::vector<pid_t> children;
  const std::size_t present = zelvane::platform::list_processes().size();
  for (std::size_t n = present; n < wanted; ++n) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      pause();
      _exit(0);
    }
    children.push_back(pid);
  }

  const Figures mine = time_passes();
  std::fflush(stdout);
  // The same passes as an ordinary user who owns none of the processes.
  pid_t other = -1;
  int pipe_fds[2] = {-1, -1};
  Figures theirs;
  if (geteuid() == 0 && pipe(pipe_fds) == 0 && (other = fork()) == 0) {
    close(pipe_fds[0]);
    if (setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0) {
      theirs = time_passes();
      (void)!write(pipe_fds[1], &theirs, sizeof theirs);
    }
    _exit(0);
  }
  bool have_theirs = false;
  if (other > 0) {
    close(pipe_fds[1]);
    have_theirs = read(pipe_fds[0], &theirs, sizeof theirs) == static_cast<ssize_t>(sizeof theirs);
    close(pipe_fds[0]);
    waitpid(other, nullptr, 0);
  }
  const std::size_t listed = zelvane::platform::list_processes().size();

  for (pid_t pid : children) kill(pid, SIGKILL);
  for (pid_t pid : children) waitpid(pid, nullptr, 0);

  double load[3] = {};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("process pass over %zu processes, 20 runs (load %.2f)\n", listed, load[0]);
  print(geteuid() == 0 ? "as the system administrator" : "as this user", mine);
  if (have_theirs) print("as the user nobody (no executable readable)", theirs);
  return 0;
}
