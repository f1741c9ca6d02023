// Processes of the machine: a full listing with id and name, and a forced end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zelvane::platform {

struct ProcessEntry {
  std::uint32_t id = 0;
  // The executable's file name as the system stores it (raw bytes, not
  // necessarily valid UTF-8).
  std::string name;
};

// A fresh snapshot of the running processes, in the system's listing order.
// Processes that have already ended (zombies) are left out.
std::vector<ProcessEntry> list_processes();

// Requests the forced end of a process. The outcome is not reported: the
// process may be gone already, or not ours to end.
void end_process(std::uint32_t id);

// The id of the running program.
std::uint32_t current_process_id();

// Whether the process is the running program or one of its descendants (its
// web engine's processes, the analysers it started), which no end request may
// reach. False for a process that is gone.
bool is_own_process(std::uint32_t id);

}  // namespace zelvane::platform
