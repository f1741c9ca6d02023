/*
 * Replays scripted renderer deaths and page reloads against RendererRecovery and checks the
 * decision returned for each death. The helpers build steps, steps form named stories, and the
 * loop runs each story on a fresh object, so no count carries over. Time is a value moved forward
 * by each step, so a story spanning an hour runs without sleeping.
 */
#include "shell/renderer_recovery.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

using zelvane::shell::RendererRecovery;
using Next = RendererRecovery::Next;
using namespace std::chrono_literals;

namespace {

// A story is a list of steps, each `after` the previous one: a death with the
// decision expected for it, or the page loaded again (no decision).
struct Step {
  // After a reload this is how long the page lasted: reloads(1s), dies(59s) puts the death 59 s
  // after the load.
  std::chrono::milliseconds after;
  std::optional<RendererRecovery::Decision> death;  // empty: a reload
};

Step dies(std::chrono::milliseconds after, RendererRecovery::Decision expected) { return {after, expected}; }
Step reloads(std::chrono::milliseconds after) { return {after, std::nullopt}; }

constexpr RendererRecovery::Decision reload_in(std::chrono::milliseconds wait) { return {Next::reload, wait}; }
constexpr RendererRecovery::Decision kAlreadyWaiting{Next::already_waiting, 0ms};
constexpr RendererRecovery::Decision kGiveUp{Next::give_up, 0ms};

struct Story {
  const char* name;
  std::vector<Step> steps;
};

}  // namespace

// The last story brackets the limit for a steady run: a death 59 s after a reload raises the wait
// from 1 s to 2 s, while one at exactly 60 s starts again at 1 s.
TEST(RendererRecovery, WaitsLongerAfterEachDeathInARowAndGivesUpAfterAFew) {
  const std::vector<Story> stories = {
      {"a renderer that cannot start dies at once on every load",
       {dies(0ms, reload_in(1s)), reloads(1s), dies(5ms, reload_in(2s)), reloads(2s), dies(5ms, reload_in(4s)),
        reloads(4s), dies(5ms, reload_in(8s)), reloads(8s), dies(5ms, reload_in(16s)), reloads(16s), dies(5ms, kGiveUp),
        dies(5ms, kGiveUp)}},
      {"a failed start reported twice counts once",
       {dies(0ms, reload_in(1s)), dies(0ms, kAlreadyWaiting), reloads(1s), dies(5ms, reload_in(2s)),
        dies(1ms, kAlreadyWaiting), reloads(2s), dies(5ms, reload_in(4s))}},
      {"one crash after a long steady run reloads after the first wait",
       {dies(3600s, reload_in(1s)), reloads(1s), dies(120s, reload_in(1s)), reloads(1s), dies(61s, reload_in(1s))}},
      {"deaths under a minute after each reload count in a row",
       {dies(10s, reload_in(1s)), reloads(1s), dies(59s, reload_in(2s)), reloads(2s), dies(30s, reload_in(4s)),
        reloads(4s), dies(60s, reload_in(1s)), reloads(1s), dies(1s, reload_in(2s))}},
  };
  for (const Story& story : stories) {
    RendererRecovery recovery;
    auto now = RendererRecovery::Clock::time_point{} + 1000s;
    int i = 0;
    for (const Step& step : story.steps) {
      now += step.after;
      if (!step.death) {
        recovery.reloaded(now);
      } else {
        const auto decision = recovery.renderer_died(now);
        EXPECT_EQ(decision, *step.death) << story.name << ", step " << i << ": next " << static_cast<int>(decision.next)
                                         << ", wait " << decision.wait.count() << " ms";
        // In the first story this must stay false through the fifth death, which still waits 16 s,
        // then be true at the sixth and at the death after it.
        EXPECT_EQ(recovery.gave_up(), step.death->next == Next::give_up) << story.name << ", step " << i;
      }
      ++i;
    }
  }
}
