// Processes from procfs. A process's name is the file name of its executable
// (/proc/PID/exe), or for the system's dynamic loader the file name of the
// program it runs (from /proc/PID/cmdline); where that link cannot be read
// (kernel threads, processes of other users without the right to look,
// processes that made themselves non-dumpable or run from a file they may not
// read, paths longer than the system's limit, processes that have ended) the
// process's state is read, and a live one is named by the kernel's short name
// (at most 15 bytes, as /proc/PID/comm holds it, read from the state) and by
// the file name of its first argument (/proc/PID/cmdline).
//
// A pass runs every second over every process of the machine, so it reads the
// one link first and touches the other files only where that fails, through
// file descriptors relative to /proc and buffers on the stack. What it learns
// of a process whose link cannot be read is kept: the next pass reads only the
// process's state, and uses what it knows while the state shows the same
// process running the same program.
#include "zelvane/platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>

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
  unsigned long long faults = 0;      // minor and major page faults of all its threads
  unsigned long long start_time = 0;  // clock ticks after boot
};

// The kernel's flag of its own threads (PF_KTHREAD).
constexpr unsigned long kKernelThread = 0x00200000;
// The kernel's flag of a process that has begun to exit (PF_EXITING): its
// memory, and with it the executable's link and the arguments, may already be
// gone while its state still says running.
constexpr unsigned long kExiting = 0x00000004;

// Fields after `last_field` are not read.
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
  // flags 9, minor faults 10, major faults 12, start time 22.
  std::string_view rest = stat.substr(name_end + 2);
  for (int field = 3; field <= last_field && !rest.empty(); ++field) {
    const auto end = rest.find(' ');
    const std::string_view value = rest.substr(0, end);
    if (field == 4) std::from_chars(value.data(), value.data() + value.size(), out.parent);
    if (field == 6) std::from_chars(value.data(), value.data() + value.size(), out.session);
    if (field == 9) std::from_chars(value.data(), value.data() + value.size(), out.flags);
    if (field == 10 || field == 12) {
      unsigned long long faults = 0;
      std::from_chars(value.data(), value.data() + value.size(), faults);
      out.faults += faults;
    }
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

// The file name of a path: its last component.
std::string_view file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The executable's path as the system shows it; false when it cannot be read.
bool executable_link(int proc, const char* pid, std::string& link) {
  char path[32];
  std::snprintf(path, sizeof path, "%s/exe", pid);
  char target[4096];
  ssize_t n = readlinkat(proc, path, target, sizeof target);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target) return false;
  link.assign(target, static_cast<std::size_t>(n));
  return true;
}

// The arguments (/proc/PID/cmdline, split at its NULs); empty when they cannot
// be read. At most 256 KiB of them are read.
std::vector<std::string> arguments_of(int proc, const char* pid) {
  char path[32];
  std::snprintf(path, sizeof path, "%s/cmdline", pid);
  int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string all;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
    if (all.size() > 256 * 1024) break;
  }
  close(fd);
  std::vector<std::string> out;
  std::string_view rest = all;
  while (!rest.empty()) {
    const auto nul = rest.find('\0');
    out.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

// The system's dynamic loaders: this program's own (its PT_INTERP) and the
// usual ones, each by the path programs name it and by its real path; and
// their file names.
struct Loaders {
  std::set<std::string, std::less<>> paths;
  std::set<std::string, std::less<>> file_names;
  std::set<std::string, std::less<>> short_names;  // file names cut as the kernel cuts short names
};

int find_interpreter(dl_phdr_info* info, std::size_t, void* out) {
  // The first object reported is the program itself.
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_INTERP)
      *static_cast<std::string*>(out) = reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  return 1;
}

const Loaders& loaders() {
  static const Loaders known = [] {
    Loaders l;
    std::string own;
    dl_iterate_phdr(find_interpreter, &own);
    std::vector<std::string> candidates = {
        "/lib64/ld-linux-x86-64.so.2",
        "/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
        "/usr/lib/x86_64-linux-gnu/ld-linux-x86-64.so.2",
        "/usr/lib64/ld-linux-x86-64.so.2",
        "/lib/ld-linux.so.2",
        "/lib/i386-linux-gnu/ld-linux.so.2",
        "/lib/ld-linux-aarch64.so.1",
        "/lib/aarch64-linux-gnu/ld-linux-aarch64.so.1",
        "/lib/ld-musl-x86_64.so.1",
        "/lib/ld-musl-aarch64.so.1",
    };
    if (!own.empty()) candidates.push_back(own);
    for (auto& path : candidates) {
      if (char* real = realpath(path.c_str(), nullptr)) {
        l.paths.insert(real);
        std::free(real);
      } else if (path != own) {
        continue;  // not on this system
      }
      l.paths.insert(path);
    }
    for (auto& path : l.paths) {
      const std::string name(file_name(path));
      l.file_names.insert(name);
      l.short_names.insert(name.substr(0, kShortNameLength));
    }
    return l;
  }();
  return known;
}

