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

struct NamedProcess : ProcessNames {
  std::uint32_t id = 0;
  bool unnamed_of_this_user = false;
};

// A fresh snapshot with every name read as text and normalised.
std::vector<NamedProcess> snapshot() {
  std::vector<NamedProcess> out;
  for (auto& p : platform::list_processes()) {
    NamedProcess named;
    named.id = p.id;
    named.name = normalised_name(name_text(p.name));
    if (p.short_name) {
      named.short_name = true;
      named.raw_short_name = std::move(p.name);
      named.first_argument = normalised_name(name_text(p.first_argument_name));
      named.unnamed_of_this_user = p.unnamed_of_this_user;
    }
    out.push_back(std::move(named));
  }
  return out;
}

// How the check reports a process of this user that no name can match (it
// has no readable executable nor first argument, so it may be any program).
// The '/' keeps it apart from every file name.
std::string unnamed_report(const NamedProcess& p) {
  return "unnamed process /proc/" + std::to_string(p.id) + " (" + p.name + ")";
}

// Distinct texts in the order they first come.
class DistinctList {
 public:
  explicit DistinctList(std::vector<std::string>& out) : out_(out) {}
  void add(const std::string& text) {
    if (seen_.insert(text).second) out_.push_back(text);
  }

 private:
  std::vector<std::string>& out_;
  std::unordered_set<std::string> seen_;
};

// The listing match over a fresh snapshot: the list entries that some running
// process passes are not allowed, the names of the others allowed, each once.
// A process of this user that no name can match is not allowed either; the
// program's own processes never count as such.
RunningProcessesStatus status_of(const std::vector<std::string>& blacklist) {
  RunningProcessesStatus status;
  DistinctList allowed(status.running_programs_allowed), not_allowed(status.running_processes_not_allowed);
  for (auto& p : snapshot()) {
    bool matched = false;
    for (auto& entry : blacklist)
      if (matching_name(p, entry, listing_match)) {
        // For an executable's name the entry is that very name; for a short one
        // it is the whole name the process was matched by.
        not_allowed.add(entry);
        matched = true;
      }
    if (matched) continue;
    if (p.unnamed_of_this_user && !platform::is_own_process(p.id))
      not_allowed.add(unnamed_report(p));
    else
      allowed.add(p.name);
  }
  return status;
}

// One matching pass: end every process whose name passes the kill match and
// report it after the attempt, whatever its outcome. The program itself and
// its descendants (the window's web engine, running analysers) are never
// ended, whatever the list says.
void matching_pass(AppHandle& app, const std::vector<std::string>& blacklist) {
  for (auto& p : snapshot()) {
    std::optional<std::string> name;
    for (auto& entry : blacklist)
      if ((name = matching_name(p, entry, kill_match))) break;
    // Only a match is worth the look at the family tree and start times.
    if (!name || platform::is_own_process(p.id)) continue;
    platform::end_process(p.id);
    app.emit("pk-log", to_json(Process{std::to_string(p.id), *name}));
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
