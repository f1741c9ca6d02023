#include "commands/dispatch.h"

#include <cstdio>
#include <exception>
#include <string_view>
#include <utility>

#include "analysis/analyze_frame.h"
#include "commands/args.h"
#include "zelvane/executor.h"
#include "zelvane/process_listener/commands.h"
#include "zelvane/screen_recorder/commands.h"
#include "zelvane/shortcuts_interceptor/commands.h"
#include "zelvane/system_monitor/commands.h"

namespace zelvane::commands {
namespace {

enum class Runs { kAtOnce, kTask };

// One row: its name, where it runs, and its body, which extracts the row's
// arguments (the shell's `app` and `window` first, then the page key) and
// answers through call.answer, directly or through the command's Reply.
struct Row {
  std::string_view name;
  Runs runs;
  void (*body)(Call& call);
};

// The table, in the order names are compared.
constexpr Row kRows[] = {
    {"analyze_frame", Runs::kTask,
     [](Call& c) {
       auto frame = string_arg(c, "frameDataBase64");
       if (!frame) return;
       analysis::analyze_frame(*c.app, *frame, std::move(c.answer));
     }},
    {"query_blacklisted_processes", Runs::kTask,
     [](Call& c) {
       auto blacklist = strings_arg(c, "blacklist");
       if (!blacklist) return;
       c.answer(process_listener::query_blacklisted_processes(*blacklist));
     }},
    {"query_all_processes", Runs::kTask, [](Call& c) { c.answer(process_listener::query_all_processes()); }},
    {"check_running_programs", Runs::kTask,
     [](Call& c) {
       auto blacklist = strings_arg(c, "blacklist");
       if (!blacklist) return;
       c.answer(process_listener::check_running_programs(*blacklist));
     }},
    {"start_process_killer", Runs::kTask,
     [](Call& c) {
       auto blacklist = strings_arg(c, "blacklist");
       if (!blacklist) return;
       process_listener::start_process_killer(*c.app, std::move(*blacklist), std::move(c.answer));
     }},
    {"stop_process_killer", Runs::kTask, [](Call& c) { c.answer(process_listener::stop_process_killer()); }},
    {"kill_blacklisted_processes", Runs::kTask,
     [](Call& c) {
       auto blacklist = strings_arg(c, "blacklist");
       if (!blacklist) return;
       c.answer(process_listener::kill_blacklisted_processes(*c.app, *blacklist));
     }},
    {"start_shortcut_interceptor", Runs::kAtOnce,
     [](Call& c) {
       auto shortcuts = strings_arg(c, "shortcutsBlocked");
       if (!shortcuts) return;
       c.answer(shortcuts_interceptor::start_shortcut_interceptor(*c.app, *shortcuts));
     }},
    {"stop_shortcut_interceptor", Runs::kAtOnce,
     [](Call& c) { c.answer(shortcuts_interceptor::stop_shortcut_interceptor(*c.app)); }},
    {"get_system_info", Runs::kTask, [](Call& c) { c.answer(system_monitor::get_system_info()); }},
    {"get_runtime_environment", Runs::kTask, [](Call& c) { c.answer(system_monitor::get_runtime_environment()); }},
    {"has_multiple_monitors", Runs::kTask, [](Call& c) { c.answer(system_monitor::has_multiple_monitors(*c.window)); }},
    {"start_monitor_listener", Runs::kTask,
     [](Call& c) { system_monitor::start_monitor_listener(*c.app, c.window, std::move(c.answer)); }},
    {"stop_monitor_listener", Runs::kTask, [](Call& c) { c.answer(system_monitor::stop_monitor_listener()); }},
    {"start_screen_recording", Runs::kTask,
     [](Call& c) { screen_recorder::start_screen_recording(*c.app, std::move(c.answer)); }},
    {"stop_screen_recording", Runs::kTask, [](Call& c) { c.answer(screen_recorder::stop_screen_recording()); }},
};

static_assert(std::size(kRows) == 16);

}  // namespace

bool dispatch_command(Call call) {
  for (const Row& row : kRows) {
    if (row.name != call.name) continue;
    if (row.runs == Runs::kAtOnce) {
      // Treated like a task's fault: reported on standard error, no answer,
      // and the main thread goes on serving the window.
      try {
        row.body(call);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "command %s stopped by an internal fault: %s\n", call.name.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "command %s stopped by an internal fault\n", call.name.c_str());
      }
    } else {
      // Answered from the task; a task stopped by an internal fault gives no
      // answer (the executor reports the fault on standard error).
      call.app->executor().post([body = row.body, call = std::move(call)]() mutable { body(call); });
    }
    return true;
  }
  return false;
}

}  // namespace zelvane::commands
