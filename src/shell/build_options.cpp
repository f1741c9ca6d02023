// The build's own settings, alone in this file: a program that needs other
// values (the release start-up check in tests/) links its own definitions, and
// the linker then leaves this one out of the library.
#include "shell/build_options.h"

namespace zelvane::shell {

bool remote_debugging_honoured() { return ZELVANE_REMOTE_DEBUGGING_HONOURED; }

}  // namespace zelvane::shell
