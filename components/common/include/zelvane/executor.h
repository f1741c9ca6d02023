// The task runtime: a pool of worker threads and one timer queue.
//
// Waits between the cycles of a loop are timers, not sleeping threads: a loop
// re-posts its next cycle with post_after and holds no thread in between.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace zelvane {

class Executor {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  // Throws std::system_error when a thread cannot be started.
  explicit Executor(std::size_t workers = default_workers());
  ~Executor();  // finishes running tasks, drops queued ones and timers
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs task on a worker. A task that throws ends only itself: its message
  // goes to standard error and the pool goes on.
  void post(Task task);

  // Runs task on a worker once delay has passed.
  void post_after(std::chrono::milliseconds delay, Task task);

  static std::size_t default_workers();

 private:
  struct Timer {
    Clock::time_point due;
    unsigned long long seq;
    Task task;
    bool operator>(const Timer& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  void stop();
  void work();
  void tick();
  static void run_guarded(Task& task);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable timer_changed_;
  std::queue<Task> tasks_;
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  unsigned long long next_seq_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  std::thread timer_thread_;
};

}  // namespace zelvane
