#include "zelvane/platform/engine_processes.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace zelvane::platform {

bool preload_into_engine_processes(const std::filesystem::path& program_dir) {
  if (program_dir.empty()) return false;
  const std::filesystem::path library = program_dir / kVpxOneThreadLibrary;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(library, ec)) return false;
  const char* current = std::getenv("LD_PRELOAD");
  std::string list = current != nullptr ? current : "";
  if (list.find(library.string()) != std::string::npos) return true;
  if (!list.empty()) list += ':';
  list += library.string();
  return ::setenv("LD_PRELOAD", list.c_str(), 1) == 0;
}

std::filesystem::path running_program_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace zelvane::platform
