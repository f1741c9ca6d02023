// Argument extraction for the command table: each page key read by its exact
// name and JSON type, with the texts the page receives when that fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/dispatch.h"

namespace zelvane::commands {

// The JSON reader's description of a value found where another type was
// expected: "invalid type: integer `5`, expected a string".
std::string invalid_type_text(const Json& found, std::string_view expected);

// "invalid args `key` for command `name`: reason"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_reason(std::string_view command, std::string_view key);
std::string bytes_payload_reason(std::string_view command, std::string_view key);

// Read one page key of a call. On failure they answer the call with the
// "invalid args" text and return nullopt; the command must not run then.
std::optional<std::string> string_arg(Call& call, std::string_view key);
std::optional<std::vector<std::string>> strings_arg(Call& call, std::string_view key);

}  // namespace zelvane::commands
