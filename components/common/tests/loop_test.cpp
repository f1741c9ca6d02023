#include "zelvane/loop.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "zelvane/testing/recording_app.h"

using namespace std::chrono_literals;
using zelvane::testing::ReplyProbe;

TEST(Loop, CyclesUntilStoppedThenAnswersTrue) {
  zelvane::Executor ex(2);
  zelvane::RunningFlag flag;
  std::atomic<int> cycles{0};
  ReplyProbe probe;
  zelvane::run_loop(
      ex, flag, 20ms,
      [&]() -> std::optional<std::string> {
        ++cycles;
        return std::nullopt;
      },
      probe.reply());
  EXPECT_TRUE(flag.get());
  std::this_thread::sleep_for(110ms);
  flag.set(false);
  auto r = probe.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), true);
  EXPECT_GE(cycles.load(), 3);
}

TEST(Loop, CycleErrorEndsTheLoopWithItsText) {
  zelvane::Executor ex(1);
  zelvane::RunningFlag flag;
  ReplyProbe probe;
  int n = 0;
  zelvane::run_loop(
      ex, flag, 1ms,
      [&]() -> std::optional<std::string> {
        return ++n == 3 ? std::optional<std::string>("display query failed") : std::nullopt;
      },
      probe.reply());
  auto r = probe.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "display query failed");
  EXPECT_EQ(n, 3);
}

TEST(Loop, OneStopEndsTwoLoopsOnOneFlag) {
  zelvane::Executor ex(2);
  zelvane::RunningFlag flag;
  ReplyProbe a, b;
  auto idle = []() -> std::optional<std::string> { return std::nullopt; };
  zelvane::run_loop(ex, flag, 10ms, idle, a.reply());
  zelvane::run_loop(ex, flag, 10ms, idle, b.reply());
  flag.set(false);
  EXPECT_TRUE(a.get().ok());
  EXPECT_TRUE(b.get().ok());
}

TEST(Executor, ThrowingTaskDoesNotStopThePool) {
  zelvane::Executor ex(1);
  std::promise<void> ran;
  ex.post([] { throw std::runtime_error("boom"); });
  ex.post([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(2s), std::future_status::ready);
}

TEST(Executor, TimersFireInDueOrder) {
  zelvane::Executor ex(1);
  std::mutex m;
  std::vector<int> order;
  std::promise<void> done;
  ex.post_after(60ms, [&] {
    std::lock_guard l(m);
    order.push_back(2);
    done.set_value();
  });
  ex.post_after(20ms, [&] {
    std::lock_guard l(m);
    order.push_back(1);
  });
  ASSERT_EQ(done.get_future().wait_for(2s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(Loop, WhileSetKeepsAStopThatCameDuringSetUp) {
  zelvane::Executor ex(1);
  zelvane::RunningFlag flag;
  flag.set(true);
  flag.set(false);  // the stop arrives before the loop's first cycle
  int cycles = 0;
  ReplyProbe probe;
  zelvane::run_loop_while_set(
      ex, flag, 1ms,
      [&]() -> std::optional<std::string> {
        ++cycles;
        return std::nullopt;
      },
      probe.reply());
  auto r = probe.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), true);
  EXPECT_EQ(cycles, 0);
  EXPECT_FALSE(flag.get());
}

TEST(Loop, StopAllEndsEveryLoopAlsoWhenANewStartSetsItsFlagAgain) {
  zelvane::Executor ex(2);
  zelvane::RunningFlag a, b;
  auto idle = []() -> std::optional<std::string> { return std::nullopt; };
  ReplyProbe on_a, on_b, again;
  zelvane::run_loop(ex, a, 20ms, idle, on_a.reply());
  zelvane::run_loop(ex, b, 20ms, idle, on_b.reply());
  zelvane::stop_all_loops();
  // A new start right after, before the old loops' next cycle: only it goes on.
  zelvane::run_loop(ex, a, 20ms, idle, again.reply());
  EXPECT_TRUE(on_a.get().ok());
  EXPECT_TRUE(on_b.get().ok());
  EXPECT_FALSE(b.get());
  EXPECT_TRUE(a.get());
  std::this_thread::sleep_for(60ms);
  EXPECT_FALSE(again.ready());
  a.set(false);
  EXPECT_TRUE(again.get().ok());
}

TEST(Executor, ThreadsThatCannotStartAreReportedNotFatal) {
  // In a child whose address space leaves room for only a few thread stacks.
  EXPECT_EXIT(
      {
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        std::ifstream status("/proc/self/status");
        std::string line;
        unsigned long long vm_kib = 0;
        while (std::getline(status, line))
          if (line.rfind("VmSize:", 0) == 0) vm_kib = std::stoull(line.substr(7));
        limit.rlim_cur = (vm_kib + 32 * 1024) * 1024;
        setrlimit(RLIMIT_AS, &limit);
        try {
          zelvane::Executor ex(64);
        } catch (const std::system_error& e) {
          std::fprintf(stderr, "refused: %s\n", e.what());
          std::_Exit(0);
        }
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(0), "refused: ");
}
