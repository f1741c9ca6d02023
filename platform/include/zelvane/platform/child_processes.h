// The programs supervisor starts that are not the web engine's own processes
// (the analyser, the system's URL handler): what they start with.
//
// The engine's processes inherit this process's environment, and with it the
// preload list that names the engine's library (engine_processes.h). Every
// other child gets the environment without that library, so that neither it
// nor what it starts in turn (a browser, say) loads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::platform {

// A preload list (entries split by ':' or ' ') without the engine's library,
// whatever folder names it; the other entries stay, in order, joined by ':'.
std::string preload_list_without_engine_library(std::string_view list);

// An environment ("NAME=value" texts) for a child that is not an engine
// process: LD_PRELOAD without the engine's library, and left out when nothing
// else remains in it; everything else as given.
std::vector<std::string> child_environment(const char* const* environment);

// The same for this process's environment.
std::vector<std::string> child_environment();

// Pointers to the texts, ending in a null pointer, as exec and spawn take them.
std::vector<char*> pointer_list(std::vector<std::string>& texts);

// Starts program (looked up in PATH when the name holds no '/') with args,
// detached: a second fork hands it to the system, so that it is no descendant
// of this process; it runs in a session of its own with the child environment
// and no blocked signals. An error text when it could not be started.
std::optional<std::string> start_detached(const std::string& program, const std::vector<std::string>& args);

}  // namespace zelvane::platform