std::optional<std::string> program_of_loader(const std::vector<std::string>& arguments) {
  std::vector<std::string_view> views(arguments.begin(), arguments.end());
  auto program = loader_program(views);
  if (!program) return std::nullopt;
  return std::string(file_name(*program));
}

// Names a process from its executable's path.
void name_by_executable(int proc, const char* pid, std::string_view link, ProcessEntry& p) {
  p.name = executable_file_name(link);
  // The loader's file may have been replaced (an update) since the process started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
  if (is_dynamic_loader(link))
    if (auto program = program_of_loader(arguments_of(proc, pid))) p.name = std::move(*program);
}

bool alive_in(const StatFields& fields) {
  return fields.state != '?' && fields.state != 'Z' && fields.state != 'X' && (fields.flags & kExiting) == 0;
}

bool still_running(int proc, const char* pid) { return alive_in(stat_fields(proc, pid, 9)); }

// The real user id from /proc/PID/status; false when it cannot be read.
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

// Names a live process whose executable cannot be read, from its state.
void name_by_state(int proc, const char* pid, StatFields& fields, ProcessEntry& p) {
  p.name = std::move(fields.name);
  p.short_name = true;
  if ((fields.flags & kKernelThread) != 0) return;
  const std::vector<std::string> arguments = arguments_of(proc, pid);
  if (!arguments.empty()) p.first_argument_name = file_name(arguments.front());
  const Loaders& l = loaders();
  if (l.short_names.contains(p.name) || l.file_names.contains(p.first_argument_name)) {
    if (auto program = program_of_loader(arguments)) {
      p.first_argument_name = *program;
      // Started as the loader: the program it runs is the whole name.
      if (l.short_names.contains(p.name)) {
        p.name = std::move(*program);
        p.short_name = false;
        p.first_argument_name.clear();
        return;
      }
    }
  }
  uid_t uid;
  // An exit that began after the first read also empties the arguments:
  // only a process still alive and not exiting is reported unnamed.
  p.unnamed_of_this_user =
      p.first_argument_name.empty() && real_user_id(proc, pid, uid) && uid == getuid() && still_running(proc, pid);
}

// The CPU time the process has used, in nanoseconds (all its threads, the
// ended ones included); false when it is gone. Any user may ask, and it costs
// no file: the cheapest sign that a process has done anything at all.
bool cpu_time(std::uint32_t id, unsigned long long& ns) {
  // The process's CPU clock (the clock id clock_getcpuclockid() gives).
  const clockid_t clock = static_cast<clockid_t>((~static_cast<clockid_t>(id) << 3) | 2);
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) return false;
  ns = static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(ts.tv_nsec);
  return true;
}

// What was learnt of processes whose executable cannot be read, by id. It
// stays true while the process is the same one running the same program:
// - not run at all since (the same CPU time; the same entry in /proc, which
//   the system makes anew for a new process of the id): nothing changed,
//   nothing is read;
// - else the same start time and short name and no page fault since: running
//   another program always faults (its memory starts empty), and renaming
//   itself changes the short name; only the state is read.
struct Learnt {
  ino_t inode = 0;
  unsigned long long cpu_ns = 0;
  unsigned long long start_time = 0;
  unsigned long long faults = 0;
  std::string short_name;
  ProcessEntry entry;
  unsigned long long listing = 0;  // the last listing that saw it
};

struct LearntProcesses {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, Learnt> by_id;
  unsigned long long listings = 0;
};

LearntProcesses& learnt_processes() {
  static LearntProcesses learnt;
  return learnt;
}

}  // namespace

std::string executable_file_name(std::string_view path) {
  // The kernel marks an executable whose file was removed after start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) {
    path.remove_suffix(kDeleted.size());
    // A memory file: its name may hold '/' and is read as a path.
    constexpr std::string_view kMemfd = "/memfd:";
    if (path.starts_with(kMemfd)) path.remove_prefix(kMemfd.size());
  }
  return std::string(file_name(path));
}

bool is_dynamic_loader(std::string_view path) { return loaders().paths.contains(path); }

