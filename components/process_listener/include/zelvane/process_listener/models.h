// Records of the forbidden-program commands and their JSON writers.
#pragma once

#include <string>
#include <vector>

#include "zelvane/command.h"

namespace zelvane::process_listener {

// One matching process, as "pk-log" and "pk-not-ended" report it.
struct Process {
  std::string id;    // the process id in decimal
  std::string name;  // the normalised name
};

struct RunningProcessesStatus {
  std::vector<std::string> running_programs_allowed;
  std::vector<std::string> running_processes_not_allowed;
};

inline Json to_json(const Process& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  return j;
}

inline Json to_json(const RunningProcessesStatus& s) {
  Json j = Json::object();
  j["runningProgramsAllowed"] = s.running_programs_allowed;
  j["runningProcessesNotAllowed"] = s.running_processes_not_allowed;
  return j;
}

}  // namespace zelvane::process_listener
