// An AppHandle for component tests in a plain process: it records the events a
// command emits and runs "main thread" work on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "zelvane/command.h"
#include "zelvane/executor.h"

namespace zelvane::testing {

struct RecordedEvent {
  std::string name;
  Json payload;
  std::string bytes;  // the payload's bytes, for events emitted as a byte array
};

class RecordingApp : public AppHandle {
 public:
  explicit RecordingApp(std::filesystem::path dir = std::filesystem::current_path(), HotkeyFacility* hotkeys = nullptr)
      : dir_(std::move(dir)), hotkeys_(hotkeys), main_([this] { main_loop(); }) {}

  ~RecordingApp() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    main_cv_.notify_all();
    main_.join();
  }

  void emit(std::string_view event, const Json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), payload});
    }
    events_cv_.notify_all();
  }
  void emit_byte_array(std::string_view event, std::shared_ptr<const std::string> bytes) override {
    Json payload(std::vector<std::uint8_t>(bytes->begin(), bytes->end()));
    {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(event), std::move(payload), *bytes});
    }
    events_cv_.notify_all();
  }
  std::filesystem::path program_dir() const override { return dir_; }
  std::filesystem::path resource_dir() const override { return dir_; }
  Executor& executor() override { return executor_; }
  void post_to_main(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      main_tasks_.push_back(std::move(fn));
    }
    main_cv_.notify_all();
  }
  HotkeyFacility& global_shortcut() override {
    if (!hotkeys_) throw std::logic_error("no hot-key facility in this test");
    return *hotkeys_;
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> events_named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events())
      if (e.name == name) out.push_back(e);
    return out;
  }
  // Waits until at least n events with this name were emitted; false on time-out.
  bool wait_for(std::string_view name, std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return events_cv_.wait_for(lock, timeout, [&] {
      std::size_t count = 0;
      for (auto& e : events_)
        if (e.name == name) ++count;
      return count >= n;
    });
  }

 private:
  void main_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      main_cv_.wait(lock, [this] { return stopping_ || !main_tasks_.empty(); });
      if (main_tasks_.empty()) return;
      auto fn = std::move(main_tasks_.front());
      main_tasks_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::filesystem::path dir_;
  HotkeyFacility* hotkeys_;
  Executor executor_;
  mutable std::mutex mutex_;
  std::condition_variable events_cv_;
  std::condition_variable main_cv_;
  std::vector<RecordedEvent> events_;
  std::deque<std::function<void()>> main_tasks_;
  bool stopping_ = false;
  std::thread main_;
};

// Collects a Reply's answer so a test can wait for it.
class ReplyProbe {
 public:
  Reply reply() {
    return [this](CommandResult r) { promise_.set_value(std::move(r)); };
  }
  // Waits for the answer; throws std::runtime_error on time-out.
  CommandResult get(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (future_.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("no answer in time");
    return future_.get();
  }
  bool ready() const { return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

 private:
  std::promise<CommandResult> promise_;
  std::shared_future<CommandResult> future_ = promise_.get_future().share();
};

}  // namespace zelvane::testing
