// System facts against the machine itself, and against prepared trees for the
// cases a machine may lack (no os-release, no disk, no processor frequency).
#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "zelvane/platform/system_facts.h"
#include "zelvane/system_monitor/commands.h"

namespace fs = std::filesystem;
using zelvane::Json;

namespace {

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Values of "Key: value" / "key : value" lines, first occurrence of each key.
std::map<std::string, std::string> fields(const std::string& text, char separator) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    auto at = line.find(separator);
    if (at == std::string::npos) continue;
    auto key = line.substr(0, line.find_last_not_of(" \t", at - 1) + 1);
    auto value = line.substr(at + 1);
    value.erase(0, value.find_first_not_of(" \t\""));
    value.erase(value.find_last_not_of(" \t\"") + 1);
    out.emplace(key, value);
  }
  return out;
}

Json system_info() {
  auto r = zelvane::system_monitor::get_system_info();
  EXPECT_TRUE(r.ok());
  return r.value();
}

struct TempTree {
  fs::path root = fs::temp_directory_path() / ("zelvane-facts-" + std::to_string(::getpid()) + "-" +
                                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  TempTree() {
    fs::remove_all(root);
    fs::create_directories(root);
  }
  ~TempTree() { fs::remove_all(root); }
};

}  // namespace

TEST(SystemInfo, KeysInOrder) {
  const Json info = system_info();
  std::vector<std::string> keys;
  for (auto& [k, v] : info.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "osName", "osVersion", "ramTotal", "ramUsed", "physicalCpu",
                                            "logicalCpu", "diskSpace", "speedCpu", "webEngineName"}));
}

