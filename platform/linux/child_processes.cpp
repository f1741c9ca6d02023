/*
 * Starts programs that run on independently of the caller, and builds the environment they get.
 * start_detached resolves the program, prepares the argument and environment arrays, then forks
 * twice: the grandchild becomes the program, while the caller reaps the short-lived process in
 * between. An error number comes back over a pipe, which is how the caller learns whether exec
 * worked. The environment is a copy of the caller's with the engine library taken out of
 * LD_PRELOAD, so programs started here do not load it.
 */
#include "zelvane/platform/child_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "zelvane/platform/engine_processes.h"

extern char** environ;

namespace zelvane::platform {

namespace {

constexpr std::string_view kPreload = "LD_PRELOAD=";

std::string os_error(int code) { return std::strerror(code) + std::string(" (os error ") + std::to_string(code) + ")"; }

// Compares only the file name after the last slash, so the library is recognised whatever folder
// it was preloaded from.
bool is_engine_library(std::string_view entry) {
  const std::size_t slash = entry.rfind('/');
  return entry.substr(slash == std::string_view::npos ? 0 : slash + 1) == kVpxOneThreadLibrary;
}

// The program's path: as given when it holds a '/', else the first
// executable file of that name in PATH.
std::optional<std::string> find_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  const std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t pos = 0; pos <= folders.size();) {
    std::size_t end = folders.find(':', pos);
    if (end == std::string::npos) end = folders.size();
    // An empty element of PATH means the current folder: "/bin::/usr/bin" searches "/bin", "." and
    // "/usr/bin".
    const std::string folder = end > pos ? folders.substr(pos, end - pos) : ".";
    const std::string candidate = folder + "/" + program;
    struct stat st {};
    // A folder can pass the X_OK check as well, so only regular files count.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    pos = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string preload_list_without_engine_library(std::string_view list) {
  std::string out;
  for (std::size_t pos = 0; pos <= list.size();) {
    // The dynamic loader accepts colons and spaces as separators, so both split the list. The
    // result is joined with colons only: "a.so b.so" becomes "a.so:b.so".
    std::size_t end = list.find_first_of(": ", pos);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view entry = list.substr(pos, end - pos);
    if (!entry.empty() && !is_engine_library(entry)) {
      if (!out.empty()) out += ':';
      out += entry;
    }
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> child_environment(const char* const* environment) {
  std::vector<std::string> out;
  for (const char* const* e = environment; e && *e; ++e) {
    std::string_view var = *e;
    if (!var.starts_with(kPreload)) {
      out.emplace_back(var);
      continue;
    }
    const std::string rest = preload_list_without_engine_library(var.substr(kPreload.size()));
    // When the engine library was the only entry, the variable is left out altogether rather than
    // passed on empty.
    if (!rest.empty()) out.push_back(std::string(kPreload) + rest);
  }
  return out;
}

std::vector<std::string> child_environment() { return child_environment(environ); }

// The pointers lead into the strings of texts, so texts must outlive the result and stay unchanged
// while it is used. The closing null is the end mark execve needs.
std::vector<char*> pointer_list(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

std::optional<std::string> start_detached(const std::string& program, const std::vector<std::string>& args) {
  const std::optional<std::string> path = find_program(program);
  if (!path) return "no program " + program + " in PATH";
  // Everything the children need is made before the fork: after it, in a
  // process with threads, only async-signal-safe calls are allowed.
  std::vector<std::string> arg_texts = {program};
  arg_texts.insert(arg_texts.end(), args.begin(), args.end());
  std::vector<std::string> env_texts = child_environment();
  std::vector<char*> argv = pointer_list(arg_texts);
  std::vector<char*> envp = pointer_list(env_texts);

  // The program's start failure comes back over this pipe; its end closes on exec.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return "pipe: " + os_error(errno);
  const pid_t child = ::fork();
  if (child < 0) {
    // Kept before the close calls, which may overwrite errno.
    const int code = errno;
    ::close(report[0]);
    ::close(report[1]);
    return "fork: " + os_error(code);
  }
  if (child == 0) {
    ::close(report[0]);
    auto fail = [&](int code) { [[maybe_unused]] const ssize_t written = ::write(report[1], &code, sizeof(code)); };
    // The process in between exits at once, so the grandchild is handed to init or a subreaper,
    // and the caller is left with no zombie to reap later.
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::setsid();
      // The signal mask and ignored signals survive exec; without this reset the program would
      // inherit the caller's.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      struct sigaction deflt {};
      deflt.sa_handler = SIG_DFL;
      ::sigaction(SIGPIPE, &deflt, nullptr);
      ::execve(path->c_str(), argv.data(), envp.data());
      fail(errno);
      ::_exit(127);
    }
    if (grandchild < 0) fail(errno);
    ::_exit(0);
  }
  ::close(report[1]);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  int code = 0;
  ssize_t n;
  // Waits until a code arrives or the last write end closes. The caller's own copy had to be
  // closed first, or the end would never be seen.
  while ((n = ::read(report[0], &code, sizeof(code))) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  // A whole int means the second fork or execve failed; zero bytes mean exec closed the pipe.
  if (n == static_cast<ssize_t>(sizeof(code))) return "cannot start " + *path + ": " + os_error(code);
  return std::nullopt;
}

}  // namespace zelvane::platform
