#include "shell/renderer_recovery.h"

#include <algorithm>

namespace zelvane::shell {

RendererRecovery::Decision RendererRecovery::renderer_died(Clock::time_point now) {
  if (gave_up_) return {Next::give_up, {}};
  if (waiting_) return {Next::already_waiting, {}};
  if (last_reload_ && now - *last_reload_ >= kSteady) in_a_row_ = 0;
  if (in_a_row_ >= kReloadsInARow) {
    gave_up_ = true;
    return {Next::give_up, {}};
  }
  // 1 s doubled per earlier death in a row; the shift is bounded before it
  // could overflow.
  const std::chrono::milliseconds doubled = kFirstWait * (1LL << std::min(in_a_row_, 16));
  ++in_a_row_;
  waiting_ = true;
  return {Next::reload, std::min(doubled, kLongestWait)};
}

}  // namespace zelvane::shell
