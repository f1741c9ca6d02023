// Runs one child program with its three standard streams piped. The POSIX
// version lives in child_process_posix.cpp; another system gets a file of its
// own beside it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace zelvane::analysis {

struct ChildRun {
  enum class Failure {
    none,
    spawn,        // the program could not be started
    stdin_write,  // writing the input or closing the stream failed; the child is left to end by itself
    wait,         // collecting the output or the end failed
  };
  Failure failure = Failure::none;
  std::string cause;  // the system's text for the failure

  bool success = false;  // ended normally with exit code 0
  std::string status;    // "exit code: 2", or "signal: 9 (SIGKILL)" for an end by a signal
  std::string out;       // everything the child wrote on standard output
  std::string err;       // and on standard error
  // From just after the input was closed until the child had ended and both
  // output streams were read to their end.
  std::chrono::duration<double, std::milli> waited{0};
};

// Called once with the outcome of an exchange.
using ChildDone = std::function<void(ChildRun)>;

// Starts program with args (the program's own path is passed as the first
// argument before them), inheriting the working folder and the environment
// (less the engine's preload library: platform/child_processes.h), and
// returns at once. One process-wide thread then writes all of input to the
// child's standard input while reading its standard output and standard
// error, so no size of either side can block the exchange; it closes the
// input, waits without a time limit for the child to end and calls done with
// the outcome. No thread of the caller's is held meanwhile. A failure to start
// the child calls done before this returns. done runs on that thread and must
// be short: hand longer work on to a worker.
void start_child(const std::filesystem::path& program, const std::vector<std::string>& args, std::string input,
                 ChildDone done);

}  // namespace zelvane::analysis
