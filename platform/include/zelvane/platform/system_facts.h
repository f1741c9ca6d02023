// The machine's facts: operating system, memory, processors, disk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace zelvane::platform {

// A fresh reading; every field holds its fallback when the machine does not
// tell it.
struct SystemFacts {
  std::string os_long_version;   // "Linux 12 Debian GNU/Linux": kernel family, version, name
  std::string os_name;           // the distribution's name; "linux" when unknown
  std::string os_version;        // the distribution's version; empty when unknown
  std::uint64_t ram_total = 0;   // bytes
  std::uint64_t ram_used = 0;    // bytes: total minus available
  std::size_t physical_cpu = 0;  // distinct cores; 0 when unknown
  std::size_t logical_cpu = 0;   // logical processors
  std::uint64_t disk_space = 0;  // total bytes of the first disk; 0 when there is none
  std::uint64_t speed_cpu = 0;   // MHz of the first logical processor; 0 when unknown
};

// Reads the facts now. `root` is the file-system root the system's tables are
// read under (Linux: proc, sys, etc); tests point it at a prepared tree.
SystemFacts read_system_facts(const std::filesystem::path& root = "/");

}  // namespace zelvane::platform
