/*
 * Turns SIGTERM, SIGINT and SIGHUP into bytes on a pipe, so that ordinary code can deal with them
 * outside the signal handler. close_signal_pipe installs the handler and gives the read end or an
 * error text; read_close_signals drains that end into signal numbers.
 */
#include "zelvane/platform/close_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace zelvane::platform {

namespace {

int write_end = -1;

void on_signal(int signal) {
  // Only async-signal-safe calls here; a full pipe drops the byte, and one is enough.
  const int saved = errno;
  const unsigned char byte = static_cast<unsigned char>(signal);
  [[maybe_unused]] const ssize_t n = write(write_end, &byte, 1);
  errno = saved;
}

}  // namespace

std::variant<int, std::string> close_signal_pipe() {
  static std::once_flag once;
  static std::variant<int, std::string> result = std::string("not installed");
  // The first outcome is kept, a failure included: later calls return it without trying again.
  std::call_once(once, [] {
    int fds[2];
    // Non-blocking at both ends: the handler cannot hang on a full pipe, and read_close_signals
    // stops once the pipe is empty.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      result = std::string("pipe: ") + std::strerror(errno);
      return;
    }
    // Set before any handler is installed, as a signal may arrive straight after sigaction.
    write_end = fds[1];
    struct sigaction action {};
    action.sa_handler = &on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
      if (sigaction(signal, &action, nullptr) != 0) {
        result = std::string("sigaction: ") + std::strerror(errno);
        return;
      }
    }
    result = fds[0];
  });
  return result;
}

std::vector<int> read_close_signals(int fd) {
  std::vector<int> signals;
  unsigned char buffer[64];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) signals.push_back(buffer[i]);
  }
  return signals;
}

std::string signal_name(int signal) {
  switch (signal) {
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal " + std::to_string(signal);
  }
}

}  // namespace zelvane::platform
