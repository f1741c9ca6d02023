#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "child_process.h"
#include "zelvane/platform/child_processes.h"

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

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  return -1;
#endif
}

// One child between its start and its end.
struct Exchange {
  pid_t pid = -1;
  Fd pidfd;  // readable once the child has ended; not open on kernels without pidfd_open
  Fd in_w, out_r, err_r;
  std::string input;
  std::size_t written = 0;
  Clock::time_point input_closed;
  ChildRun run;
  ChildDone done;  // empty once answered; the exchange then only waits to collect the child's end
  bool ended = false;
  int status = 0;

  bool streams_open() const { return in_w.open() || out_r.open() || err_r.open(); }
};

void answer(Exchange& x, ChildRun run) {
  ChildDone done = std::move(x.done);
  x.done = nullptr;
  try {
    done(std::move(run));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "child exchange: answer stopped by an internal fault: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "child exchange: answer stopped by an internal fault\n");
  }
}

// Answers with a failure and closes the streams; the child is left to end by
// itself and only its end is still collected, so it stays no zombie.
void abandon(Exchange& x, ChildRun::Failure failure, int error) {
  x.in_w.reset();
  x.out_r.reset();
  x.err_r.reset();
  ChildRun run;
  run.failure = failure;
  run.cause = os_error(error);
  answer(x, std::move(run));
}

int close_input(Exchange& x) {
  const int e = x.in_w.close_checked();
  x.input_closed = Clock::now();
  return e;
}

// The process-wide thread that carries every exchange: one poll over all
// children's pipes and end notifications, woken by an eventfd when an
// exchange is added.
class Reaper {
 public:
  static Reaper& instance() {
    static Reaper* reaper = new Reaper;  // lives as long as the process; its thread never ends
    return *reaper;
  }

  void add(std::unique_ptr<Exchange> x) {
    {
      std::lock_guard lock(mutex_);
      incoming_.push_back(std::move(x));
    }
    const uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
  }

