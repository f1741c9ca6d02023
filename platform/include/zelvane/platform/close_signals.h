// The signals that ask a program to end (SIGTERM, SIGINT, SIGHUP), turned into
// bytes on a pipe, so that an event loop can close the program in its own time
// instead of the process ending on the spot.
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace zelvane::platform {

// Installs the handlers once; the descriptor to watch for reading (non-blocking),
// or an error text. Later calls answer the same descriptor.
std::variant<int, std::string> close_signal_pipe();

// The signals that arrived since the last read, by number.
std::vector<int> read_close_signals(int fd);

// "SIGTERM", "SIGINT", "SIGHUP", else "signal <n>".
std::string signal_name(int signal);

}  // namespace zelvane::platform
