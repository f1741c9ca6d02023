// Every error text of the shell that reaches the pages, in one place.
#pragma once

#include <string>
#include <string_view>

namespace zelvane::shell::errors {

// A name that no command of the program has (the dispatcher did not handle it).
std::string command_not_found(std::string_view name);

// A "plugin:" call whose key the permission table does not grant to the window.
std::string not_allowed(std::string_view key, std::string_view window);

// A granted "plugin:" key that no facility of this shell serves.
std::string no_facility(std::string_view key);

// A call packet without a command name.
std::string malformed_call();

// A call packet the JSON reader refuses, with its reason.
std::string unreadable_call(std::string_view reason);

// A facility command's argument that is missing or of the wrong type, in the
// words the program's own commands use ("invalid args `key` for command `cmd`: ...").
std::string missing_arg(std::string_view command, std::string_view key);
std::string wrong_arg(std::string_view command, std::string_view key, std::string_view expected);

// Facility failures.
std::string no_such_window(std::string_view label);
std::string not_a_url(std::string_view text);
std::string url_out_of_scope(std::string_view url);
std::string url_not_opened(std::string_view url);
std::string no_such_listener(long long id);

// A question to the main thread asked while the shell closes.
std::string window_closed();

}  // namespace zelvane::shell::errors
