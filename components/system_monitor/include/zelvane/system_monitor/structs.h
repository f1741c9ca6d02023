// The system monitor's records and their JSON writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "zelvane/command.h"

namespace zelvane::system_monitor {

// The machine's facts as the pages receive them; keys in declaration order.
struct SystemInfo {
  std::string os;
  std::string osName;
  std::string osVersion;
  std::uint64_t ramTotal = 0;
  std::uint64_t ramUsed = 0;
  std::size_t physicalCpu = 0;
  std::size_t logicalCpu = 0;
  std::uint64_t diskSpace = 0;
  std::uint64_t speedCpu = 0;
  std::string webEngineName;
};

Json to_json(const SystemInfo& info);

}  // namespace zelvane::system_monitor
