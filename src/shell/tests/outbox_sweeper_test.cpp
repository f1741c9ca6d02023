// The sweeper on a real event loop, with a short lifetime.
#include "shell/outbox_sweeper.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <memory>
#include <string>

using zelvane::shell::EventPayload;
using zelvane::shell::OutboxSweeper;
using zelvane::shell::PayloadOutbox;

TEST(OutboxSweeper, UnreadPayloadsAreFreedAfterTheirLifetimeWhileNoEventComes) {
  int argc = 1;
  char name[] = "outbox_sweeper_test";
  char* argv[] = {name, nullptr};
  QCoreApplication app(argc, argv);

  using namespace std::chrono_literals;
  PayloadOutbox outbox(150ms);
  OutboxSweeper sweeper(outbox);
  // All 25 entries share this one 4 MiB string, so its use count shows how many are still held.
  auto big = std::make_shared<const std::string>(4 << 20, 'x');
  for (int i = 0; i < 25; ++i) outbox.put({EventPayload::Form::bytes, big});
  const std::string read = outbox.put({EventPayload::Form::json, std::make_shared<const std::string>("[1]")});
  ASSERT_TRUE(outbox.take(read));

  QElapsedTimer clock;
  clock.start();
  // The loop itself only asks for the size, so the payloads can go only through work done by the
  // event loop. After 5 seconds it gives up.
  while (outbox.size() > 0 && clock.elapsed() < 5000)
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
  EXPECT_EQ(outbox.size(), 0u) << "after " << clock.elapsed() << " ms";
  // The clock starts after the puts, so slightly less than the 150 ms lifetime may show on it.
  EXPECT_GE(clock.elapsed(), 100);
  EXPECT_EQ(big.use_count(), 1);
}
