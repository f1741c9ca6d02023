// The web engine's helper processes (renderer, utilities): what they load
// before their own libraries.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace zelvane::platform {

// File name of the library that keeps the engine's VPx encoders on one thread.
inline constexpr const char* kVpxOneThreadLibrary = "libzelvane_vpx_one_thread.so";

// Adds that library, when it lies in `program_dir`, to the preload list that
// the engine's processes inherit (kept after whatever the list already holds).
// Every other child is started without it (child_processes.h). Call before the
// engine starts its processes. Answers whether it was added.
bool preload_into_engine_processes(const std::filesystem::path& program_dir);

// Script engine flags of the pages' processes. The camera recorder hands the
// script engine a video frame thirty times a second, and each frame counts as
// outside memory against the old generation's limit; at the engine's small
// default limit that starts a full collection about four times a second. An
// initial old-generation size of 128 MB spaces them to one every second or two.
inline constexpr const char* kEngineScriptFlags = "--initial-old-space-size=128";

// The engine's flag text (as in QTWEBENGINE_CHROMIUM_FLAGS, space-separated)
// with `script_flags` (comma-separated) added to its script engine flags: put
// before those already given, so that an explicit flag of the same name still
// wins, or as a flag of its own when none are given.
std::string with_script_flags(std::string_view engine_flags, std::string_view script_flags);

// Sets kEngineScriptFlags in QTWEBENGINE_CHROMIUM_FLAGS, keeping what the
// variable already holds. Call before the engine starts.
bool tune_engine_script_flags();

// Whether an OpenGL renderer name (GL_RENDERER) is a software rasteriser, as on
// virtual machines, remote desktops and virtual displays without a graphics
// device. Drawing the window through such a renderer costs more CPU than the
// toolkit's own software drawing of the same frames.
bool is_software_gl_renderer(std::string_view renderer);

// The folder of the running program; empty when it cannot be read.
std::filesystem::path running_program_dir();

}  // namespace zelvane::platform
