#include "zelvane/executor.h"

#include <algorithm>
#include <cstdio>
#include <exception>

namespace zelvane {

std::size_t Executor::default_workers() {
  // Analyses block a worker while their child runs; keep enough for a few at once
  // beside the short commands.
  return std::max<std::size_t>(8, std::thread::hardware_concurrency());
}

Executor::Executor(std::size_t workers) {
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(1, workers); ++i) workers_.emplace_back([this] { work(); });
    timer_thread_ = std::thread([this] { tick(); });
  } catch (...) {
    // A thread that cannot start (no memory for its stack, too many threads):
    // the ones started so far end, and the failure goes to the caller.
    stop();
    throw;
  }
}

Executor::~Executor() { stop(); }

void Executor::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  timer_changed_.notify_all();
  for (auto& t : workers_)
    if (t.joinable()) t.join();
  if (timer_thread_.joinable()) timer_thread_.join();
}

void Executor::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    tasks_.push(std::move(task));
  }
  ready_.notify_one();
}

void Executor::post_after(std::chrono::milliseconds delay, Task task) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    timers_.push(Timer{Clock::now() + delay, next_seq_++, std::move(task)});
  }
  timer_changed_.notify_one();
}

void Executor::run_guarded(Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "task stopped by an internal fault: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "task stopped by an internal fault\n");
  }
}

void Executor::work() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
      if (stopping_) return;
      task = std::move(tasks_.front());
      tasks_.pop();
    }
    run_guarded(task);
  }
}

void Executor::tick() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    if (timers_.empty()) {
      timer_changed_.wait(lock);
      continue;
    }
    auto due = timers_.top().due;
    if (Clock::now() < due) {
      timer_changed_.wait_until(lock, due);
      continue;
    }
    // priority_queue::top is const; the task is moved out just before the pop.
    Task task = std::move(const_cast<Timer&>(timers_.top()).task);
    timers_.pop();
    tasks_.push(std::move(task));
    ready_.notify_one();
  }
}

}  // namespace zelvane
