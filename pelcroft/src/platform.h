// The few operating-system calls the detector needs, so that another system
// only has to provide this file's functions (platform_linux.cpp here).
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace pelcroft::platform {

// Path of the running executable; throws Error with the system's text.
std::filesystem::path executable_path();

// Raw value of an environment variable, nullopt when unset.
std::optional<std::string> environment(const char* name);

// True when a metadata query on the path succeeds (the entry exists).
bool entry_exists(const std::filesystem::path& path);

// Opens a shared library; on failure returns null and sets `reason`.
void* open_library(const std::filesystem::path& path, std::string& reason);
void* find_symbol(void* library, const char* name);
void close_library(void* library);

// Sets the heap up for a short process that loads the runtime and the model
// once: blocks below 32 MiB come from one heap that is kept while the process
// runs, reserved up front (256 MiB of address space, nothing touched) and
// backed by huge pages where the system offers them. Loading the model first
// touches about 70 MB; with 4 KiB pages that is some 12 000 page faults, about
// half of the whole process's CPU time. Under an address-space cap
// (RLIMIT_AS) the reserve takes at most half of what is left, so the runtime
// library, its threads' stacks and the larger blocks still find room; with
// little left there is no reserve and the heap grows as usual. Call first
// thing in main.
void prepare_heap();

}  // namespace pelcroft::platform