std::optional<std::string_view> loader_program(const std::vector<std::string_view>& arguments) {
  // The options of the GNU and musl loaders; those of the second list take the
  // next argument as their value.
  static const std::set<std::string_view> kFlags = {"--list", "--verify", "--inhibit-cache", "--list-tunables",
                                                    "--list-diagnostics"};
  static const std::set<std::string_view> kWithValue = {
      "--library-path",         "--inhibit-rpath",    "--audit", "--preload", "--argv0",
      "--glibc-hwcaps-prepend", "--glibc-hwcaps-mask"};
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const std::string_view a = arguments[i];
    if (kFlags.contains(a)) continue;
    // An option that wants a value but comes last is one the loader refuses.
    if (kWithValue.contains(a) && i + 1 < arguments.size()) {
      ++i;
      continue;
    }
    if (a == "--") return i + 1 < arguments.size() ? std::optional(arguments[i + 1]) : std::nullopt;
    // --help, --version and any option it does not know: it runs nothing.
    if (a.starts_with("--")) return std::nullopt;
    return a;
  }
  return std::nullopt;
}

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  const int proc = dirfd(dir);
  LearntProcesses& learnt = learnt_processes();
  std::lock_guard lock(learnt.mutex);
  const unsigned long long listing = ++learnt.listings;
  std::string link;
  while (dirent* entry = readdir(dir)) {
    ProcessEntry p;
    if (!parse_id(entry->d_name, p.id)) continue;
    const auto known = learnt.by_id.find(p.id);
    std::optional<StatFields> fields;
    unsigned long long cpu_ns = 0;
    bool has_cpu_time = false;
    if (known != learnt.by_id.end()) {
      has_cpu_time = cpu_time(p.id, cpu_ns);
      Learnt& k = known->second;
      bool same = has_cpu_time && cpu_ns == k.cpu_ns && entry->d_ino == k.inode;
      if (!same) {
        fields = stat_fields(proc, entry->d_name);
        if (!alive_in(*fields)) continue;
        same = fields->start_time == k.start_time && fields->faults == k.faults && fields->name == k.short_name;
      }
      if (same) {
        k.inode = entry->d_ino;
        k.cpu_ns = cpu_ns;
        k.listing = listing;
        out.push_back(k.entry);
        continue;
      }
      learnt.by_id.erase(known);
    }
    // A readable link means a live process (an ended one has no executable
    // mapped any more); only without it is the state worth a read.
    if (executable_link(proc, entry->d_name, link)) {
      name_by_executable(proc, entry->d_name, link, p);
      out.push_back(std::move(p));
      continue;
    }
    if (!fields) {
      has_cpu_time = cpu_time(p.id, cpu_ns);
      fields = stat_fields(proc, entry->d_name);
    }
    // Gone between the listing and the read, ending, or ended and not yet reaped.
    if (!alive_in(*fields)) continue;
    // The key is read before the names: whatever changes after it shows at the next look.
    Learnt k{entry->d_ino, has_cpu_time ? cpu_ns : ~0ULL, fields->start_time, fields->faults, fields->name, {},
             listing};
    name_by_state(proc, entry->d_name, *fields, p);
    k.entry = p;
    learnt.by_id.insert_or_assign(p.id, std::move(k));
    out.push_back(std::move(p));
  }
  closedir(dir);
  std::erase_if(learnt.by_id, [&](const auto& item) { return item.second.listing != listing; });
  return out;
}

EndRequest::EndRequest(std::uint32_t id) : id_(id) {
  // Id 0 and ids beyond pid_t would address process groups or wrap; never ask.
  if (id == 0 || id > static_cast<std::uint32_t>(INT32_MAX)) return;
  const pid_t pid = static_cast<pid_t>(id);
  handle_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (handle_ < 0 && errno == ESRCH) return;
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc >= 0) {
    start_time_ = stat_fields(proc, pid_text(id).c_str()).start_time;
    close(proc);
  }
  const long result = handle_ >= 0 ? syscall(SYS_pidfd_send_signal, handle_, SIGKILL, nullptr, 0) : kill(pid, SIGKILL);
  if (result == 0)
    sent_ = Sent::sent;
  else if (errno == EPERM)
    sent_ = Sent::refused;
}

EndRequest::EndRequest(EndRequest&& other) noexcept
    : id_(other.id_), handle_(other.handle_), sent_(other.sent_), start_time_(other.start_time_) {
  other.handle_ = -1;
}

EndRequest& EndRequest::operator=(EndRequest&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) close(handle_);
    id_ = other.id_;
    handle_ = other.handle_;
    sent_ = other.sent_;
    start_time_ = other.start_time_;
    other.handle_ = -1;
  }
  return *this;
}

EndRequest::~EndRequest() {
  if (handle_ >= 0) close(handle_);
}

bool EndRequest::ended() const {
  if (handle_ >= 0) {
    // The handle reads as ready once the process has ended.
    pollfd p{handle_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // Without handles (a system before them): by the id, and its start time.
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return false;
  const StatFields fields = stat_fields(proc, pid_text(id_).c_str());
  close(proc);
  return fields.state == '?' || fields.state == 'Z' || fields.state == 'X' || fields.start_time != start_time_;
}

void await_ends(const std::vector<const EndRequest*>& requests, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::vector<pollfd> waiting;
    bool without_handle = false;
    for (const EndRequest* r : requests) {
      if (r->sent() != EndRequest::Sent::sent || r->ended()) continue;
      if (r->handle_ < 0)
        without_handle = true;
      else
        waiting.push_back({r->handle_, POLLIN, 0});
    }
    if (waiting.empty() && !without_handle) return;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    // Handles wake the wait as their processes end; without them, look again soon.
    const int wait_ms =
        without_handle ? static_cast<int>(std::min<long long>(left.count(), 5)) : static_cast<int>(left.count());
    if (waiting.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    } else {
      poll(waiting.data(), waiting.size(), wait_ms);
    }
  }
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
