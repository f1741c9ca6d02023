// Processes of the machine: a full listing with id and name, and a forced end.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zelvane::platform {

// How many bytes of a file name the kernel keeps as a process's short name.
inline constexpr std::size_t kShortNameLength = 15;

struct ProcessEntry {
  std::uint32_t id = 0;
  // The executable's file name as the system stores it (raw bytes, not
  // necessarily valid UTF-8). Where the executable's path cannot be read (a
  // process that forbids others to look into it, an executable that may be run
  // but not read, a path longer than the system's limit, a kernel thread) the
  // kernel's short name instead: the file name the process was started from,
  // cut to kShortNameLength bytes, or whatever name the process gave itself.
  std::string name;
  // Whether `name` is the kernel's short name.
  bool short_name = false;
  // With a short name: the file name of the process's first argument (what it
  // was started as), raw bytes; empty when it cannot be read or is empty.
  std::string first_argument_name;
  // With a short name and no first argument: whether the process is this
  // program's user's (by its real user id). Such a process can be named by
  // nothing but a short name it may have chosen itself.
  bool unnamed_of_this_user = false;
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
