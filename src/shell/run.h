// supervisor from entry to exit.
#pragma once

#include <string>
#include <vector>

#include "zelvane/command.h"

namespace zelvane::app {
struct AppContext;
}
namespace zelvane::pagetable {
class PageTable;
}

namespace zelvane::shell {

class Shell;

// Assembles the application and runs it until its window is closed. Returns
// the process's exit code: 0 when the window was closed or this start handed
// over to a running instance, 101 on a start-up failure.
int run(int argc, char** argv);

// The one-instance callback: prints the second-instance line.
void handle_second_instance(Shell& shell, const std::vector<std::string>& args, const std::string& cwd);

// The setup hook: subscribes print_opened_urls to opened deep links.
void install_url_listener(Shell& shell);

// Prints the deep-link line for the event's payload (a list of URL texts);
// any other payload is dropped.
void print_opened_urls(const Json& payload);

// Builds the application context on the 8 MiB start-up thread.
app::AppContext context_thread(const pagetable::PageTable& pages);

}  // namespace zelvane::shell
