// Settings fixed when supervisor is built.
#pragma once

namespace zelvane::shell {

// Whether the web engine may serve DevTools and take another engine process
// path from the environment or the command line (ZELVANE_REMOTE_DEBUGGING:
// development and test builds). A release build removes them at start-up
// (app/engine_guard.h).
bool remote_debugging_honoured();

}  // namespace zelvane::shell
