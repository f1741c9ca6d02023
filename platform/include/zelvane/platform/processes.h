// Processes of the machine: a full listing with id and name, and a forced end.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::platform {

// How many bytes of a file name the kernel keeps as a process's short name.
inline constexpr std::size_t kShortNameLength = 15;

struct ProcessEntry {
  std::uint32_t id = 0;
  // The file name of the program the process runs (raw bytes, not necessarily
  // valid UTF-8), by one rule for every listing (see list_processes): the
  // executable's file name; for the system's dynamic loader, the file name of
  // the program it was asked to run; for a memory file, the file name of the
  // memory file's name. Where the executable's path cannot be read (a process
  // that forbids others to look into it, an executable that may be run but not
  // read, a path longer than the system's limit, a kernel thread) the kernel's
  // short name instead: the file name the process was started from, cut to
  // kShortNameLength bytes, or whatever name the process gave itself.
  std::string name;
  // Whether `name` is the kernel's short name.
  bool short_name = false;
  // With a short name: the file name of the process's first argument (what it
  // was started as; for the dynamic loader the program it runs), raw bytes;
  // empty when it cannot be read or is empty.
  std::string first_argument_name;
  // With a short name and no first argument: whether the process is this
  // program's user's (by its real user id). Such a process can be named by
  // nothing but a short name it may have chosen itself.
  bool unnamed_of_this_user = false;
};

// A fresh snapshot of the running processes, in the system's listing order.
// Processes that have already ended (zombies) are left out.
//
// Every process's executable is read afresh each time. What is learnt of a
// process whose executable cannot be read (its short name and arguments) is
// kept for the next listing while the process is the same one running the same
// program: it has not run since (the same CPU time), or it has the same start
// time and short name and no page fault since (running another program always
// faults: its memory starts empty).
std::vector<ProcessEntry> list_processes();

// The file name of an executable's path as the system shows it: its last
// component, without the mark " (deleted)" of a removed file; for a memory
// file ("/memfd:NAME (deleted)") the last component of NAME.
std::string executable_file_name(std::string_view path);

// Whether an executable's path, as the system shows it (the real one), is the
// system's dynamic loader: the loader this program names, or a usual one.
bool is_dynamic_loader(std::string_view path);

// The program a dynamic loader runs, from its arguments (its own first): the
// first argument that is neither one of its options nor an option's value;
// nothing where it runs none (--help, --version, an option it does not know).
std::optional<std::string_view> loader_program(const std::vector<std::string_view>& arguments);

// A forced end asked of one process. It holds on to the process itself, not
// just its id (which the system gives to another process once this one has
// ended and been collected), so its outcome can be looked at afterwards.
class EndRequest {
 public:
  enum class Sent {
    sent,     // the system took the request
    refused,  // not this user's to end
    gone,     // the process had ended before the request
  };
  explicit EndRequest(std::uint32_t id);
  EndRequest(EndRequest&& other) noexcept;
  EndRequest& operator=(EndRequest&& other) noexcept;
  EndRequest(const EndRequest&) = delete;
  EndRequest& operator=(const EndRequest&) = delete;
  ~EndRequest();

  std::uint32_t id() const { return id_; }
  Sent sent() const { return sent_; }
  // When the process started (clock ticks after boot); with the id it names
  // one process for the system's life. 0 when unknown.
  unsigned long long start_time() const { return start_time_; }
  // Whether the process has ended by now (is gone or waits to be collected).
  bool ended() const;

 private:
  friend void await_ends(const std::vector<const EndRequest*>& requests, std::chrono::milliseconds limit);
  std::uint32_t id_ = 0;
  int handle_ = -1;
  Sent sent_ = Sent::gone;
  unsigned long long start_time_ = 0;
};

// Waits until the process of every request that was sent has ended, or until
// `limit` has passed.
void await_ends(const std::vector<const EndRequest*>& requests, std::chrono::milliseconds limit);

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
