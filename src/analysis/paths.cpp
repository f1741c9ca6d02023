#include "paths.h"

#include <string>
#include <system_error>

namespace zelvane::analysis {

namespace {

bool path_exists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

std::string_view development_analyser_file() {
#if defined(__x86_64__)
  return "pelcroft-x86_64-unknown-linux-gnu";
#elif defined(__aarch64__)
  return "pelcroft-aarch64-unknown-linux-gnu";
#else
#error "name the development analyser file for this processor"
#endif
}

std::filesystem::path resolve_model_path(const std::filesystem::path& resource_dir) {
  auto beside = resource_dir / kModelFile;
  if (path_exists(beside)) return beside;
  return resource_dir / kModelSubfolder / kModelFile;
}

std::filesystem::path resolve_sidecar_path(const std::filesystem::path& program_dir) {
  const std::filesystem::path candidates[] = {
      program_dir / kAnalyserFile,
      program_dir / "../../binaries" / development_analyser_file(),
      program_dir / "../../../binaries" / development_analyser_file(),
  };
  for (const auto& c : candidates)
    if (path_exists(c)) return c;
  return candidates[0];
}

}  // namespace zelvane::analysis
