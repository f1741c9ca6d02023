/*
 * Prepares the environment variables that the web engine's processes inherit, and tells software
 * GL renderers by their names. The two setters change the environment of the whole process, so
 * they have to run before the engine starts and while no other thread uses the environment.
 */
#include "zelvane/platform/engine_processes.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace zelvane::platform {

bool preload_into_engine_processes(const std::filesystem::path& program_dir) {
  if (program_dir.empty()) return false;
  const std::filesystem::path library = program_dir / kVpxOneThreadLibrary;
  std::error_code ec;
  // A missing library gives false and leaves LD_PRELOAD untouched.
  if (!std::filesystem::is_regular_file(library, ec)) return false;
  const char* current = std::getenv("LD_PRELOAD");
  std::string list = current != nullptr ? current : "";
  // Already listed counts as success, so a repeated call does not add the path twice.
  if (list.find(library.string()) != std::string::npos) return true;
  if (!list.empty()) list += ':';
  list += library.string();
  return ::setenv("LD_PRELOAD", list.c_str(), 1) == 0;
}

// Puts script_flags in front of those already given: "--a --js-flags=--x" with "--y" becomes "--a
// --js-flags=--y,--x". Without the switch, it is added at the end. Runs of spaces shrink to one.
std::string with_script_flags(std::string_view engine_flags, std::string_view script_flags) {
  constexpr std::string_view kSwitch = "--js-flags=";
  std::vector<std::string> tokens;
  for (std::size_t pos = 0; pos <= engine_flags.size();) {
    std::size_t end = engine_flags.find(' ', pos);
    if (end == std::string_view::npos) end = engine_flags.size();
    if (end > pos) tokens.emplace_back(engine_flags.substr(pos, end - pos));
    pos = end + 1;
  }
  // The engine takes the last occurrence of a switch.
  auto last =
      std::find_if(tokens.rbegin(), tokens.rend(), [&](const std::string& t) { return t.starts_with(kSwitch); });
  // The search runs from the back, so only the last occurrence is rewritten; earlier ones stay as
  // they are.
  if (last == tokens.rend()) {
    tokens.push_back(std::string(kSwitch) + std::string(script_flags));
  } else {
    const std::string given = last->substr(kSwitch.size());
    *last = std::string(kSwitch) + std::string(script_flags) + (given.empty() ? "" : "," + given);
  }
  std::string out;
  for (const std::string& t : tokens) out += (out.empty() ? "" : " ") + t;
  return out;
}

bool tune_engine_script_flags() {
  const char* current = std::getenv("QTWEBENGINE_CHROMIUM_FLAGS");
  const std::string flags = with_script_flags(current != nullptr ? current : "", kEngineScriptFlags);
  return ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.c_str(), 1) == 0;
}

bool is_software_gl_renderer(std::string_view renderer) {
  // Mesa's llvmpipe, softpipe and classic swrast ("Software Rasterizer"), and
  // the rasterisers Windows falls back to.
  constexpr std::string_view kNames[] = {"llvmpipe", "softpipe",    "software rasterizer",
                                         "swrast",   "gdi generic", "basic render driver"};
  std::string lower(renderer);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Matches anywhere in the name, since renderers add details: "llvmpipe (LLVM 15, 256 bits)"
  // counts. The entries of kNames must be lower case to match the lowered text.
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](std::string_view name) { return lower.find(name) != std::string::npos; });
}

// Gives an empty path when the link cannot be read, which preload_into_engine_processes answers
// with false.
std::filesystem::path running_program_dir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

}  // namespace zelvane::platform