 private:
  Reaper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!wake_.open()) throw std::system_error(errno, std::generic_category(), "eventfd");
    std::thread([this] { loop(); }).detach();
  }

  enum class Stream { wake, input, output, error, end };

  void loop() {
    // Writing to a pipe whose reader has gone raises SIGPIPE, which would end
    // the whole program: blocked for good on this thread, and a SIGPIPE raised
    // here is taken off again after each broken pipe.
    sigset_t sigpipe;
    sigemptyset(&sigpipe);
    sigaddset(&sigpipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &sigpipe, nullptr);

    std::vector<std::unique_ptr<Exchange>> active;
    std::vector<pollfd> fds;
    std::vector<std::pair<Exchange*, Stream>> owners;
    char buffer[64 * 1024];
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        for (auto& x : incoming_) active.push_back(std::move(x));
        incoming_.clear();
      }
      fds.clear();
      owners.clear();
      fds.push_back({wake_.get(), POLLIN, 0});
      owners.emplace_back(nullptr, Stream::wake);
      bool must_check_ends = false;  // a child without an end notification
      for (auto& x : active) {
        if (x->in_w.open()) fds.push_back({x->in_w.get(), POLLOUT, 0}), owners.emplace_back(x.get(), Stream::input);
        if (x->out_r.open()) fds.push_back({x->out_r.get(), POLLIN, 0}), owners.emplace_back(x.get(), Stream::output);
        if (x->err_r.open()) fds.push_back({x->err_r.get(), POLLIN, 0}), owners.emplace_back(x.get(), Stream::error);
        if (x->pidfd.open()) {
          fds.push_back({x->pidfd.get(), POLLIN, 0});
          owners.emplace_back(x.get(), Stream::end);
        } else if (!x->ended && !x->streams_open()) {
          must_check_ends = true;
        }
      }
      if (::poll(fds.data(), fds.size(), must_check_ends ? 10 : -1) < 0) {
        if (errno == EINTR) continue;
        const int e = errno;
        for (auto& x : active)
          if (x->done) abandon(*x, ChildRun::Failure::wait, e);
        fds.clear();
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto [x, stream] = owners[i];
        switch (stream) {
          case Stream::wake: {
            uint64_t count;
            while (::read(wake_.get(), &count, sizeof count) < 0 && errno == EINTR) {
            }
            break;
          }
          case Stream::input:
            write_input(*x, sigpipe);
            break;
          case Stream::output:
          case Stream::error:
            read_output(*x, stream == Stream::output ? x->out_r : x->err_r,
                        stream == Stream::output ? x->run.out : x->run.err, buffer, sizeof buffer);
            break;
          case Stream::end:
            x->pidfd.reset();
            collect_end(*x);
            break;
        }
      }
      for (auto& x : active) {
        if (!x->ended && !x->pidfd.open() && !x->streams_open()) collect_end(*x);
        if (x->ended && x->done && !x->streams_open()) finish(*x);
      }
      std::erase_if(active, [](const auto& x) { return x->ended && !x->done; });
    }
  }

  static void write_input(Exchange& x, const sigset_t& sigpipe) {
    if (!x.in_w.open()) return;
    const std::size_t size = std::min<std::size_t>(64 * 1024, x.input.size() - x.written);
    const ssize_t w = ::write(x.in_w.get(), x.input.data() + x.written, size);
    if (w < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      const int e = errno;
      if (e == EPIPE) {
        const timespec zero{0, 0};
        while (sigtimedwait(&sigpipe, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      abandon(x, ChildRun::Failure::stdin_write, e);
      return;
    }
    x.written += static_cast<std::size_t>(w);
    if (x.written == x.input.size()) {
      std::string().swap(x.input);
      if (int e = close_input(x)) abandon(x, ChildRun::Failure::stdin_write, e);
    }
  }

  static void read_output(Exchange& x, Fd& fd, std::string& into, char* buffer, std::size_t size) {
    if (!fd.open()) return;
    const ssize_t r = ::read(fd.get(), buffer, size);
    if (r < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      abandon(x, ChildRun::Failure::wait, errno);
      return;
    }
    if (r == 0) {
      fd.reset();
      return;
    }
    into.append(buffer, static_cast<std::size_t>(r));
  }

  // Collects the child's end if it has come (without waiting for it).
  static void collect_end(Exchange& x) {
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(x.pid, &st, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (r == 0) return;  // not yet: the end notification or the next round sees it
    x.ended = true;
    x.pidfd.reset();
    if (r < 0) {
      if (x.done) abandon(x, ChildRun::Failure::wait, errno);
      return;
    }
    x.status = st;
  }

  static void finish(Exchange& x) {
    ChildRun run = std::move(x.run);
    run.waited = Clock::now() - x.input_closed;
    run.success = WIFEXITED(x.status) && WEXITSTATUS(x.status) == 0;
    run.status = status_text(x.status);
    answer(x, std::move(run));
  }

  Fd wake_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Exchange>> incoming_;
};

}  // namespace

void start_child(const std::filesystem::path& program, const std::vector<std::string>& args, std::string input,
                 ChildDone done) {
  auto fail = [&done](ChildRun::Failure f, int error) {
    ChildRun run;
    run.failure = f;
    run.cause = os_error(error);
    done(std::move(run));
  };
  Reaper& reaper = Reaper::instance();

  auto x = std::make_unique<Exchange>();
  Fd in_r, out_w, err_w;
  for (auto [r, w] : {std::pair{&in_r, &x->in_w}, {&x->out_r, &out_w}, {&x->err_r, &err_w}})
    if (int e = make_pipe(*r, *w)) return fail(ChildRun::Failure::spawn, e);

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

  // The analyser is none of the engine's processes: it starts without the
  // engine's preload library.
  std::vector<std::string> env_texts = platform::child_environment();
  std::vector<char*> envp = platform::pointer_list(env_texts);

  if (int e = ::posix_spawn(&x->pid, program_text.c_str(), &setup.actions, &setup.attr, argv.data(), envp.data()))
    return fail(ChildRun::Failure::spawn, e);
  in_r.reset();
  out_w.reset();
  err_w.reset();
  x->pidfd = Fd(open_pidfd(x->pid));
  x->input = std::move(input);
  x->done = std::move(done);

  bool ok = true;
  for (Fd* fd : {&x->in_w, &x->out_r, &x->err_r})
    if (::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK) != 0) ok = false;
  if (!ok) {
    abandon(*x, ChildRun::Failure::stdin_write, errno);
  } else if (x->input.empty()) {
    if (int e = close_input(*x)) abandon(*x, ChildRun::Failure::stdin_write, e);
  }
  reaper.add(std::move(x));
}

}  // namespace zelvane::analysis
