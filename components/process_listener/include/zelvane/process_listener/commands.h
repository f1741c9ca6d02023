// Forbidden-program commands: list, compare with a forbidden list, end once or
// every second, and report each matching process that was ended as "pk-log",
// and once each one that cannot be ended as "pk-not-ended".
#pragma once

#include <string>
#include <vector>

#include "zelvane/command.h"

namespace zelvane::process_listener {

CommandResult query_blacklisted_processes(const std::vector<std::string>& blacklist);
CommandResult query_all_processes();
CommandResult check_running_programs(const std::vector<std::string>& blacklist);
void start_process_killer(AppHandle& app, std::vector<std::string> blacklist, Reply done);
CommandResult stop_process_killer();
CommandResult kill_blacklisted_processes(AppHandle& app, const std::vector<std::string>& blacklist);

}  // namespace zelvane::process_listener
