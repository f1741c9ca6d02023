// Frees the outbox's unread payloads when they expire, on a timer of the main
// thread's event loop: a page that never reads its large events (a hidden or
// busy page) leaves nothing behind once their time is over, whether or not
// another event follows.
#pragma once

#include <QTimer>

#include "shell/outbox.h"

namespace zelvane::shell {

class OutboxSweeper {
 public:
  explicit OutboxSweeper(PayloadOutbox& outbox);
  ~OutboxSweeper();
  OutboxSweeper(const OutboxSweeper&) = delete;
  OutboxSweeper& operator=(const OutboxSweeper&) = delete;

 private:
  void arm(PayloadOutbox::Clock::time_point at);

  PayloadOutbox& outbox_;
  QTimer timer_;
};

}  // namespace zelvane::shell
