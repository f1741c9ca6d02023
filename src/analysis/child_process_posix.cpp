#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "child_process.h"

extern char** environ;

namespace zelvane::analysis {

namespace {

using Clock = std::chrono::steady_clock;

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = std::exchange(o.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  // Closes now and reports close's own error, 0 when it succeeded.
  int close_checked() {
    const int r = ::close(std::exchange(fd_, -1));
    return r == 0 ? 0 : errno;
  }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// A close-on-exec pipe whose ends lie above the standard streams, so that the
// child's dup2 onto 0, 1 and 2 always makes a fresh descriptor and no other
// analysis running at the same time inherits this one's ends.
int make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  for (int& fd : fds) {
    if (fd > 2) continue;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int e = errno;
    ::close(fd);
    if (moved < 0) {
      ::close(fds[0] == fd ? fds[1] : fds[0]);
      return e;
    }
    fd = moved;
  }
  read_end = Fd(fds[0]);
  write_end = Fd(fds[1]);
  return 0;
}

std::string status_text(int st) {
  if (WIFEXITED(st)) return "exit code: " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) {
    const int sig = WTERMSIG(st);
    std::string out = "signal: " + std::to_string(sig);
    if (const char* abbrev = ::sigabbrev_np(sig)) out += std::string(" (SIG") + abbrev + ")";
    if (WCOREDUMP(st)) out += " (core dumped)";
    return out;
  }
  return "wait status: " + std::to_string(st);
}

// Collects the child's end on a thread of its own, so an abandoned child
// leaves no zombie behind.
void reap_later(pid_t pid) {
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

// Writing to a pipe whose reader has gone raises SIGPIPE, which would end the
// whole program. Blocked on this thread for the exchange; a SIGPIPE raised
// here is taken off again before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (raised_ && !was_pending_) {
      const timespec zero{0, 0};
      while (sigtimedwait(&set_, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void raised() { raised_ = true; }

 private:
  sigset_t set_, old_;
  bool was_pending_ = false;
  bool raised_ = false;
};

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

ChildRun run_child(const std::filesystem::path& program, const std::vector<std::string>& args, std::string_view input) {
  ChildRun run;
  auto fail = [&run](ChildRun::Failure f, std::string cause) {
    run.failure = f;
    run.cause = std::move(cause);
    return run;
  };

  Fd in_r, in_w, out_r, out_w, err_r, err_w;
  for (auto [r, w] : {std::pair{&in_r, &in_w}, {&out_r, &out_w}, {&err_r, &err_w}})
    if (int e = make_pipe(*r, *w)) return fail(ChildRun::Failure::spawn, os_error(e));

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in_r.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_w.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_w.get(), 2);
  // The child starts with no blocked signals and SIGPIPE at its default,
  // whatever this thread has set.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  std::string program_text = program.string();
  argv.push_back(program_text.data());
  std::vector<std::string> arg_copies(args);
  for (auto& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  if (int e = ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attr, argv.data(), environ))
    return fail(ChildRun::Failure::spawn, os_error(e));
  in_r.reset();
  out_w.reset();
  err_w.reset();

  SigpipeBlock sigpipe;
  auto abandon = [&](ChildRun::Failure f, int e) {
    in_w.reset();
    out_r.reset();
    err_r.reset();
    reap_later(pid);
    return fail(f, os_error(e));
  };

  Clock::time_point input_closed;
  std::size_t written = 0;
  auto finish_input = [&]() -> int {
    const int e = in_w.close_checked();
    input_closed = Clock::now();
    return e;
  };
  if (input.empty())
    if (int e = finish_input()) return abandon(ChildRun::Failure::stdin_write, e);
  if (in_w.open() && ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK) != 0)
    return abandon(ChildRun::Failure::stdin_write, errno);

  constexpr std::size_t kChunk = 64 * 1024;
  char buffer[kChunk];
  while (in_w.open() || out_r.open() || err_r.open()) {
    pollfd fds[3];
    nfds_t n = 0;
    Fd* owners[3];
    for (Fd* fd : {&in_w, &out_r, &err_r}) {
      if (!fd->open()) continue;
      owners[n] = fd;
      fds[n++] = {fd->get(), static_cast<short>(fd == &in_w ? POLLOUT : POLLIN), 0};
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return abandon(ChildRun::Failure::wait, errno);
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      Fd& fd = *owners[i];
      if (&fd == &in_w) {
        const std::size_t size = std::min(kChunk, input.size() - written);
        const ssize_t w = ::write(fd.get(), input.data() + written, size);
        if (w < 0) {
          if (errno == EAGAIN || errno == EINTR) continue;
          if (errno == EPIPE) sigpipe.raised();
          return abandon(ChildRun::Failure::stdin_write, errno);
        }
        written += static_cast<std::size_t>(w);
        if (written == input.size())
          if (int e = finish_input()) return abandon(ChildRun::Failure::stdin_write, e);
        continue;
      }
      const ssize_t r = ::read(fd.get(), buffer, sizeof buffer);
      if (r < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return abandon(ChildRun::Failure::wait, errno);
      }
      if (r == 0) {
        fd.reset();
        continue;
      }
      (&fd == &out_r ? run.out : run.err).append(buffer, static_cast<std::size_t>(r));
    }
  }

  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return fail(ChildRun::Failure::wait, os_error(errno));
  }
  run.waited = Clock::now() - input_closed;
  run.success = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  run.status = status_text(st);
  return run;
}

}  // namespace zelvane::analysis
