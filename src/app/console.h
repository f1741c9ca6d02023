// The console lines of the one-instance hand-over and of deep links, as pure
// functions over texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvane/command.h"

namespace zelvane::app {

// A text in double quotes: backslash, double quote and control characters are
// escaped by a backslash ("\n", "\t", "\r", "\0", "\u{1b}"); bytes that are not
// UTF-8 read as U+FFFD.
std::string quote_text(std::string_view text);

// ["a", "b"]: every item quoted as above, separated by ", ".
std::string list_literal(const std::vector<std::string>& items);

// "a new app instance was opened with [...] and the deep link event was already triggered"
std::string second_instance_line(const std::vector<std::string>& args);

// The deep-link rule: the first argument after the program path, read as a
// URL whose scheme is one of `schemes`, as a one-element list of its text.
// nullopt when there is no such argument, it is not a URL, or the scheme does
// not match.
std::optional<std::vector<std::string>> deep_link_urls(const std::vector<std::string>& args,
                                                       const std::vector<std::string>& schemes);

// "deep link URLS: [{scheme: ..., ...}, ...]". Every item must be a URL (as
// deep_link_urls gives them); throws std::invalid_argument naming the first one
// that is not.
std::string deep_link_line(const std::vector<std::string>& urls);

// The listener of the deep-link event: the line for a payload that is a JSON
// list of URL texts, nullopt for any other payload (the event is dropped).
std::optional<std::string> deep_link_line_for_payload(const Json& payload);

}  // namespace zelvane::app
