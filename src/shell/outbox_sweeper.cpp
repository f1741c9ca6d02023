#include "shell/outbox_sweeper.h"

#include <algorithm>
#include <chrono>

namespace zelvane::shell {

OutboxSweeper::OutboxSweeper(PayloadOutbox& outbox) : outbox_(outbox) {
  timer_.setSingleShot(true);
  timer_.setTimerType(Qt::CoarseTimer);
  QObject::connect(&timer_, &QTimer::timeout, [this] {
    outbox_.drop_expired();
    // A coarse timer may fire a little early: what is left waits for its turn.
    if (!timer_.isActive())
      if (const auto next = outbox_.next_expiry()) arm(*next);
  });
  outbox_.on_next_expiry([this](PayloadOutbox::Clock::time_point at) { arm(at); });
}

OutboxSweeper::~OutboxSweeper() { outbox_.on_next_expiry(nullptr); }

void OutboxSweeper::arm(PayloadOutbox::Clock::time_point at) {
  using namespace std::chrono;
  // A payload counts as expired only once its lifetime is over, so the timer
  // fires just after that instant.
  const auto wait = ceil<milliseconds>(at - PayloadOutbox::Clock::now()) + 1ms;
  timer_.start(std::max(wait, 0ms));
}

}  // namespace zelvane::shell
