// What the window does when its renderer dies: the page is loaded again after
// a wait that doubles with each death in a row (1 s, 2 s, 4 s, ... at most
// 30 s), and after a few deaths in a row the window gives up and asks for a
// restart. Without the wait a renderer that cannot start at all (the engine's
// zygote is gone) dies at once on every load, and the reloads take a whole
// core for ever. A renderer that lived for a minute after its reload ends the
// run of deaths. The engine may report one failed start more than once; a
// report while the reload still waits changes nothing.
#pragma once

#include <chrono>
#include <optional>

namespace zelvane::shell {

class RendererRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kFirstWait{1000};
  static constexpr std::chrono::milliseconds kLongestWait{30000};
  // Reloads tried in a row; the next death gives up.
  static constexpr int kReloadsInARow = 5;
  // A renderer that lives this long after its reload counts as recovered.
  static constexpr std::chrono::seconds kSteady{60};

  enum class Next {
    reload,           // load the page again after `wait`
    already_waiting,  // a reload is due already: the same failure, told again
    give_up,          // the window asks for a restart
  };
  struct Decision {
    Next next = Next::reload;
    std::chrono::milliseconds wait{0};

    bool operator==(const Decision&) const = default;
  };

  // A renderer died at `now`.
  Decision renderer_died(Clock::time_point now);
  // The page was loaded again at `now`.
  void reloaded(Clock::time_point now) {
    last_reload_ = now;
    waiting_ = false;
  }
  bool gave_up() const { return gave_up_; }

 private:
  int in_a_row_ = 0;
  std::optional<Clock::time_point> last_reload_;
  bool gave_up_ = false;
  bool waiting_ = false;
};

}  // namespace zelvane::shell
