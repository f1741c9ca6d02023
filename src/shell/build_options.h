// Settings fixed when supervisor is built.
#pragma once

namespace zelvane::shell {

// Whether the web engine may serve DevTools, take another engine process path,
// run without its sandbox or read its files from other folders, as the
// environment, the command line or a qt.conf beside the program say
// (ZELVANE_REMOTE_DEBUGGING: development and test builds). A release build
// removes them at start-up, keeps the toolkit to its installed folders and does
// not start as root (app/engine_guard.h).
bool remote_debugging_honoured();

}  // namespace zelvane::shell
