// supervisor as a release build makes it: linked into the release start-up
// check in place of the library's build_options.cpp.
#include "shell/build_options.h"

namespace zelvane::shell {

bool remote_debugging_honoured() { return false; }

}  // namespace zelvane::shell
