#include "shell/facilities.h"

#include <QFile>
#include <QSysInfo>
#include <QUrl>
#include <QWebEngineView>
#include <cstdio>

#include "app/console.h"
#include "app/permissions.h"
#include "shell/app_handle.h"
#include "shell/bridge.h"
#include "shell/errors.h"
#include "shell/page.h"
#include "shell/shell.h"
#include "zelvane/platform/child_processes.h"
#include "zelvane/platform/hotkeys.h"

namespace zelvane::shell {

namespace {

QString resource_text(const char* path) {
  QFile file(QString::fromUtf8(path));
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error(std::string("missing resource ") + path);
  return QString::fromUtf8(file.readAll());
}

// One text argument of a facility command: its value, or the error text when
// it is absent or of another type.
struct TextArg {
  std::string value;
  std::optional<std::string> error;
};

TextArg string_arg(const PluginCall& call, const char* key) {
  if (!call.args.is_object() || !call.args.contains(key)) return {{}, errors::missing_arg(call.command, key)};
  const Json& v = call.args[key];
  if (!v.is_string()) return {{}, errors::wrong_arg(call.command, key, "a string")};
  return {v.get<std::string>(), std::nullopt};
}

class OsFacility final : public Facility {
 public:
  std::string_view name() const override { return "os"; }

  QString page_script(const Shell&) const override {
    return QStringLiteral("var ZELVANE_OS = ") + QString::fromStdString(os_record().dump()) + QStringLiteral(";\n") +
           resource_text(":/zelvane/os_record.js");
  }

  std::optional<CommandResult> call(Shell&, const PluginCall& call) override {
    if (call.command == "platform") return CommandResult::value(os_record()["platform"]);
    return std::nullopt;
  }
};

class GlobalShortcutFacility final : public Facility {
 public:
  std::string_view name() const override { return "global-shortcut"; }

  Start initialise(Shell& shell) override {
    // Built with no combinations and no handler; the shortcut commands
    // register both at run time through the application handle.
    auto gate = shell.gate();
    hotkeys_ = make_hotkey_facility([gate](std::function<void()> fn) { post_to_main(gate, std::move(fn)); });
    shell.shell_app().set_global_shortcut(hotkeys_.get());
    return Start::go_on;
  }

 private:
  std::unique_ptr<HotkeyFacility> hotkeys_;
};

class OpenerFacility final : public Facility {
 public:
  explicit OpenerFacility(bool link_script) : link_script_(link_script) {}
  std::string_view name() const override { return "opener"; }

  QString page_script(const Shell&) const override {
    return link_script_ ? resource_text(":/zelvane/opener_links.js") : QString();
  }

  std::optional<CommandResult> call(Shell& shell, const PluginCall& call) override {
    if (call.command != "open_url") return std::nullopt;
    auto text = string_arg(call, "url");
    if (text.error) return CommandResult::error(*text.error);
    const std::string& url = text.value;
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.scheme().isEmpty()) return CommandResult::error(errors::not_a_url(url));
    const app::PermissionTable* permissions = shell.context().permissions;
    if (!permissions || !permissions->opener_url_allowed(url, call.from.label()))
      return CommandResult::error(errors::url_out_of_scope(url));
    // The system's URL handler, started as Qt would start it, but without the
    // engine's preload library in its environment (and in the browser's).
    if (auto failure = platform::start_detached("xdg-open", {parsed.toEncoded().toStdString()})) {
      std::fprintf(stderr, "zelvane: %s\n", failure->c_str());
      return CommandResult::error(errors::url_not_opened(url));
    }
    return CommandResult::value(nullptr);
  }

 private:
  bool link_script_;
};

class EventFacility final : public Facility {
 public:
  std::string_view name() const override { return "event"; }

