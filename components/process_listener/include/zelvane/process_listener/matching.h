// How process names are read and compared with the forbidden list.
#pragma once

#include <string>
#include <string_view>

namespace zelvane::process_listener {

// A raw process name as text: the name itself when it is valid UTF-8, else the
// empty text.
std::string name_text(std::string_view raw);

// One trailing lower-case ".exe" removed: "tool.exe.exe" -> "tool.exe",
// "APP.EXE" unchanged.
std::string normalised_name(std::string_view name);

// Kill match: ASCII letters compared without regard to case, every other byte
// and the length exactly.
bool kill_match(std::string_view name, std::string_view entry);

// Listing match: exact, case-sensitive equality.
inline bool listing_match(std::string_view name, std::string_view entry) { return name == entry; }

}  // namespace zelvane::process_listener
