// The shell's facilities. Registered by start-up, in this order: "os",
// "single-instance", "deep-link", "global-shortcut", "opener". The core
// facilities "event" and "window" are always present.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/facility.h"
#include "zelvane/command.h"

namespace zelvane {
class HotkeyFacility;
}

namespace zelvane::shell {

// "os": the read-only record window.__ZELVANE_OS__ in every page, and
// "plugin:os|platform".
std::unique_ptr<Facility> make_os_facility();

// The operating-system facts of the record: platform, family, osType, arch,
// version, kernelVersion, eol, exeExtension.
Json os_record();

// "single-instance": one running instance per key (instance_key()). A second
// start hands its working folder and arguments to the first and exits with
// code 0; the first calls `callback` on its main thread after the facilities
// have looked at the arguments.
using SecondInstanceCallback =
    std::function<void(Shell& shell, const std::vector<std::string>& args, const std::string& cwd)>;
std::unique_ptr<Facility> make_single_instance_facility(SecondInstanceCallback callback);

// "deep-link": reads the first argument after the program path as a URL of
// one of the configured schemes, keeps it as the current URL list and sends
// "deep-link://new-url" with it; "plugin:deep-link|get_current".
class DeepLinkFacility final : public Facility {
 public:
  static constexpr const char* kEvent = "deep-link://new-url";

  std::string_view name() const override { return "deep-link"; }
  Start initialise(Shell& shell) override;
  void look_at_arguments(Shell& shell, const std::vector<std::string>& args) override;
  std::optional<CommandResult> call(Shell& shell, const PluginCall& call) override;

  // Subscribes a listener to opened URLs (the event's payload).
  void on_open_url(Shell& shell, std::function<void(const Json& payload)> listener);

  const std::optional<std::vector<std::string>>& current() const { return current_; }

 private:
  std::optional<std::vector<std::string>> current_;
};

// "global-shortcut": the platform's hot-key facility, with no combinations
// and no handler until a command registers them.
std::unique_ptr<Facility> make_global_shortcut_facility();

// "opener": "plugin:opener|open_url" hands an address within the opener's
// scope to the system's default handler; with link_script, every page gets
// the script that opens external links that way.
std::unique_ptr<Facility> make_opener_facility(bool link_script);

// Core: "plugin:event|listen", "unlisten", "emit".
std::unique_ptr<Facility> make_event_facility();

// Core: "plugin:window|set_fullscreen".
std::unique_ptr<Facility> make_window_facility();

}  // namespace zelvane::shell
