// Machine facts and the display watcher.
#pragma once

#include <memory>

#include "zelvane/command.h"

namespace zelvane::system_monitor {

CommandResult get_system_info();
CommandResult get_runtime_environment();
CommandResult has_multiple_monitors(WindowHandle& window);
void start_monitor_listener(AppHandle& app, std::shared_ptr<WindowHandle> window, Reply done);
CommandResult stop_monitor_listener();

}  // namespace zelvane::system_monitor