  std::optional<CommandResult> call(Shell& shell, const PluginCall& call) override {
    if (call.command == "listen") {
      auto event = string_arg(call, "event");
      if (event.error) return CommandResult::error(*event.error);
      if (!call.args.contains("handler")) return CommandResult::error(errors::missing_arg(call.command, "handler"));
      if (!call.args["handler"].is_number_integer())
        return CommandResult::error(errors::wrong_arg(call.command, "handler", "an integer"));
      const long long handler = call.args["handler"].get<long long>();
      call.from.add_listener(handler, event.value);
      return CommandResult::value(handler);
    }
    if (call.command == "unlisten") {
      if (!call.args.is_object() || !call.args.contains("eventId"))
        return CommandResult::error(errors::missing_arg(call.command, "eventId"));
      if (!call.args["eventId"].is_number_integer())
        return CommandResult::error(errors::wrong_arg(call.command, "eventId", "an integer"));
      call.from.remove_listener(call.args["eventId"].get<long long>());
      return CommandResult::value(nullptr);
    }
    if (call.command == "emit") {
      auto event = string_arg(call, "event");
      if (event.error) return CommandResult::error(*event.error);
      const Json payload = call.args.contains("payload") ? call.args["payload"] : Json(nullptr);
      shell.events().emit(event.value, payload);
      return CommandResult::value(nullptr);
    }
    return std::nullopt;
  }
};

class WindowFacility final : public Facility {
 public:
  std::string_view name() const override { return "window"; }

  std::optional<CommandResult> call(Shell& shell, const PluginCall& call) override {
    if (call.command != "set_fullscreen") return std::nullopt;
    std::string label = call.from.label();
    if (call.args.is_object() && call.args.contains("label")) {
      auto given = string_arg(call, "label");
      if (given.error) return CommandResult::error(*given.error);
      label = given.value;
    }
    if (!call.args.is_object() || !call.args.contains("value"))
      return CommandResult::error(errors::missing_arg(call.command, "value"));
    if (!call.args["value"].is_boolean())
      return CommandResult::error(errors::wrong_arg(call.command, "value", "a boolean"));
    Window* window = shell.window(label);
    if (!window) return CommandResult::error(errors::no_such_window(label));
    if (call.args["value"].get<bool>())
      window->view->showFullScreen();
    else
      window->view->showNormal();
    return CommandResult::value(nullptr);
  }
};

}  // namespace

Json os_record() {
  Json os = Json::object();
#if defined(Q_OS_LINUX)
  os["platform"] = "linux";
  os["family"] = "unix";
  os["osType"] = "linux";
  os["exeExtension"] = "";
#elif defined(Q_OS_WIN)
  os["platform"] = "windows";
  os["family"] = "windows";
  os["osType"] = "windows";
  os["exeExtension"] = "exe";
#else
  os["platform"] = QSysInfo::kernelType().toStdString();
  os["family"] = "unix";
  os["osType"] = QSysInfo::kernelType().toStdString();
  os["exeExtension"] = "";
#endif
  os["arch"] = QSysInfo::currentCpuArchitecture().toStdString();
  os["version"] = QSysInfo::productVersion().toStdString();
  os["kernelVersion"] = QSysInfo::kernelVersion().toStdString();
#if defined(Q_OS_WIN)
  os["eol"] = "\r\n";
#else
  os["eol"] = "\n";
#endif
  return os;
}

std::unique_ptr<Facility> make_os_facility() { return std::make_unique<OsFacility>(); }

std::unique_ptr<Facility> make_global_shortcut_facility() { return std::make_unique<GlobalShortcutFacility>(); }

std::unique_ptr<Facility> make_opener_facility(bool link_script) {
  return std::make_unique<OpenerFacility>(link_script);
}

std::unique_ptr<Facility> make_event_facility() { return std::make_unique<EventFacility>(); }

std::unique_ptr<Facility> make_window_facility() { return std::make_unique<WindowFacility>(); }

// ---------------------------------------------------------------------------
// deep-link

Facility::Start DeepLinkFacility::initialise(Shell& shell) {
  // The program's own command line: an event sent now finds no listener yet,
  // so a URL given at the first start is only kept as the current URL.
  look_at_arguments(shell, shell.arguments());
  return Start::go_on;
}

void DeepLinkFacility::look_at_arguments(Shell& shell, const std::vector<std::string>& args) {
  std::optional<std::vector<std::string>> urls = app::deep_link_urls(args, shell.context().deep_link_schemes);
  if (!urls) return;
  current_ = urls;
  shell.events().emit(kEvent, Json(*urls));
}

std::optional<CommandResult> DeepLinkFacility::call(Shell&, const PluginCall& call) {
  if (call.command != "get_current") return std::nullopt;
  return CommandResult::value(current_ ? Json(*current_) : Json(nullptr));
}

void DeepLinkFacility::on_open_url(Shell& shell, std::function<void(const Json& payload)> listener) {
  shell.events().listen(kEvent, std::move(listener));
}

}  // namespace zelvane::shell
