#include "shell/renderer_recovery.h"

#include <gtest/gtest.h>

#include <vector>

using zelvane::shell::RendererRecovery;
using namespace std::chrono_literals;

namespace {

// One step of a story: the renderer dies `after` the previous reload (or the
// start), and the recovery decides.
struct Step {
  std::chrono::milliseconds after;
  RendererRecovery::Decision expected;
};

struct Story {
  const char* name;
  std::vector<Step> steps;
};

constexpr RendererRecovery::Decision reload_in(std::chrono::milliseconds wait) { return {false, wait}; }
constexpr RendererRecovery::Decision kGiveUp{true, 0ms};

}  // namespace

TEST(RendererRecovery, WaitsLongerAfterEachDeathInARowAndGivesUpAfterAFew) {
  const std::vector<Story> stories = {
      {"a renderer that cannot start dies at once on every load",
       {{0ms, reload_in(1s)},
        {5ms, reload_in(2s)},
        {5ms, reload_in(4s)},
        {5ms, reload_in(8s)},
        {5ms, reload_in(16s)},
        {5ms, kGiveUp},
        {5ms, kGiveUp}}},
      {"one crash after a long steady run reloads after the first wait",
       {{3600s, reload_in(1s)}, {120s, reload_in(1s)}, {61s, reload_in(1s)}}},
      {"deaths a while apart but under a minute after each reload still count in a row",
       {{10s, reload_in(1s)}, {59s, reload_in(2s)}, {30s, reload_in(4s)}, {60s, reload_in(1s)}, {1s, reload_in(2s)}}},
  };
  for (const Story& story : stories) {
    RendererRecovery recovery;
    auto now = RendererRecovery::Clock::time_point{} + 1000s;
    int i = 0;
    for (const Step& step : story.steps) {
      now += step.after;
      const auto decision = recovery.renderer_died(now);
      EXPECT_EQ(decision, step.expected) << story.name << ", death " << i << ": give_up " << decision.give_up
                                         << ", wait " << decision.wait.count() << " ms";
      EXPECT_EQ(recovery.gave_up(), step.expected.give_up) << story.name << ", death " << i;
      if (!decision.give_up) {
        now += decision.wait;
        recovery.reloaded(now);
      }
      ++i;
    }
  }
}
