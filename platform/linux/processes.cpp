// Processes from procfs. A process's name is the file name of its executable
// (/proc/PID/exe); where that link cannot be read (kernel threads, processes of
// other users without the right to look, processes that made themselves
// non-dumpable or run from a file they may not read, paths longer than the
// system's limit, processes that have ended) the process's state is read, and a
// live one is named by the kernel's short name (at most 15 bytes, as
// /proc/PID/comm holds it, read from the state) and by the file name of its
// first argument (/proc/PID/cmdline).
//
// A pass runs every second over every process of the machine, so it reads the
// one link first and touches the other files only where that fails, through
// file descriptors relative to /proc and buffers on the stack.
#include "zelvane/platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>

namespace zelvane::platform {

namespace {

bool parse_id(std::string_view text, std::uint32_t& id) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && end == text.data() + text.size();
}

// Reads a small procfs file relative to dir into buf; the byte count, or -1.
ssize_t read_small(int dir, const char* path, char* buf, std::size_t size) {
  int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n;
  do n = read(fd, buf, size);
  while (n < 0 && errno == EINTR);
  close(fd);
  return n;
}

// Fields of /proc/PID/stat. The name field sits in parentheses and may itself
// hold ") ", so the fields are read from the last ')'.
struct StatFields {
  std::string name;  // the kernel's short name, as /proc/PID/comm holds it
  char state = '?';
  std::uint32_t parent = 0;
  std::uint32_t session = 0;
  unsigned long flags = 0;            // the kernel's PF_* flags
  unsigned long long start_time = 0;  // clock ticks after boot
};

// The kernel's flag of its own threads (PF_KTHREAD).
constexpr unsigned long kKernelThread = 0x00200000;
// The kernel's flag of a process that has begun to exit (PF_EXITING): its
// memory, and with it the executable's link and the arguments, may already be
// gone while its state still says running.
constexpr unsigned long kExiting = 0x00000004;

// Fields after `last_field` are not read: a pass over every process needs no
// more than the flags (field 9); session and start time matter only for a
// process whose name matches.
StatFields stat_fields(int proc, const char* pid, int last_field = 22) {
  char path[32];
  std::snprintf(path, sizeof path, "%s/stat", pid);
  char buf[1024];
  ssize_t n = read_small(proc, path, buf, sizeof buf);
  StatFields out;
  if (n <= 0) return out;
  std::string_view stat(buf, static_cast<std::size_t>(n));
  const auto name_start = stat.find('(');
  const auto name_end = stat.rfind(')');
  if (name_start == std::string_view::npos || name_end == std::string_view::npos || name_end < name_start ||
      name_end + 4 >= stat.size())
    return out;
  out.name.assign(stat.substr(name_start + 1, name_end - name_start - 1));
  out.state = stat[name_end + 2];
  // Fields from the state on (the state is field 3): parent 4, session 6,
  // flags 9, start time 22.
  std::string_view rest = stat.substr(name_end + 2);
  for (int field = 3; field <= last_field && !rest.empty(); ++field) {
    const auto end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (field == 4) std::from_chars(value.data(), value.data() + value.size(), out.parent);
    if (field == 6) std::from_chars(value.data(), value.data() + value.size(), out.session);
    if (field == 9) std::from_chars(value.data(), value.data() + value.size(), out.flags);
    if (field == 22) std::from_chars(value.data(), value.data() + value.size(), out.start_time);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

std::string pid_text(std::uint32_t id) { return std::to_string(id); }

// The executable's path; empty when it cannot be read.
std::string executable_path(int proc, std::uint32_t id) {
  const std::string path = pid_text(id) + "/exe";
  char target[4096];
  ssize_t n = readlinkat(proc, path.c_str(), target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

// The engine's processes the program was told of, and their executables.
struct EngineProcesses {
  std::mutex mutex;
  std::map<std::uint32_t, unsigned long long> started;  // id -> start time
  std::set<std::string> executables;
};

EngineProcesses& engine_processes() {
  static EngineProcesses known;
  return known;
}

bool executable_name(int proc, const char* pid, std::string& name) {
  char path[32];
  std::snprintf(path, sizeof path, "%s/exe", pid);
  char target[4096];
  ssize_t n = readlinkat(proc, path, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
  std::string_view link(target, static_cast<std::size_t>(n));
  // The kernel marks an executable whose file was removed after start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  auto slash = link.rfind('/');
  name.assign(slash == std::string_view::npos ? link : link.substr(slash + 1));
  return true;
}

// The file name of the first argument (/proc/PID/cmdline up to its first NUL);
// empty when it cannot be read. An argument is at most 128 KiB long.
std::string first_argument_name(int proc, const char* pid) {
  char path[32];
  std::snprintf(path, sizeof path, "%s/cmdline", pid);
  int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string first;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    const auto nul = chunk.find('\0');
    first.append(chunk.substr(0, nul));
    if (nul != std::string_view::npos || first.size() > 128 * 1024) break;
  }
  close(fd);
  const auto slash = first.rfind('/');
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

// The real user id from /proc/PID/status; false when it cannot be read.
bool still_running(int proc, const char* pid) {
  StatFields fields = stat_fields(proc, pid, 9);
  return fields.state != '?' && fields.state != 'Z' && fields.state != 'X' && (fields.flags & kExiting) == 0;
}

bool real_user_id(int proc, const char* pid, uid_t& uid) {
  char path[32];
  std::snprintf(path, sizeof path, "%s/status", pid);
  char buf[4096];
  ssize_t n = read_small(proc, path, buf, sizeof buf);
  if (n <= 0) return false;
  std::string_view status(buf, static_cast<std::size_t>(n));
  constexpr std::string_view kUid = "\nUid:";
  auto at = status.find(kUid);
  if (at == std::string_view::npos) return false;
  status.remove_prefix(at + kUid.size());
  while (!status.empty() && (status.front() == '\t' || status.front() == ' ')) status.remove_prefix(1);
  auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), uid);
  return ec == std::errc();
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  const int proc = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    ProcessEntry p;
    if (!parse_id(entry->d_name, p.id)) continue;
    // A readable link means a live process (an ended one has no executable
    // mapped any more); only without it is the state worth a read.
    if (!executable_name(proc, entry->d_name, p.name)) {
      StatFields fields = stat_fields(proc, entry->d_name, 9);
      // Gone between the listing and the read, ending, or ended and not yet reaped.
      if (fields.state == '?' || fields.state == 'Z' || fields.state == 'X' || (fields.flags & kExiting) != 0) continue;
      p.name = std::move(fields.name);
      p.short_name = true;
      if ((fields.flags & kKernelThread) == 0) {
        p.first_argument_name = first_argument_name(proc, entry->d_name);
        uid_t uid;
        // An exit that began after the first read also empties the arguments:
        // only a process still alive and not exiting is reported unnamed.
        p.unnamed_of_this_user = p.first_argument_name.empty() && real_user_id(proc, entry->d_name, uid) &&
                                 uid == getuid() && still_running(proc, entry->d_name);
      }
    }
    out.push_back(std::move(p));
  }
  closedir(dir);
  return out;
}

void end_process(std::uint32_t id) {
  // Id 0 and ids beyond pid_t would address process groups or wrap; never ask.
  if (id == 0 || id > static_cast<std::uint32_t>(INT32_MAX)) return;
  kill(static_cast<pid_t>(id), SIGKILL);
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(getpid()); }

bool is_own_process(std::uint32_t id) {
  const std::uint32_t self = current_process_id();
  if (id == self) return true;
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  EngineProcesses& known = engine_processes();
  std::lock_guard lock(known.mutex);
  bool own = false;
  const std::uint32_t asked = id;
  // Up the chain of parents until this program, an adopted engine process,
  // the first process or a gap. The bound only guards against a chain that
  // changes while it is read.
  for (int depth = 0; depth < 4096 && id > 1; ++depth) {
    if (id == self) {
      own = true;
      break;
    }
    const StatFields fields = stat_fields(proc, pid_text(id).c_str());
    const auto adopted = known.started.find(id);
    if (adopted != known.started.end() && adopted->second == fields.start_time) {
      own = true;
      break;
    }
    id = fields.parent;
  }
  // An engine process outside the family tree: the engine's executable, this
  // program's session, started after the program.
  if (!own && !known.executables.empty() && known.executables.contains(executable_path(proc, asked))) {
    const StatFields mine = stat_fields(proc, pid_text(self).c_str());
    const StatFields theirs = stat_fields(proc, pid_text(asked).c_str());
    own = theirs.state != '?' && theirs.session == mine.session && theirs.start_time >= mine.start_time;
  }
  close(proc);
  return own;
}

bool adopt_engine_process(std::uint32_t id) {
  if (id == 0) return false;
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  const StatFields fields = stat_fields(proc, pid_text(id).c_str());
  std::string exe = executable_path(proc, id);
  close(proc);
  if (fields.state == '?' || fields.state == 'Z' || fields.state == 'X') return false;
  EngineProcesses& known = engine_processes();
  std::lock_guard lock(known.mutex);
  known.started[id] = fields.start_time;
  if (!exe.empty()) known.executables.insert(std::move(exe));
  return true;
}

}  // namespace zelvane::platform
