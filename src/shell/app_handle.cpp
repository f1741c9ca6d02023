#include "shell/app_handle.h"

#include <QCoreApplication>
#include <optional>
#include <stdexcept>

#include "shell/errors.h"
#include "shell/shell.h"
#include "zelvane/platform/displays.h"

namespace zelvane::shell {

void post_to_main(const std::shared_ptr<MainGate>& gate, std::function<void()> fn) {
  std::lock_guard lock(gate->mutex);
  if (!gate->closed) QMetaObject::invokeMethod(gate->anchor, std::move(fn), Qt::QueuedConnection);
}

ShellApp::ShellApp(Shell& shell)
    : shell_(shell),
      // QCoreApplication reads /proc/self/exe on Linux.
      program_dir_(QCoreApplication::applicationDirPath().toStdString()),
      executor_(std::make_unique<Executor>()) {}

ShellApp::~ShellApp() = default;

void ShellApp::emit(std::string_view event, const Json& payload) {
  if (shell_.on_main_thread()) {
    shell_.events().emit(event, payload);
    return;
  }
  shell::post_to_main(shell_.gate(),
                      [&shell = shell_, event = std::string(event), payload] { shell.events().emit(event, payload); });
}

void ShellApp::emit_byte_array(std::string_view event, std::shared_ptr<const std::string> bytes) {
  // Shared, so that the bytes are never copied on their way to the pages.
  if (shell_.on_main_thread()) {
    shell_.events().emit_byte_array(event, std::move(bytes));
    return;
  }
  shell::post_to_main(shell_.gate(), [&shell = shell_, event = std::string(event), bytes = std::move(bytes)] {
    shell.events().emit_byte_array(event, bytes);
  });
}

void ShellApp::post_to_main(std::function<void()> fn) { shell::post_to_main(shell_.gate(), std::move(fn)); }

HotkeyFacility& ShellApp::global_shortcut() {
  if (!hotkeys_) throw std::logic_error("the global-shortcut facility is not initialised");
  return *hotkeys_;
}

std::variant<std::vector<Display>, std::string> ShellWindow::available_monitors() {
  if (std::this_thread::get_id() == gate_->main_thread) return platform::list_displays();

  // Asked from a worker: the main thread answers, this thread waits. Should
  // the shell close first, the wait ends with an error instead of hanging.
  using Answer = std::variant<std::vector<Display>, std::string>;
  auto answer = std::make_shared<std::optional<Answer>>();
  auto gate = gate_;
  {
    std::unique_lock lock(gate->mutex);
    if (gate->closed) return errors::window_closed();
    QMetaObject::invokeMethod(
        gate->anchor,
        [gate, answer] {
          Answer displays = platform::list_displays();
          std::lock_guard inner(gate->mutex);
          *answer = std::move(displays);
          gate->changed.notify_all();
        },
        Qt::QueuedConnection);
    gate->changed.wait(lock, [&] { return answer->has_value() || gate->closed; });
    if (!answer->has_value()) return errors::window_closed();
  }
  return std::move(**answer);
}

}  // namespace zelvane::shell
