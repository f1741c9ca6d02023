// The display commands against a private X server: the window's displays are
// RandR monitors, read on the (test's) main thread as the shell does.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include "zelvane/platform/displays.h"
#include "zelvane/system_monitor/commands.h"
#include "zelvane/testing/recording_app.h"
#include "zelvane/testing/xvfb.h"

using namespace std::chrono_literals;
using zelvane::testing::RecordingApp;
using zelvane::testing::ReplyProbe;
using zelvane::testing::Xvfb;
namespace sm = zelvane::system_monitor;

namespace {

// A window whose displays come from the X server, asked on the main thread.
class X11Window : public zelvane::WindowHandle {
 public:
  explicit X11Window(RecordingApp& app) : app_(app) {}
  std::variant<std::vector<zelvane::Display>, std::string> available_monitors() override {
    std::promise<std::variant<std::vector<zelvane::Display>, std::string>> answer;
    app_.post_to_main([&] { answer.set_value(zelvane::platform::list_displays()); });
    return answer.get_future().get();
  }

 private:
  RecordingApp& app_;
};

void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// -noreset: the server keeps its monitors when the last client (xrandr) leaves.
struct DisplayWatcher : ::testing::Test {
  Xvfb xvfb{1280, 1024, 24, "-noreset"};
  RecordingApp app;
  std::shared_ptr<X11Window> window = std::make_shared<X11Window>(app);

  void add_second_monitor() { run("xrandr --setmonitor second 640/169x480/127+1280+0 none"); }
  std::vector<bool> logged() {
    std::vector<bool> out;
    for (auto& e : app.events_named("monitor-listener-log")) out.push_back(e.payload.get<bool>());
    return out;
  }
};

}  // namespace

TEST_F(DisplayWatcher, ListsTheRandrMonitorsOutputsFirst) {
  auto one = zelvane::platform::list_displays();
  ASSERT_TRUE(std::holds_alternative<std::vector<zelvane::Display>>(one)) << std::get<std::string>(one);
  auto& screens = std::get<std::vector<zelvane::Display>>(one);
  ASSERT_EQ(screens.size(), 1u);
  EXPECT_EQ(screens[0].width, 1280);
  EXPECT_EQ(screens[0].height, 1024);

  add_second_monitor();
  auto two = std::get<std::vector<zelvane::Display>>(zelvane::platform::list_displays());
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].width, 1280);  // the server lists "second" first; the output's monitor leads here
  EXPECT_EQ(two[1].name, "second");
  EXPECT_EQ(two[1].x, 1280);
  EXPECT_EQ(two[1].width, 640);
  EXPECT_EQ(two[1].height, 480);
}

// The sockets this process holds open, by inode.
std::set<std::string> open_sockets() {
  std::set<std::string> out;
  for (auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:")) out.insert(target);
  }
  return out;
}

// The watcher asks every second: the calls share one connection to the
// server, which stays open between them, instead of opening one each time.
TEST_F(DisplayWatcher, ListingsShareOneConnection) {
  const auto before = open_sockets();
  std::set<std::string> first;
  for (int call = 0; call < 5; ++call) {
    SCOPED_TRACE("call " + std::to_string(call));
    auto listed = zelvane::platform::list_displays();
    ASSERT_TRUE(std::holds_alternative<std::vector<zelvane::Display>>(listed)) << std::get<std::string>(listed);
    std::set<std::string> opened;
    for (auto& s : open_sockets())
      if (!before.contains(s)) opened.insert(s);
    if (call == 0) first = opened;
    EXPECT_EQ(first.size(), 1u);
    EXPECT_EQ(opened, first);
  }
}

TEST_F(DisplayWatcher, HasMultipleMonitors) {
  auto r = sm::has_multiple_monitors(*window);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), false);
  add_second_monitor();
  r = sm::has_multiple_monitors(*window);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r.value(), true);
}

TEST_F(DisplayWatcher, ReportsEverySecondAndSeesAMonitorAdded) {
  ReplyProbe started;
  app.executor().post([&] { sm::start_monitor_listener(app, window, started.reply()); });
  ASSERT_TRUE(app.wait_for("monitor-listener-log", 1, 2s));
  EXPECT_EQ(logged(), std::vector<bool>{false});  // at once, before any wait

  add_second_monitor();
  const std::size_t before = logged().size();
  ASSERT_TRUE(app.wait_for("monitor-listener-log", before + 2, 4s));
  auto after = logged();
  // Every event after the change is true (the change is seen by the next one).
  for (std::size_t i = before; i < after.size(); ++i) EXPECT_TRUE(after[i]) << "event " << i;
  EXPECT_FALSE(started.ready());  // still watching

  auto stop = sm::stop_monitor_listener();
  ASSERT_TRUE(stop.ok());
  EXPECT_EQ(stop.value(), true);
  const auto stopped_at = std::chrono::steady_clock::now();
  auto answer = started.get(3s);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value(), true);
  EXPECT_LE(std::chrono::steady_clock::now() - stopped_at, 2s);  // its next cycle, about a second
  // No events after the answer.
  const std::size_t final_count = logged().size();
  std::this_thread::sleep_for(1200ms);
  EXPECT_EQ(logged().size(), final_count);
}

TEST(DisplayCommands, PassTheDisplayErrorOn) {
  const char* saved = std::getenv("DISPLAY");
  std::string old = saved ? saved : "";
  setenv("DISPLAY", ":65000", 1);  // nothing listens there
  RecordingApp app;
  auto window = std::make_shared<X11Window>(app);

  auto r = sm::has_multiple_monitors(*window);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "cannot open X display :65000");

  ReplyProbe started;
  sm::start_monitor_listener(app, window, started.reply());
  auto answer = started.get(2s);
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), "cannot open X display :65000");
  EXPECT_TRUE(app.events_named("monitor-listener-log").empty());
  sm::stop_monitor_listener();  // the failed watcher left its flag set

  if (saved)
    setenv("DISPLAY", old.c_str(), 1);
  else
    unsetenv("DISPLAY");
}

TEST(DisplayCommands, StopBeforeAnyStartAnswersTrue) {
  auto r = sm::stop_monitor_listener();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), true);
}
