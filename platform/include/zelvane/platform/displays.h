// The displays of the window system.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "zelvane/command.h"

namespace zelvane::platform {

// The monitors of the X server named by $DISPLAY, as RandR lists them (so a
// monitor added with `xrandr --setmonitor` counts): the primary monitor first,
// then the monitors of outputs, then those that clients defined, each group in
// the server's order; without RandR 1.5, one entry per X screen. Calls share
// one connection of their own, kept open between calls and opened again when
// it breaks or $DISPLAY changes; an error text when the server cannot be
// reached. Safe from any thread.
std::variant<std::vector<Display>, std::string> list_displays();

}  // namespace zelvane::platform