TEST(SystemInfo, MatchesTheMachine) {
  Json info = system_info();

  std::string release = fs::exists("/etc/os-release") ? read_file("/etc/os-release") : read_file("/usr/lib/os-release");
  auto os = fields(release, '=');
  EXPECT_EQ(info["osName"], os.contains("NAME") ? os["NAME"] : "linux");
  EXPECT_EQ(info["osVersion"], os["VERSION_ID"]);
  EXPECT_EQ(info["os"], "Linux " + os["VERSION_ID"] + " " + os["NAME"]);

  auto mem = fields(read_file("/proc/meminfo"), ':');
  const std::uint64_t total = std::stoull(mem["MemTotal"]) * 1024;
  const std::uint64_t used_now = total - std::stoull(mem["MemAvailable"]) * 1024;
  EXPECT_EQ(info["ramTotal"], total);
  const auto used = info["ramUsed"].get<std::uint64_t>();
  EXPECT_GT(used, 0u);
  EXPECT_LE(used, total);
  EXPECT_NEAR(static_cast<double>(used), static_cast<double>(used_now), total * 0.05);

  std::size_t processors = 0;
  std::set<std::pair<std::string, std::string>> cores;
  std::string package;
  std::istringstream cpuinfo(read_file("/proc/cpuinfo"));
  for (std::string line; std::getline(cpuinfo, line);) {
    auto value = line.substr(line.find(':') + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (line.starts_with("processor")) ++processors;
    if (line.starts_with("physical id")) package = value;
    if (line.starts_with("core id")) cores.emplace(package, value);
  }
  EXPECT_EQ(info["logicalCpu"], processors);
  if (!cores.empty()) {
    EXPECT_EQ(info["physicalCpu"], cores.size());
  } else {
    EXPECT_GE(info["physicalCpu"].get<std::size_t>(), 1u);
  }
  EXPECT_LE(info["physicalCpu"].get<std::size_t>(), processors);
  const bool knows_speed = read_file("/proc/cpuinfo").find("cpu MHz") != std::string::npos ||
                           fs::exists("/sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq");
  EXPECT_EQ(info["speedCpu"].get<std::uint64_t>() > 0, knows_speed);

  // The first file system in the mount table whose source is a device.
  std::uint64_t disk = 0;
  std::istringstream mounts(read_file("/proc/self/mounts"));
  for (std::string source, target, rest; mounts >> source >> target && std::getline(mounts, rest);) {
    struct statvfs st {};
    if (source.starts_with("/dev/") && statvfs(target.c_str(), &st) == 0) {
      disk = std::uint64_t{st.f_blocks} * st.f_frsize;
      break;
    }
  }
  EXPECT_EQ(info["diskSpace"], disk);
  EXPECT_EQ(info["webEngineName"], "QtWebEngine");
}

TEST(SystemInfo, TwoCallsDifferOnlyInChangingValues) {
  Json a = system_info();
  Json b = zelvane::system_monitor::get_runtime_environment().value();
  for (const char* changing : {"ramUsed", "speedCpu"}) {
    a.erase(changing);
    b.erase(changing);
  }
  EXPECT_EQ(a, b);
}

TEST(SystemFacts, EmptyTreeGivesTheFallbacks) {
  TempTree t;
  auto facts = zelvane::platform::read_system_facts(t.root);
  EXPECT_EQ(facts.os_long_version, "Linux");
  EXPECT_EQ(facts.os_name, "linux");
  EXPECT_EQ(facts.os_version, "");
  EXPECT_EQ(facts.ram_total, 0u);
  EXPECT_EQ(facts.ram_used, 0u);
  EXPECT_EQ(facts.physical_cpu, 0u);
  EXPECT_EQ(facts.disk_space, 0u);
  EXPECT_EQ(facts.speed_cpu, 0u);
}

TEST(SystemFacts, ReadsAPreparedTree) {
  TempTree t;
  // os-release only in its fallback place, quoted, with an escape.
  write_file(t.root / "usr/lib/os-release", "# comment\nNAME='Tiny \"OS\"'\nVERSION_ID=\"3.1\\\"b\"\nID=tiny\n");
  // No MemAvailable (old kernels): the free memory stands in for it.
  write_file(t.root / "proc/meminfo", "MemTotal:       1000 kB\nMemFree:         250 kB\n");
  // Two logical processors on one core, no "cpu MHz"; the frequency comes from cpufreq.
  write_file(
      t.root / "proc/cpuinfo",
      "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\nprocessor\t: 1\nphysical id\t: 0\ncore id\t\t: 0\n\n");
  write_file(t.root / "sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "2400000\n");
  // A pseudo file system first, then a device-backed one at a path with a blank.
  fs::create_directories(t.root / "data disk");
  write_file(t.root / "proc/self/mounts",
             "proc /proc proc rw 0 0\n/dev/sdz1 /data\\040disk ext4 rw 0 0\n/dev/sdz2 / ext4 rw 0 0\n");

  auto facts = zelvane::platform::read_system_facts(t.root);
  EXPECT_EQ(facts.os_name, "Tiny \"OS\"");
  EXPECT_EQ(facts.os_version, "3.1\"b");
  EXPECT_EQ(facts.os_long_version, "Linux 3.1\"b Tiny \"OS\"");
  EXPECT_EQ(facts.ram_total, 1000u * 1024);
  EXPECT_EQ(facts.ram_used, 750u * 1024);
  EXPECT_EQ(facts.logical_cpu, 2u);
  EXPECT_EQ(facts.physical_cpu, 1u);
  EXPECT_EQ(facts.speed_cpu, 2400u);
  struct statvfs st {};
  ASSERT_EQ(statvfs((t.root / "data disk").c_str(), &st), 0);
  EXPECT_EQ(facts.disk_space, std::uint64_t{st.f_blocks} * st.f_frsize);
}

TEST(SystemFacts, SpeedFromCpuinfoWhenCpufreqIsMissing) {
  TempTree t;
  write_file(t.root / "proc/cpuinfo", "processor\t: 0\ncpu MHz\t\t: 1996.9\n\nprocessor\t: 1\ncpu MHz\t\t: 3000.0\n");
  write_file(t.root / "proc/self/mounts", "tmpfs /tmp tmpfs rw 0 0\n");
  auto facts = zelvane::platform::read_system_facts(t.root);
  EXPECT_EQ(facts.speed_cpu, 1996u);
  EXPECT_EQ(facts.logical_cpu, 2u);
  EXPECT_EQ(facts.physical_cpu, 0u);  // no topology anywhere
  EXPECT_EQ(facts.disk_space, 0u);    // no device-backed file system
}
