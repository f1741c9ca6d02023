// Finding and loading ONNX Runtime at run time. The library is never linked:
// it is opened by path (dlopen on Linux) and reached through OrtGetApiBase.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pelcroft/pipeline.h"

struct OrtApi;
struct OrtEnv;

namespace pelcroft {

// Name of the processor architecture in the first candidate file name.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view ARCH_NAME = "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view ARCH_NAME = "aarch64";
#else
#error "unsupported processor architecture"
#endif

inline constexpr int ORT_API_VERSION_USED = 24;  // GetApi(24); only members of API 24 are used

// ---- error texts (every wording the loader reports, in one place) ------------
namespace errors {
std::string library_not_found();
std::string exe_dir_unresolved();
std::string library_load_failed(const std::filesystem::path& path, std::string_view reason);
std::string missing_api_base(const std::filesystem::path& path);
std::string version_too_old(const std::filesystem::path& path, std::string_view found);
std::string no_api_table(const std::filesystem::path& path);
std::string model_missing(std::string_view model_path);
}  // namespace errors

// The 12 candidates in search order: 6 folders (the executable's folder,
// "Resources", "../Resources", "../../Resources", "../../binaries",
// "../../../binaries", joined as written) x 2 names ("libonnxruntime-<arch>.so"
// then "libonnxruntime.so").
std::vector<std::filesystem::path> library_candidates(const std::filesystem::path& exe_dir);

// The library path: `ORT_DYLIB_PATH` when it is valid UTF-8 and names an
// existing entry, else the first existing candidate beside the executable.
// `ort_dylib_path` is the variable's raw value (nullopt when unset);
// `exe_path` is asked only when the variable is not used.
std::filesystem::path locate_onnxruntime(const std::optional<std::string>& ort_dylib_path,
                                         const std::function<std::filesystem::path()>& exe_path);

bool is_valid_utf8(std::string_view text);

// Reads the minor number of "major.minor.patch"; nullopt when it cannot be read.
std::optional<unsigned long> version_minor(std::string_view version);

// A loaded runtime: the library handle, the API-24 table and the process-wide
// environment. Move-only; releases the environment before closing the library.
class OrtRuntime {
 public:
  static OrtRuntime load(const std::filesystem::path& path);
  OrtRuntime(OrtRuntime&& other) noexcept;
  OrtRuntime& operator=(OrtRuntime&&) = delete;
  OrtRuntime(const OrtRuntime&) = delete;
  ~OrtRuntime();

  const OrtApi& api() const { return *api_; }
  // Null when the environment could not be created; the session creation then
  // reports the runtime's own error.
  OrtEnv* env() const { return env_; }
  const std::string& env_error() const { return env_error_; }

 private:
  OrtRuntime() = default;
  void* handle_ = nullptr;
  const OrtApi* api_ = nullptr;
  OrtEnv* env_ = nullptr;
  std::string env_error_;
};

}  // namespace pelcroft
