// Process-wide running flags and the loop shape the three watchers share:
// set the flag, then per cycle read it (cleared: answer true and end), do the
// cycle's work and wait. A stop only clears the flag; nothing guards against a
// second start, so two starts give two loops on one flag and one stop ends both.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zelvane/command.h"
#include "zelvane/executor.h"

namespace zelvane {

// A loop's flag. Every flag is known to stop_all_loops while it exists.
class RunningFlag {
 public:
  RunningFlag();
  ~RunningFlag();
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

  void set(bool v) {
    std::lock_guard lock(mutex_);
    value_ = v;
  }
  bool get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }

  // Counts the stop_all_loops calls that cleared this flag: a loop goes on
  // only while the flag is set and the count is the one it began with.
  unsigned long long epoch() const {
    std::lock_guard lock(mutex_);
    return epoch_;
  }

 private:
  friend void stop_all_loops();
  mutable std::mutex mutex_;
  bool value_ = false;
  unsigned long long epoch_ = 0;
};

// Ends every loop of every flag: clears each flag, and a loop begun before
// this call ends at its next cycle even when a new start has set its flag
// again by then (the new start's loop goes on alone). For the shell, when the
// page that started the loops is gone and nothing is left to stop them.
void stop_all_loops();

// One cycle's work: nothing to go on, or an error text that ends the loop
// (the text becomes the loop command's answer).
using Cycle = std::function<std::optional<std::string>()>;

// Sets flag and runs cycle, then again every `wait` on the executor's timer
// while the flag stays set. Replies true once a cycle finds the flag cleared,
// or the cycle's error text.
void run_loop(Executor& executor, RunningFlag& flag, std::chrono::milliseconds wait, Cycle cycle, Reply done);

// As run_loop, for a loop that set its flag itself before some set-up work:
// leaves the flag as it is, so a stop that came during the set-up ends the
// loop at once (answering true without a cycle).
void run_loop_while_set(Executor& executor, RunningFlag& flag, std::chrono::milliseconds wait, Cycle cycle, Reply done);

}  // namespace zelvane
