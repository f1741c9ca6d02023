#include "zelvane/loop.h"

#include <algorithm>
#include <vector>

namespace zelvane {

namespace {

struct FlagRegistry {
  std::mutex mutex;
  std::vector<RunningFlag*> flags;
};

FlagRegistry& registry() {
  static FlagRegistry* r = new FlagRegistry();  // outlives every static flag
  return *r;
}

struct LoopState {
  Executor& executor;
  RunningFlag& flag;
  std::chrono::milliseconds wait;
  unsigned long long epoch;
  Cycle cycle;
  Reply done;
};

void next_cycle(const std::shared_ptr<LoopState>& s) {
  if (!s->flag.get() || s->flag.epoch() != s->epoch) {
    s->done(CommandResult::value(true));
    return;
  }
  if (auto error = s->cycle()) {
    s->done(CommandResult::error(std::move(*error)));
    return;
  }
  s->executor.post_after(s->wait, [s] { next_cycle(s); });
}

}  // namespace

RunningFlag::RunningFlag() {
  std::lock_guard lock(registry().mutex);
  registry().flags.push_back(this);
}

RunningFlag::~RunningFlag() {
  std::lock_guard lock(registry().mutex);
  std::erase(registry().flags, this);
}

void stop_all_loops() {
  std::lock_guard lock(registry().mutex);
  for (RunningFlag* flag : registry().flags) {
    std::lock_guard inner(flag->mutex_);
    flag->value_ = false;
    ++flag->epoch_;
  }
}

void run_loop(Executor& executor, RunningFlag& flag, std::chrono::milliseconds wait, Cycle cycle, Reply done) {
  flag.set(true);
  run_loop_while_set(executor, flag, wait, std::move(cycle), std::move(done));
}

void run_loop_while_set(Executor& executor, RunningFlag& flag, std::chrono::milliseconds wait, Cycle cycle,
                        Reply done) {
  auto state =
      std::make_shared<LoopState>(LoopState{executor, flag, wait, flag.epoch(), std::move(cycle), std::move(done)});
  next_cycle(state);
}

}  // namespace zelvane
