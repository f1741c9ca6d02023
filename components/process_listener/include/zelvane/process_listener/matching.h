// How process names are read and compared with the forbidden list.
#pragma once

#include <cstddef>
#include <optional>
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

// The names a process can be matched by.
struct ProcessNames {
  std::string name;  // the executable's file name as text, normalised
  // Where the executable's path could not be read, `name` is the kernel's
  // short name (the first kShortNameLength bytes of the file name the process
  // was started from) and these hold the rest of what is known.
  bool short_name = false;
  std::string raw_short_name;  // the short name's bytes, before any reading as text
  std::string first_argument;  // the file name of the first argument as text, normalised
};

inline constexpr std::size_t kShortNameLength = 15;

// The name under which the process passes `same` (kill_match or
// listing_match) for a list entry, or nothing. With a short name, the file
// name of the first argument is compared with the whole entry too, and a
// short name of full length, which may be a cut one, with as many bytes of the
// entry.
std::optional<std::string> matching_name(const ProcessNames& p, std::string_view entry,
                                         bool (*same)(std::string_view, std::string_view));

}  // namespace zelvane::process_listener
