#include "zelvane/process_listener/commands.h"

#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <unordered_set>
#include <utility>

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

// What the passes of one loop (or the one pass of a one-shot call) remember:
// the processes asked to end that had not ended by the last look, and those
// reported as not ended, by id and start time.
struct PassMemory {
  std::vector<std::pair<platform::EndRequest, Process>> not_yet_ended;
  std::set<std::pair<std::uint32_t, unsigned long long>> reported_not_ended;
};

// How long a pass waits for the processes it has just asked to end. A killed
// process is gone within a few milliseconds unless it is stuck in the kernel
// or has a great deal of memory to give back.
constexpr auto kEndWait = 500ms;

// One matching pass: ask every process whose name passes the kill match to
// end, then report each one that has ended as "pk-log". One that cannot be
// ended (the system refuses: another user's; or it still runs after the wait)
// is reported once as "pk-not-ended", with the same fields, and asked again in
// every pass; should it end later, "pk-log" follows then. The program itself
// and its descendants (the window's web engine, running analysers) are never
// ended, whatever the list says.
void matching_pass(AppHandle& app, const std::vector<std::string>& blacklist, PassMemory& memory) {
  // Asked in an earlier pass: ended since, or matched again below.
  for (auto& [request, process] : memory.not_yet_ended)
    if (request.ended()) app.emit("pk-log", to_json(process));
  memory.not_yet_ended.clear();

  std::vector<std::pair<platform::EndRequest, Process>> asked;
  std::set<std::pair<std::uint32_t, unsigned long long>> matched;
  std::vector<const platform::EndRequest*> first_asked;
  auto report_not_ended = [&](const std::pair<std::uint32_t, unsigned long long>& key, const Process& process) {
    if (memory.reported_not_ended.insert(key).second) app.emit("pk-not-ended", to_json(process));
  };
  for (auto& p : snapshot()) {
    std::optional<std::string> name;
    for (auto& entry : blacklist)
      if ((name = matching_name(p, entry, kill_match))) break;
    // Only a match is worth the look at the family tree and start times.
    if (!name || platform::is_own_process(p.id)) continue;
    platform::EndRequest request(p.id);
    if (request.sent() == platform::EndRequest::Sent::gone) continue;
    const std::pair key{p.id, request.start_time()};
    matched.insert(key);
    Process process{std::to_string(p.id), *name};
    if (request.sent() == platform::EndRequest::Sent::refused) {
      report_not_ended(key, process);
      continue;
    }
    asked.emplace_back(std::move(request), std::move(process));
  }
  // Waits only for processes not already known to resist.
  for (auto& [request, process] : asked)
    if (!memory.reported_not_ended.contains({request.id(), request.start_time()})) first_asked.push_back(&request);
  if (!first_asked.empty()) platform::await_ends(first_asked, kEndWait);
  for (auto& [request, process] : asked) {
    if (request.ended()) {
      app.emit("pk-log", to_json(process));
      continue;
    }
    report_not_ended({request.id(), request.start_time()}, process);
    memory.not_yet_ended.emplace_back(std::move(request), std::move(process));
  }
  // A process no longer matched is forgotten.
  std::erase_if(memory.reported_not_ended, [&](const auto& key) { return !matched.contains(key); });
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
  PassMemory memory;
  matching_pass(app, blacklist, memory);
  return CommandResult::value(true);
}

void start_process_killer(AppHandle& app, std::vector<std::string> blacklist, Reply done) {
  run_loop(
      app.executor(), process_killer_running(), 1000ms,
      [&app, blacklist = std::move(blacklist),
       memory = std::make_shared<PassMemory>()]() -> std::optional<std::string> {
        matching_pass(app, blacklist, *memory);
        return std::nullopt;
      },
      std::move(done));
}

CommandResult stop_process_killer() {
  process_killer_running().set(false);
  return CommandResult::value(true);
}

}  // namespace zelvane::process_listener
