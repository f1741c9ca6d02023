#include "zelvane/system_monitor/commands.h"

#include <chrono>
#include <utility>

#include "zelvane/loop.h"
#include "zelvane/platform/system_facts.h"
#include "zelvane/system_monitor/structs.h"

namespace zelvane::system_monitor {

namespace {

using namespace std::chrono_literals;

RunningFlag& monitor_listener_running() {
  static RunningFlag flag;
  return flag;
}

// The displays of the window, or the shell's error text unchanged.
std::variant<bool, std::string> more_than_one_display(WindowHandle& window) {
  auto displays = window.available_monitors();
  if (auto* error = std::get_if<std::string>(&displays)) return std::move(*error);
  return std::get<std::vector<Display>>(displays).size() > 1;
}

}  // namespace

CommandResult get_system_info() {
  const platform::SystemFacts facts = platform::read_system_facts();
  SystemInfo info;
  info.os = facts.os_long_version;
  info.osName = facts.os_name;
  info.osVersion = facts.os_version;
  info.ramTotal = facts.ram_total;
  info.ramUsed = facts.ram_used;
  info.physicalCpu = facts.physical_cpu;
  info.logicalCpu = facts.logical_cpu;
  info.diskSpace = facts.disk_space;
  info.speedCpu = facts.speed_cpu;
  info.webEngineName = kWebEngineName;
  return CommandResult::value(to_json(info));
}

CommandResult get_runtime_environment() { return get_system_info(); }

CommandResult has_multiple_monitors(WindowHandle& window) {
  auto answer = more_than_one_display(window);
  if (auto* error = std::get_if<std::string>(&answer)) return CommandResult::error(std::move(*error));
  return CommandResult::value(std::get<bool>(answer));
}

void start_monitor_listener(AppHandle& app, std::shared_ptr<WindowHandle> window, Reply done) {
  // Each cycle asks the window (answered on the main thread) and reports; the
  // wait between cycles is a timer, so no worker is held while it runs.
  auto cycle = [&app, window = std::move(window)]() -> std::optional<std::string> {
    auto answer = more_than_one_display(*window);
    if (auto* error = std::get_if<std::string>(&answer)) return std::move(*error);
    app.emit("monitor-listener-log", std::get<bool>(answer));
    return std::nullopt;
  };
  run_loop(app.executor(), monitor_listener_running(), 1s, std::move(cycle), std::move(done));
}

CommandResult stop_monitor_listener() {
  monitor_listener_running().set(false);
  return CommandResult::value(true);
}

}  // namespace zelvane::system_monitor
