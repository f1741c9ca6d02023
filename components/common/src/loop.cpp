#include "zelvane/loop.h"

namespace zelvane {

namespace {

struct LoopState {
  Executor& executor;
  RunningFlag& flag;
  std::chrono::milliseconds wait;
  Cycle cycle;
  Reply done;
};

void next_cycle(const std::shared_ptr<LoopState>& s) {
  if (!s->flag.get()) {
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

void run_loop(Executor& executor, RunningFlag& flag, std::chrono::milliseconds wait, Cycle cycle, Reply done) {
  flag.set(true);
  run_loop_while_set(executor, flag, wait, std::move(cycle), std::move(done));
}

void run_loop_while_set(Executor& executor, RunningFlag& flag, std::chrono::milliseconds wait, Cycle cycle,
                        Reply done) {
  auto state = std::make_shared<LoopState>(LoopState{executor, flag, wait, std::move(cycle), std::move(done)});
  next_cycle(state);
}

}  // namespace zelvane
