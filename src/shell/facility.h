// A facility of the shell ("os", "single-instance", "deep-link",
// "global-shortcut", "opener", and the core "event" and "window"): what it
// does while the application is built, the script it adds to every page, and
// the "plugin:<name>|<command>" calls it serves.
#pragma once

#include <QString>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/context.h"
#include "zelvane/command.h"

namespace zelvane::shell {

class Shell;
class Bridge;

// One "plugin:" call of a page, after the permission check.
struct PluginCall {
  std::string command;  // the part after "|"
  const Json& args;
  Bridge& from;
};

class Facility {
 public:
  enum class Start { go_on, exit_now };

  virtual ~Facility() = default;
  virtual std::string_view name() const = 0;

  // Runs first, before the GUI and the task runtime exist, in registration
  // order. An exit code ends the process with it (0: a second start that
  // handed over to the first).
  virtual std::optional<int> before_gui(const app::AppContext&, const std::vector<std::string>& /*args*/) {
    return std::nullopt;
  }

  // Runs while the application is built, in registration order, once the
  // QApplication exists and before any window. exit_now ends the process with
  // exit code 0 (a second start that handed over to the first).
  virtual Start initialise(Shell&) { return Start::go_on; }

  // The arguments of a start: the program's own at build time (after every
  // facility is initialised) and those of each second start handed over.
  virtual void look_at_arguments(Shell&, const std::vector<std::string>& /*args*/) {}

  // The script this facility adds to every page, after the client layer and
  // before the page's own scripts. Empty for none.
  virtual QString page_script(const Shell&) const { return {}; }

  // Serves "plugin:<name>|<command>"; nullopt when this facility has no such
  // command.
  virtual std::optional<CommandResult> call(Shell&, const PluginCall&) { return std::nullopt; }
};

}  // namespace zelvane::shell
