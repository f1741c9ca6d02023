// What the web engine is allowed to take from outside at start-up.
//
// The engine reads switches from three places: its own environment variables
// (QTWEBENGINE_REMOTE_DEBUGGING, QTWEBENGINEPROCESS_PATH), the flag text in
// QTWEBENGINE_CHROMIUM_FLAGS, and the program's command line after
// --webEngineArgs. Some of those hand the exam window to another program: a
// DevTools endpoint lets any local script run in the page and call every
// native command, and a process path or launcher prefix runs any program as
// one of the engine's processes (a descendant of the supervisor, which the
// kill pass spares). Development and test builds honour them all (the
// end-to-end tests drive the window over DevTools); release builds remove
// them before the engine starts, with one line on standard error for each.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::app {

// Whether an engine switch (one token, as "--name=value", "-name" or
// "--name") opens the window to outside control or runs another program as
// an engine process.
bool is_unsafe_engine_switch(std::string_view token);

// The engine's flag text split as the engine splits it: on spaces, with
// double quotes grouping (and removed).
std::vector<std::string> split_engine_flags(std::string_view flags);
// The tokens joined back into flag text; a token holding a space is quoted.
std::string join_engine_flags(const std::vector<std::string>& tokens);

// What start-up would hand the engine.
struct EngineInputs {
  std::optional<std::string> remote_debugging;  // QTWEBENGINE_REMOTE_DEBUGGING
  std::optional<std::string> process_path;      // QTWEBENGINEPROCESS_PATH
  std::optional<std::string> chromium_flags;    // QTWEBENGINE_CHROMIUM_FLAGS
  std::vector<std::string> args;                // the command line, program path first
};

struct GuardedInputs {
  EngineInputs inputs;
  std::vector<std::string> notes;  // one line (no newline) per thing removed
};

// The inputs with everything unsafe removed, unless remote debugging is
// honoured, in which case they come back as given.
GuardedInputs guard_engine_inputs(EngineInputs inputs, bool remote_debugging_honoured);

// Applies guard_engine_inputs to this process: its environment, and argv
// (argc shrinks; argv[argc] stays null). Writes the notes to standard error.
// Call first thing in start-up, before any thread or the engine exists.
void guard_engine_start(int& argc, char** argv, bool remote_debugging_honoured);

}  // namespace zelvane::app
