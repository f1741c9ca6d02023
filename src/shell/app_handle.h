// What commands see of the shell: the application handle and the calling
// window's handle.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelvane/command.h"
#include "zelvane/executor.h"

namespace zelvane::shell {

class Shell;
struct MainGate;

// Runs fn on the main thread; dropped once the shell has closed.
void post_to_main(const std::shared_ptr<MainGate>& gate, std::function<void()> fn);

class ShellApp final : public AppHandle {
 public:
  explicit ShellApp(Shell& shell);
  ~ShellApp() override;

  void emit(std::string_view event, const Json& payload) override;
  void emit_byte_array(std::string_view event, std::shared_ptr<const std::string> bytes) override;
  std::filesystem::path program_dir() const override { return program_dir_; }
  std::filesystem::path resource_dir() const override { return program_dir_; }
  Executor& executor() override { return *executor_; }
  void post_to_main(std::function<void()> fn) override;
  HotkeyFacility& global_shortcut() override;
  HotkeyFacility* global_shortcut_if_any() { return hotkeys_; }

  // Set by the "global-shortcut" facility when it is initialised.
  void set_global_shortcut(HotkeyFacility* hotkeys) { hotkeys_ = hotkeys; }

  // Finishes running tasks and drops queued ones (at exit, before the views go).
  void stop_workers() { executor_.reset(); }

 private:
  Shell& shell_;
  std::filesystem::path program_dir_;
  std::unique_ptr<Executor> executor_;
  HotkeyFacility* hotkeys_ = nullptr;
};

class ShellWindow final : public WindowHandle {
 public:
  explicit ShellWindow(std::shared_ptr<MainGate> gate) : gate_(std::move(gate)) {}
  std::variant<std::vector<Display>, std::string> available_monitors() override;

 private:
  std::shared_ptr<MainGate> gate_;
};

}  // namespace zelvane::shell
