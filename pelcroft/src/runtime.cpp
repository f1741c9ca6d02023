/*
 * Finds the ONNX Runtime shared library on disk, loads it, checks its version and holds its API
 * table and environment for the life of one object. `locate_onnxruntime` picks the path, from the
 * override or from the first existing entry of `library_candidates`, and `OrtRuntime::load` takes
 * a path and resolves everything else from the opened library. Failures on the way are thrown as
 * `Error` with texts built in `errors`; a failed environment is the exception and is kept in the
 * object.
 */
#include "pelcroft/runtime.h"

#include <onnxruntime_c_api.h>

#include <charconv>
#include <utility>

#include "platform.h"

#ifndef PELCROFT_BINARIES_DIR
#error "PELCROFT_BINARIES_DIR must name the development folder that holds the built programs"
#endif

namespace pelcroft {

namespace errors {
std::string library_not_found() {
  return "ONNX Runtime shared library not found. Set ORT_DYLIB_PATH or place ONNX Runtime next to the sidecar / app "
         "resources / " +
         std::string(PELCROFT_BINARIES_DIR) + ".";
}
std::string exe_dir_unresolved() { return "failed to resolve exe directory"; }
std::string library_load_failed(const std::filesystem::path& path, std::string_view reason) {
  return "failed to load ONNX Runtime library " + path.string() + ": " + std::string(reason);
}
std::string missing_api_base(const std::filesystem::path& path) {
  return "`OrtGetApiBase` must be present in ONNX Runtime library " + path.string();
}
std::string version_too_old(const std::filesystem::path& path, std::string_view found) {
  return "ONNX Runtime library " + path.string() + " is version " + std::string(found) +
         "; version 1.24 or newer is required";
}
std::string no_api_table(const std::filesystem::path& path) {
  return "ONNX Runtime library " + path.string() + " gives no API table for API version 24";
}
std::string model_missing(std::string_view model_path) {
  return "File at `" + std::string(model_path) + "` does not exist";
}
}  // namespace errors

// Order is priority: the caller takes the first entry that exists. Six folders with two names each
// give 12 paths, and both names are tried in one folder before the next, so a plain name in a
// nearer folder wins over an architecture name in a later one.
std::vector<std::filesystem::path> library_candidates(const std::filesystem::path& exe_dir) {
  static constexpr const char* FOLDERS[] = {
      "",  // the executable's own folder
      "Resources", "../Resources", "../../Resources", "../../binaries", "../../../binaries"};
  const std::string names[] = {"libonnxruntime-" + std::string(ARCH_NAME) + ".so", "libonnxruntime.so"};
  std::vector<std::filesystem::path> out;
  for (const char* folder : FOLDERS) {
    const std::filesystem::path dir = *folder ? exe_dir / folder : exe_dir;
    for (const auto& name : names) out.push_back(dir / name);
  }
  return out;
}

// Decodes each sequence to its code point and then checks the value. E2 82 AC gives 0x2, 0x82 and
// finally 0x20AC, which is accepted; an empty string is valid.
bool is_valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    size_t len;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      len = 2, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, cp = c & 0x07;
    } else {
      return false;
    }
    // Must precede the loop below, which reads up to `s[i + len - 1]`.
    if (i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    static constexpr uint32_t MIN_FOR_LEN[] = {0, 0, 0x80, 0x800, 0x10000};
    // Refuses overlong forms, values past the Unicode range and surrogates. C0 AF decodes to 0x2F,
    // below the 0x80 minimum for two bytes.
    if (cp < MIN_FOR_LEN[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

std::filesystem::path locate_onnxruntime(const std::optional<std::string>& ort_dylib_path,
                                         const std::function<std::filesystem::path()>& exe_path) {
  // An override that is unset, empty, not UTF-8 or names nothing on disk is no error: the search
  // beside the executable takes over. `exe_path` is called only in that case.
  if (ort_dylib_path && is_valid_utf8(*ort_dylib_path) && !ort_dylib_path->empty() &&
      platform::entry_exists(*ort_dylib_path)) {
    return *ort_dylib_path;
  }
  const std::filesystem::path exe_dir = exe_path().parent_path();
  if (exe_dir.empty()) throw Error(errors::exe_dir_unresolved());
  for (const auto& candidate : library_candidates(exe_dir)) {
    if (platform::entry_exists(candidate)) return candidate;
  }
  throw Error(errors::library_not_found());
}

// Returns the number between the first and second dot: "1.24.0" and "1.24" give 24, "1" gives
// nothing.
std::optional<unsigned long> version_minor(std::string_view version) {
  const size_t first = version.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::string_view rest = version.substr(first + 1);
  const size_t second = rest.find('.');
  if (second != std::string_view::npos) rest = rest.substr(0, second);
  unsigned long minor = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), minor);
  // The whole part must be digits, so "1.24-dev" is refused because parsing stops at the dash; a
  // number too large for the type is refused through `ec`.
  if (ec != std::errc{} || end != rest.data() + rest.size() || rest.empty()) return std::nullopt;
  return minor;
}

OrtRuntime OrtRuntime::load(const std::filesystem::path& path) {
  OrtRuntime rt;
  std::string reason;
  // From here `rt` owns the handle, so a throw below closes the library through the destructor.
  rt.handle_ = platform::open_library(path, reason);
  if (!rt.handle_) throw Error(errors::library_load_failed(path, reason));

  using GetApiBaseFn = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBaseFn>(platform::find_symbol(rt.handle_, "OrtGetApiBase"));
  if (!get_api_base) throw Error(errors::missing_api_base(path));
  const OrtApiBase* base = get_api_base();
  if (!base) throw Error(errors::no_api_table(path));

  const char* version_text = base->GetVersionString ? base->GetVersionString() : nullptr;
  // The placeholder has no dot, so `version_minor` yields nothing and the version error shows this
  // text.
  const std::string version = version_text ? version_text : "(unreadable)";
  const auto minor = version_minor(version);
  if (!minor || *minor < ORT_API_VERSION_USED) throw Error(errors::version_too_old(path, version));

  rt.api_ = base->GetApi ? base->GetApi(ORT_API_VERSION_USED) : nullptr;
  if (!rt.api_) throw Error(errors::no_api_table(path));

  // The environment's outcome is not acted on here: a failure surfaces as the
  // runtime's error when the session is created.
  if (OrtStatus* status = rt.api_->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "pelcroft", &rt.env_)) {
    // The message belongs to the status, so it is read before the status is released.
    rt.env_error_ = rt.api_->GetErrorMessage(status);
    rt.api_->ReleaseStatus(status);
    rt.env_ = nullptr;
  }
  return rt;
}

// Nulls the source's pointers, so its destructor releases nothing and the environment and library
// are let go once.
OrtRuntime::OrtRuntime(OrtRuntime&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      api_(std::exchange(other.api_, nullptr)),
      env_(std::exchange(other.env_, nullptr)),
      env_error_(std::move(other.env_error_)) {}

OrtRuntime::~OrtRuntime() {
  // The environment goes first: `ReleaseEnv` is code inside the library that the next line
  // unloads.
  if (env_ && api_) api_->ReleaseEnv(env_);
  platform::close_library(handle_);
}

}  // namespace pelcroft
