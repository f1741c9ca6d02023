// Runs one function on a thread of its own with a given stack size, and waits.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace zelvane::shell {

// Starts a thread named `name` (at most 15 characters show) with a stack of
// `stack_bytes`, runs fn on it and joins it. The system's reason when the
// thread cannot be created; nothing otherwise.
std::optional<std::string> run_on_own_thread(const char* name, std::size_t stack_bytes, std::function<void()> fn);

}  // namespace zelvane::shell
