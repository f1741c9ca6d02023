#include "commands/dispatch.h"

#include <gtest/gtest.h>

#include <thread>

#include "commands/args.h"
#include "zelvane/platform/hotkeys.h"
#include "zelvane/testing/recording_app.h"

namespace {

using zelvane::CommandResult;
using zelvane::Json;
using zelvane::commands::Call;
using zelvane::commands::dispatch_command;
using zelvane::testing::RecordingApp;
using zelvane::testing::ReplyProbe;

struct Answer {
  CommandResult result;
  std::thread::id thread;
  bool before_return;  // the answer came before dispatch_command returned
};

// Dispatches one call and waits for its answer.
Answer call(RecordingApp& app, const std::string& name, Json args, bool bytes_payload = false) {
  ReplyProbe probe;
  std::atomic<bool> returned{false};
  std::thread::id thread;
  bool before_return = false;
  Call c;
  c.name = name;
  c.args = std::move(args);
  c.bytes_payload = bytes_payload;
  c.app = &app;
  c.answer = [&, reply = probe.reply()](CommandResult r) {
    thread = std::this_thread::get_id();
    before_return = !returned.load();
    reply(std::move(r));
  };
  EXPECT_TRUE(dispatch_command(std::move(c))) << name;
  returned = true;
  auto result = probe.get();
  return {result, thread, before_return};
}

struct ArgCase {
  const char* command;
  Json args;
  const char* error;
  bool bytes_payload = false;
};

class ArgumentErrors : public ::testing::TestWithParam<ArgCase> {};

TEST_P(ArgumentErrors, AreRejectedWithTheInvalidArgsText) {
  RecordingApp app;
  const auto& c = GetParam();
  auto answer = call(app, c.command, c.args, c.bytes_payload);
  ASSERT_FALSE(answer.result.ok());
  EXPECT_EQ(answer.result.error(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArgumentErrors,
    ::testing::Values(
        ArgCase{
            "analyze_frame", Json::object(),
            "invalid args `frameDataBase64` for command `analyze_frame`: command analyze_frame missing required key "
            "frameDataBase64"},
        ArgCase{
            "analyze_frame", Json::array({"frameDataBase64"}),
            "invalid args `frameDataBase64` for command `analyze_frame`: command analyze_frame missing required key "
            "frameDataBase64"},
        ArgCase{
            "analyze_frame", Json(nullptr),
            "invalid args `frameDataBase64` for command `analyze_frame`: command analyze_frame missing required key "
            "frameDataBase64"},
        ArgCase{
            "analyze_frame", Json{{"framedatabase64", "abc"}},
            "invalid args `frameDataBase64` for command `analyze_frame`: command analyze_frame missing required key "
            "frameDataBase64"},
        ArgCase{
            "analyze_frame", Json{{"frameDataBase64", 5}},
            "invalid args `frameDataBase64` for command `analyze_frame`: invalid type: integer `5`, expected a string"},
        ArgCase{"analyze_frame", Json{{"frameDataBase64", -3}},
                "invalid args `frameDataBase64` for command `analyze_frame`: invalid type: integer `-3`, expected a "
                "string"},
        ArgCase{
            "analyze_frame", Json{{"frameDataBase64", 2.0}},
            "invalid args `frameDataBase64` for command `analyze_frame`: invalid type: floating point `2.0`, expected "
            "a string"},
        ArgCase{"analyze_frame", Json{{"frameDataBase64", nullptr}},
                "invalid args `frameDataBase64` for command `analyze_frame`: invalid type: null, expected a string"},
        ArgCase{"analyze_frame", Json{{"frameDataBase64", true}},
                "invalid args `frameDataBase64` for command `analyze_frame`: invalid type: boolean `true`, expected a "
                "string"},
        ArgCase{
            "analyze_frame", Json{{"frameDataBase64", Json::array()}},
            "invalid args `frameDataBase64` for command `analyze_frame`: invalid type: sequence, expected a string"},
        ArgCase{"analyze_frame", Json{{"frameDataBase64", Json::object()}},
                "invalid args `frameDataBase64` for command `analyze_frame`: invalid type: map, expected a string"},
        ArgCase{
            "analyze_frame", Json::object(),
            "invalid args `frameDataBase64` for command `analyze_frame`: command analyze_frame expected a value for "
            "key frameDataBase64 but the IPC call used a bytes payload",
            true},
        ArgCase{"check_running_programs", Json{{"blacklist", "x"}},
                "invalid args `blacklist` for command `check_running_programs`: invalid type: string \"x\", expected a "
                "sequence"},
        ArgCase{"check_running_programs", Json{{"blacklist", "say \"hi\"\n"}},
                "invalid args `blacklist` for command `check_running_programs`: invalid type: string \"say "
                "\\\"hi\\\"\\n\", "
                "expected a sequence"},
        ArgCase{"query_blacklisted_processes", Json{{"blacklist", {{"a", 1}}}},
                "invalid args `blacklist` for command `query_blacklisted_processes`: invalid type: map, expected a "
                "sequence"},
        ArgCase{"start_process_killer", Json{{"blacklist", {"chrome", 5}}},
                "invalid args `blacklist` for command `start_process_killer`: invalid type: integer `5`, expected a "
                "string"},
        ArgCase{"kill_blacklisted_processes", Json{{"blacklist", {"a", nullptr}}},
                "invalid args `blacklist` for command `kill_blacklisted_processes`: invalid type: null, expected a "
                "string"},
        ArgCase{"kill_blacklisted_processes", Json{{"app", 1}},
                "invalid args `blacklist` for command `kill_blacklisted_processes`: command kill_blacklisted_processes "
                "missing required key blacklist"},
        ArgCase{"start_shortcut_interceptor", Json{{"shortcutsBlocked", {"control+KeyC", 3}}},
                "invalid args `shortcutsBlocked` for command `start_shortcut_interceptor`: invalid type: integer `3`, "
                "expected a string"},
        ArgCase{
            "start_shortcut_interceptor", Json{{"shortcutsBlocked", nullptr}},
            "invalid args `shortcutsBlocked` for command `start_shortcut_interceptor`: invalid type: null, expected "
            "a sequence"}));

TEST(Args, FloatsAreWrittenAsTheReaderWritesThem) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{1.5, "1.5"},
               {0.1, "0.1"},
               {100.0, "100.0"},
               {-0.0, "-0.0"},
               {0.001, "0.001"},
               {1e-5, "0.00001"},
               {1.5e-7, "1.5e-7"},
               {1e15, "1000000000000000.0"},
               {1e16, "1e16"},
               {1.2345678901234568e22, "1.2345678901234568e22"},
               {-2.5e-300, "-2.5e-300"}};
  for (const auto& c : cases)
    EXPECT_EQ(zelvane::commands::invalid_type_text(Json(c.v), "a string"),
              std::string("invalid type: floating point `") + c.text + "`, expected a string");
}

// Rows that can run here without side effects, with valid arguments and the
// value each answers. The loops, the display query and the real analysis have
// tests of their own.
struct RowCase {
  std::string name;
  Json args;
  bool (*check)(const CommandResult&);
};

bool is_true(const CommandResult& r) { return r.ok() && r.value() == true; }
bool is_array(const CommandResult& r) { return r.ok() && r.value().is_array(); }
bool is_object(const CommandResult& r) { return r.ok() && r.value().is_object(); }
// No analyser or model sits beside this test: the analysis answers with its error text.
bool is_error(const CommandResult& r) { return !r.ok() && !r.error().empty(); }

const std::vector<RowCase> kRows = {
    {"analyze_frame", {{"frameDataBase64", "/9j/4AAQ"}}, is_error},
    {"query_blacklisted_processes", {{"blacklist", {"no-such-program-here"}}}, is_array},
    {"query_all_processes", Json::object(), is_array},
    {"check_running_programs", {{"blacklist", Json::array()}}, is_object},
    {"stop_process_killer", Json::object(), is_true},
    {"kill_blacklisted_processes", {{"blacklist", Json::array()}}, is_true},
    {"start_shortcut_interceptor", {{"shortcutsBlocked", Json::array()}}, is_true},
    {"stop_shortcut_interceptor", Json::object(), is_true},
    {"get_system_info", Json::object(), is_object},
    {"get_runtime_environment", Json::object(), is_object},
    {"stop_monitor_listener", Json::object(), is_true},
    {"stop_screen_recording", Json::object(), is_true},
};

TEST(Dispatch, EveryRowRunsWhereItShouldOnceItsArgumentsAreRead) {
  auto hotkeys = zelvane::make_hotkey_facility([](std::function<void()> fn) { fn(); });
  RecordingApp app(std::filesystem::current_path(), hotkeys.get());
  for (const auto& row : kRows) {
    auto answer = call(app, row.name, row.args);
    EXPECT_TRUE(row.check(answer.result)) << row.name << ": " << answer.result.error();
    bool at_once = row.name == "start_shortcut_interceptor" || row.name == "stop_shortcut_interceptor";
    if (at_once) {
      EXPECT_EQ(answer.thread, std::this_thread::get_id()) << row.name;
      EXPECT_TRUE(answer.before_return) << row.name;
    } else {
      EXPECT_NE(answer.thread, std::this_thread::get_id()) << row.name;
    }
  }
}

TEST(Dispatch, ExtraKeysAndShellKeysInTheArgumentsAreIgnored) {
  RecordingApp app;
  auto answer = call(app, "get_system_info", {{"app", "x"}, {"window", 7}, {"extra", {1, 2}}});
  EXPECT_TRUE(is_object(answer.result));
  answer = call(app, "check_running_programs", {{"blacklist", Json::array()}, {"app", nullptr}});
  EXPECT_TRUE(is_object(answer.result));
  // Commands without a page key read nothing, not even a bytes payload.
  answer = call(app, "stop_screen_recording", Json(), true);
  EXPECT_TRUE(is_true(answer.result));
}

TEST(Dispatch, UnknownNamesAreNotHandled) {
  RecordingApp app;
  for (const char* name : {"Analyze_Frame", "ANALYZE_FRAME", "analyze_frame ", " analyze_frame", "analyze", "",
                           "plugin:os|platform", "stop_screen_recordings"}) {
    bool answered = false;
    Call c;
    c.name = name;
    c.args = {{"frameDataBase64", "x"}};
    c.app = &app;
    c.answer = [&](CommandResult) { answered = true; };
    EXPECT_FALSE(dispatch_command(std::move(c))) << name;
    EXPECT_FALSE(answered) << name;
  }
}

TEST(Dispatch, TaskRowsDoNotWaitForEachOther) {
  RecordingApp app;
  // A worker held busy does not hold up the next call.
  std::promise<void> release;
  auto released = release.get_future().share();
  app.executor().post([released] { released.wait(); });
  auto answer = call(app, "get_runtime_environment", Json::object());
  EXPECT_TRUE(is_object(answer.result));
  release.set_value();
}

}  // namespace
