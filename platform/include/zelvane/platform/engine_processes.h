// The web engine's helper processes (renderer, utilities): what they load
// before their own libraries.
#pragma once

#include <filesystem>

namespace zelvane::platform {

// File name of the library that keeps the engine's VPx encoders on one thread.
inline constexpr const char* kVpxOneThreadLibrary = "libzelvane_vpx_one_thread.so";

// Adds that library, when it lies in `program_dir`, to the preload list that
// the engine's processes inherit (kept after whatever the list already holds).
// Call before the engine starts its processes. Answers whether it was added.
bool preload_into_engine_processes(const std::filesystem::path& program_dir);

// The folder of the running program; empty when it cannot be read.
std::filesystem::path running_program_dir();

}  // namespace zelvane::platform
