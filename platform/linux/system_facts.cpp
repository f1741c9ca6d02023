// System facts from the kernel's tables: /proc/meminfo, /proc/cpuinfo,
// /sys/devices/system/cpu, /proc/self/mounts and os-release. Each table is read
// field by field; a missing table or field leaves that fact at its fallback.
#include "zelvane/platform/system_facts.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

namespace zelvane::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string trim(std::string_view s) {
  auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(first, last - first + 1));
}

template <typename T>
std::optional<T> parse_number(std::string_view s) {
  T value{};
  auto text = trim(s);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  return value;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// os-release: KEY=VALUE lines; values may be quoted with ' or " and, inside
// double quotes, use backslash escapes.
std::map<std::string, std::string> read_os_release(const fs::path& root) {
  std::optional<std::string> text = read_text(root / "etc/os-release");
  if (!text) text = read_text(root / "usr/lib/os-release");
  std::map<std::string, std::string> fields;
  if (!text) return fields;
  for (const auto& raw : lines_of(*text)) {
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string key = line.substr(0, eq);
    std::string_view rest = std::string_view(line).substr(eq + 1);
    std::string value;
    if (!rest.empty() && (rest[0] == '"' || rest[0] == '\'')) {
      char quote = rest[0];
      for (std::size_t i = 1; i < rest.size() && rest[i] != quote; ++i) {
        if (quote == '"' && rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
    } else {
      value = std::string(rest);
    }
    fields[key] = value;
  }
  return fields;
}

// /proc/meminfo values are "<number> kB".
std::map<std::string, std::uint64_t> read_meminfo(const fs::path& root) {
  std::map<std::string, std::uint64_t> fields;
  auto text = read_text(root / "proc/meminfo");
  if (!text) return fields;
  for (const auto& line : lines_of(*text)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = trim(std::string_view(line).substr(colon + 1));
    std::uint64_t multiplier = 1;
    if (value.size() > 3 && value.ends_with(" kB")) {
      value.resize(value.size() - 3);
      multiplier = 1024;
    }
    if (auto n = parse_number<std::uint64_t>(value)) fields[line.substr(0, colon)] = *n * multiplier;
  }
  return fields;
}

// /proc/cpuinfo: one block of "key : value" lines per logical processor.
using CpuBlock = std::map<std::string, std::string>;
std::vector<CpuBlock> read_cpuinfo(const fs::path& root) {
  std::vector<CpuBlock> blocks;
  auto text = read_text(root / "proc/cpuinfo");
  if (!text) return blocks;
  CpuBlock current;
  for (const auto& line : lines_of(*text)) {
    auto colon = line.find(':');
    if (trim(line).empty()) {
      if (!current.empty()) blocks.push_back(std::move(current));
      current.clear();
      continue;
    }
    if (colon == std::string::npos) continue;
    current[trim(std::string_view(line).substr(0, colon))] = trim(std::string_view(line).substr(colon + 1));
  }
  if (!current.empty()) blocks.push_back(std::move(current));
  // Only blocks that describe a processor count (some architectures add a
  // trailing block of machine-wide fields).
  std::erase_if(blocks, [](const CpuBlock& b) { return !b.contains("processor"); });
  return blocks;
}

std::size_t count_physical_cores(const fs::path& root, const std::vector<CpuBlock>& cpus) {
  // (package, core) pairs, from sysfs topology first and /proc/cpuinfo second.
  std::set<std::pair<long, long>> cores;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(root / "sys/devices/system/cpu", ec)) {
    std::string name = entry.path().filename().string();
    if (name.size() < 4 || !name.starts_with("cpu") || !parse_number<unsigned>(name.substr(3))) continue;
    auto package = read_text(entry.path() / "topology/physical_package_id");
    auto core = read_text(entry.path() / "topology/core_id");
    if (!package || !core) continue;
    auto p = parse_number<long>(*package);
    auto c = parse_number<long>(*core);
    if (p && c) cores.emplace(*p, *c);
  }
  if (!cores.empty()) return cores.size();
  for (const auto& cpu : cpus) {
    auto p = cpu.find("physical id");
    auto c = cpu.find("core id");
    if (p == cpu.end() || c == cpu.end()) continue;
    auto pn = parse_number<long>(p->second);
    auto cn = parse_number<long>(c->second);
    if (pn && cn) cores.emplace(*pn, *cn);
  }
  return cores.size();
}

std::uint64_t first_cpu_mhz(const fs::path& root, const std::vector<CpuBlock>& cpus) {
  if (cpus.empty()) return 0;
  const CpuBlock& first = cpus.front();
  auto number = parse_number<unsigned>(first.at("processor")).value_or(0);
  auto khz = read_text(root / "sys/devices/system/cpu" / ("cpu" + std::to_string(number)) / "cpufreq/scaling_cur_freq");
  if (khz) {
    if (auto n = parse_number<std::uint64_t>(*khz)) return *n / 1000;
  }
  auto mhz = first.find("cpu MHz");
  if (mhz == first.end()) return 0;
  // "1996.249": the whole megahertz.
  std::string whole = mhz->second.substr(0, mhz->second.find('.'));
  return parse_number<std::uint64_t>(whole).value_or(0);
}

// Mount-table fields escape blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_field(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto code = s.substr(i + 1, 3);
      int value = 0;
      auto [end, ec] = std::from_chars(code.data(), code.data() + code.size(), value, 8);
      if (ec == std::errc() && end == code.data() + code.size()) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// The first disk: the first file system in the mount table that lives on a
// block device (a source under /dev/), as its total size in bytes.
std::uint64_t first_disk_size(const fs::path& root) {
  auto text = read_text(root / "proc/self/mounts");
  if (!text) return 0;
  for (const auto& line : lines_of(*text)) {
    std::istringstream fields(line);
    std::string source, target;
    if (!(fields >> source >> target)) continue;
    source = unescape_mount_field(source);
    if (!source.starts_with("/dev/")) continue;
    fs::path mount_point = root / fs::path(unescape_mount_field(target)).relative_path();
    struct statvfs st {};
    if (statvfs(mount_point.c_str(), &st) != 0) continue;
    return static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  }
  return 0;
}

}  // namespace

SystemFacts read_system_facts(const fs::path& root) {
  SystemFacts facts;

  auto release = read_os_release(root);
  std::string name = release.contains("NAME") ? release["NAME"] : "";
  facts.os_version = release.contains("VERSION_ID") ? release["VERSION_ID"] : "";
  facts.os_name = name.empty() ? "linux" : name;
  facts.os_long_version = "Linux";
  if (!facts.os_version.empty()) facts.os_long_version += " " + facts.os_version;
  if (!name.empty()) facts.os_long_version += " " + name;

  auto memory = read_meminfo(root);
  facts.ram_total = memory["MemTotal"];
  std::uint64_t available = memory.contains("MemAvailable") ? memory["MemAvailable"] : memory["MemFree"];
  facts.ram_used = facts.ram_total > available ? facts.ram_total - available : 0;

  auto cpus = read_cpuinfo(root);
  facts.logical_cpu = cpus.size();
  if (facts.logical_cpu == 0) {
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    facts.logical_cpu = online > 0 ? static_cast<std::size_t>(online) : 0;
  }
  facts.physical_cpu = count_physical_cores(root, cpus);
  facts.speed_cpu = first_cpu_mhz(root, cpus);
  facts.disk_space = first_disk_size(root);
  return facts;
}

}  // namespace zelvane::platform
