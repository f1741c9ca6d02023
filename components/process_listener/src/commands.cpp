#include "zelvane/process_listener/commands.h"

#include <chrono>
#include <optional>
#include <unordered_set>

#include "zelvane/loop.h"
#include "zelvane/platform/processes.h"
#include "zelvane/process_listener/matching.h"
#include "zelvane/process_listener/models.h"

namespace zelvane::process_listener {

namespace {

using namespace std::chrono_literals;

RunningFlag& process_killer_running() {
  static RunningFlag flag;
  return flag;
}

struct NamedProcess {
  std::uint32_t id;
  std::string name;  // normalised
};

// A fresh snapshot with every name read as text and normalised.
std::vector<NamedProcess> snapshot() {
  std::vector<NamedProcess> out;
  for (auto& p : platform::list_processes()) out.push_back({p.id, normalised_name(name_text(p.name))});
  return out;
}

// The distinct normalised running names, in the order they first appear.
std::vector<std::string> distinct_names() {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (auto& p : snapshot())
    if (seen.insert(p.name).second) out.push_back(std::move(p.name));
  return out;
}

RunningProcessesStatus status_of(const std::vector<std::string>& blacklist) {
  std::unordered_set<std::string> listed(blacklist.begin(), blacklist.end());
  RunningProcessesStatus status;
  for (auto& name : distinct_names()) {
    // Exact membership is the listing match.
    if (listed.contains(name))
      status.running_processes_not_allowed.push_back(std::move(name));
    else
      status.running_programs_allowed.push_back(std::move(name));
  }
  return status;
}

// One matching pass: end every process whose name passes the kill match and
// report it after the attempt, whatever its outcome. The program itself and
// its descendants (the window's web engine, running analysers) are never
// ended, whatever the list says.
void matching_pass(AppHandle& app, const std::vector<std::string>& blacklist) {
  for (auto& p : snapshot()) {
    bool match = false;
    for (auto& entry : blacklist)
      if (kill_match(p.name, entry)) {
        match = true;
        break;
      }
    if (!match || platform::is_own_process(p.id)) continue;
    platform::end_process(p.id);
    app.emit("pk-log", to_json(Process{std::to_string(p.id), p.name}));
  }
}

}  // namespace

CommandResult query_all_processes() {
  Json names = Json::array();
  for (auto& p : snapshot()) names.push_back(std::move(p.name));
  return CommandResult::value(std::move(names));
}

CommandResult query_blacklisted_processes(const std::vector<std::string>& blacklist) {
  return CommandResult::value(status_of(blacklist).running_processes_not_allowed);
}

CommandResult check_running_programs(const std::vector<std::string>& blacklist) {
  return CommandResult::value(to_json(status_of(blacklist)));
}

CommandResult kill_blacklisted_processes(AppHandle& app, const std::vector<std::string>& blacklist) {
  matching_pass(app, blacklist);
  return CommandResult::value(true);
}

void start_process_killer(AppHandle& app, std::vector<std::string> blacklist, Reply done) {
  run_loop(
      app.executor(), process_killer_running(), 1000ms,
      [&app, blacklist = std::move(blacklist)]() -> std::optional<std::string> {
        matching_pass(app, blacklist);
        return std::nullopt;
      },
      std::move(done));
}

CommandResult stop_process_killer() {
  process_killer_running().set(false);
  return CommandResult::value(true);
}

}  // namespace zelvane::process_listener
