#include "shell/errors.h"

namespace zelvane::shell::errors {

namespace {
std::string s(std::string_view v) { return std::string(v); }
}  // namespace

std::string command_not_found(std::string_view name) { return "Command " + s(name) + " not found"; }

std::string not_allowed(std::string_view key, std::string_view window) {
  return s(key) + " not allowed on window \"" + s(window) + "\": no capability of the application grants it";
}

std::string no_facility(std::string_view key) {
  return s(key) + " is allowed but this shell has no facility command that serves it";
}

std::string malformed_call() { return "malformed call: the command name must be a text"; }

std::string unreadable_call(std::string_view reason) { return "the call could not be read: " + s(reason); }

std::string missing_arg(std::string_view command, std::string_view key) {
  return "invalid args `" + s(key) + "` for command `" + s(command) + "`: command " + s(command) +
         " missing required key " + s(key);
}

std::string wrong_arg(std::string_view command, std::string_view key, std::string_view expected) {
  return "invalid args `" + s(key) + "` for command `" + s(command) + "`: invalid type: expected " + s(expected);
}

std::string no_such_window(std::string_view label) { return "window not found: " + s(label); }

std::string not_a_url(std::string_view text) { return "not a valid URL: " + s(text); }

std::string url_out_of_scope(std::string_view url) {
  return "Not allowed to open url " + s(url) + ": it is outside the opener's scope";
}

std::string url_not_opened(std::string_view url) { return "failed to open url " + s(url); }

std::string no_such_listener(long long id) { return "no event listener with id " + std::to_string(id); }

std::string window_closed() { return "the window is closed"; }

}  // namespace zelvane::shell::errors
