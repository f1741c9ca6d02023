// What the web engine and the window system may take from outside at start-up.
//
// The engine reads switches from its own environment variables
// (QTWEBENGINE_REMOTE_DEBUGGING, QTWEBENGINEPROCESS_PATH,
// QTWEBENGINE_DISABLE_SANDBOX), from the flag text in QTWEBENGINE_CHROMIUM_FLAGS
// and from the command line after --webEngineArgs, and the folders of its
// resources, translations and dictionaries from QTWEBENGINE_*_PATH; the
// toolkit picks its window-system plugin, the folders it loads plugins from and
// further plugins from QT_QPA_* variables, QT_PLUGIN_PATH and options such as
// -platform, and all its folders (the engine's process among them) from a
// qt.conf beside the program. Many of those hand the exam window to another
// program: a DevTools endpoint lets any local script run in the page and call
// every native command, a launcher prefix or another process folder runs any
// program as one of the engine's processes (which the kill pass spares), the
// "vnc" platform serves the window to every host on the network, and without
// the sandbox the renderer that shows the exam is unconfined.
//
// Development and test builds take them all (the end-to-end tests drive the
// window over DevTools with a fake camera, as root without the sandbox). A
// release build takes none of them: of the engine's switches it keeps only
// those named in its allow-list (compared as the engine reads them, after
// trimming ASCII whitespace), it keeps the sandbox on and does not start as
// root, where the engine cannot sandbox, it reads the engine's and the
// toolkit's files only where they are installed (the folders come from the
// qt.conf built into the program, which the toolkit reads before any file
// beside it), it runs only on X11 ("xcb") with the toolkit's installed
// plugins, and its command line keeps only arguments that are no options (the
// deep link). Each thing removed gets one line on standard error.
//
// Below the toolkit, every library reads variables of its own that choose
// which code or files it loads (graphics drivers, Vulkan and EGL loaders,
// media, GIO and GTK modules, sound, TLS settings), more than any list of
// variables to remove could follow. So a release build keeps of the rest of
// its environment only an allow-list (the display, the locale by name, the
// user, their folders, the session's bus, the input method, scaling, the
// proxy, the program's own settings for applicants) and drops every other
// variable, for itself and for every process it starts; a line on standard
// error tells each dropped one that belongs to such a library (by its name's
// prefix) or names a search path. The dynamic loader's own variables
// (LD_PRELOAD, LD_LIBRARY_PATH) act before any of the program's code: they
// are dropped for its processes only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::app {

// What start-up would hand the engine and the toolkit.
struct EngineInputs {
  // The environment, by name.
  std::map<std::string, std::string> environment;
  std::vector<std::string> args;  // the command line, program path first
};

struct GuardedInputs {
  // The environment to run with (nothing else is set).
  EngineInputs inputs;
  std::vector<std::string> notes;  // one line (no line break) per thing removed
};

// A release build's inputs: everything not allowed removed, the platform set
// to "xcb", the environment cut to the allow-list. A development build's
// inputs come back as given.
GuardedInputs guard_engine_inputs(EngineInputs inputs, bool remote_debugging_honoured);

// Whether this process runs as the superuser (its real or effective user id 0).
bool running_as_superuser();

// Why a release build does not start: as the superuser, for whom the engine
// cannot sandbox its processes (it would either refuse or run them
// unconfined). The text is one line for standard error, saying how to start
// the program instead. Nothing for a development build, which runs anywhere.
std::optional<std::string> release_start_refusal(bool superuser, bool remote_debugging_honoured);

// Applies guard_engine_inputs to this process: its whole environment, and argv
// (argc shrinks; argv[argc] stays null). Writes the notes to standard error.
// Call first thing in start-up, before any thread, the toolkit or the engine
// exists.
void guard_engine_start(int& argc, char** argv, bool remote_debugging_honoured);

}  // namespace zelvane::app
