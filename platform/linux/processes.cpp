// Processes from procfs. A process's name is the file name of its executable
// (/proc/PID/exe); where that link cannot be read (kernel threads, processes of
// other users without the right to look) it is the kernel's short name
// (/proc/PID/comm, at most 15 bytes).
#include "zelvane/platform/processes.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string_view>

namespace zelvane::platform {

namespace {

bool parse_id(std::string_view text, std::uint32_t& id) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  return ec == std::errc() && end == text.data() + text.size();
}

bool read_file(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// The state letter of /proc/PID/stat: the field after the name, which sits in
// parentheses and may itself hold ") " — so look from the last ')'.
char state_of(const std::string& proc_dir) {
  std::string stat;
  if (!read_file(proc_dir + "/stat", stat)) return '?';
  auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return '?';
  return stat[close + 2];
}

bool executable_name(const std::string& proc_dir, std::string& name) {
  std::string target(4096, '\0');
  ssize_t n = readlink((proc_dir + "/exe").c_str(), target.data(), target.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) return false;
  target.resize(static_cast<std::size_t>(n));
  // The kernel marks an executable whose file was removed after start.
  constexpr std::string_view kDeleted = " (deleted)";
  if (target.ends_with(kDeleted)) target.resize(target.size() - kDeleted.size());
  auto slash = target.rfind('/');
  name = slash == std::string::npos ? target : target.substr(slash + 1);
  return true;
}

bool kernel_name(const std::string& proc_dir, std::string& name) {
  if (!read_file(proc_dir + "/comm", name)) return false;
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return true;
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  DIR* dir = opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = readdir(dir)) {
    ProcessEntry p;
    if (!parse_id(entry->d_name, p.id)) continue;
    std::string proc_dir = std::string("/proc/") + entry->d_name;
    char state = state_of(proc_dir);
    // Gone between the listing and the read, or ended and not yet reaped.
    if (state == '?' || state == 'Z' || state == 'X') continue;
    if (!executable_name(proc_dir, p.name) && !kernel_name(proc_dir, p.name)) continue;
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

}  // namespace zelvane::platform
