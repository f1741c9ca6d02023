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

// Whether the process is the running program's own, which no end request may
// reach: the program, its descendants (the analysers it started, its web
// engine's processes), and the engine's processes that left the family tree
// when their parent ended (a renderer whose zygote died is handed to the
// system's reaper). Those are known by the ids the engine reports (see
// adopt_engine_process) and by their executable: a process that runs the
// executable of such an adopted process, in this program's session, started
// after the program. False for a process that is gone.
bool is_own_process(std::uint32_t id);

// Records a process the web engine reports as its own (a renderer's id), with
// its start time, so that a later process of the same id is not taken for it.
// Thread-safe. False when the process is gone already.
bool adopt_engine_process(std::uint32_t id);

}  // namespace zelvane::platform
