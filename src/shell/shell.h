// The desktop shell on Qt WebEngine: the application builder, the running
// application (facilities, windows, the pages' profile, the command channel,
// event delivery) and the handle commands reach it through.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/context.h"
#include "commands/dispatch.h"
#include "shell/events.h"
#include "shell/facility.h"
#include "shell/outbox.h"
#include "shell/outbox_sweeper.h"
#include "shell/renderer_recovery.h"
#include "shell/toolkit_language.h"
#include "zelvane/command.h"

class QWebEngineProfile;
class QWebEngineView;
class QWebChannel;

namespace zelvane::shell {

class Bridge;
class Shell;
class ShellApp;
class PageSchemeHandler;

// The pages' local origin: every request to it is answered from the page table.
inline constexpr const char* kScheme = "zelvane";
inline constexpr const char* kHost = "localhost";

// Settings read from the environment, so that tests can run several
// instances side by side: ZELVANE_PROFILE_DIR (where the pages' storage
// lives; default: the user's data folder + "/" + identifier) and
// ZELVANE_INSTANCE_KEY (the one-instance key; default: the identifier).
QString profile_dir(const app::AppContext& context);
QString instance_key(const app::AppContext& context);

using CommandHandler = std::function<bool(commands::Call)>;
using SetupHook = std::function<void(Shell&)>;

// The shell's application builder: facilities in registration order, the
// handler of the program's own commands and the setup hook.
class Builder {
 public:
  Builder& facility(std::unique_ptr<Facility> facility);
  Builder& commands(CommandHandler handler);
  Builder& setup(SetupHook hook);

  // Builds the application around the context and runs its event loop.
  // Returns the exit code: 0 when the loop ends or a second start handed
  // over; on a failure of the shell it writes "error while running the
  // application: <reason>" to standard error and returns 101.
  int run(int argc, char** argv, app::AppContext context);

 private:
  friend class Shell;
  std::vector<std::unique_ptr<Facility>> facilities_;
  CommandHandler commands_;
  SetupHook setup_;
};

// Lets worker threads hand work to the main thread, and wait for it, until
// the shell closes.
struct MainGate {
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  QObject* anchor = nullptr;  // lives on the main thread while open
  std::thread::id main_thread;
};

// One window of the configuration with its web view.
class ShellView;

struct Window {
  std::string label;
  ShellView* view = nullptr;
  QWebEnginePage* page = nullptr;
  Bridge* bridge = nullptr;
  std::shared_ptr<WindowHandle> handle;
  RendererRecovery recovery;
};

class Shell {
 public:
  Shell(Builder builder, app::AppContext context, std::vector<std::string> arguments);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Initialises the facilities in registration order and prepares the pages'
  // profile. exit_now when this process handed over to a running instance.
  Facility::Start initialise();

  // Runs once the event loop is ready: the windows of the configuration, then
  // the setup hook.
  void ready();

  // Tears down in the order Qt WebEngine needs: workers, views, then profile.
  void shutdown();

  const app::AppContext& context() const { return context_; }
  const std::vector<std::string>& arguments() const { return arguments_; }
  AppHandle& app();
  ShellApp& shell_app() { return *app_; }
  EventBus& events() { return events_; }
  PayloadOutbox& outbox() { return outbox_; }
  Facility* facility(std::string_view name) const;
  Window* window(std::string_view label);

  // A second start's hand-over, on the main thread: each facility looks at
  // the arguments (deep links), then the second-instance callback runs.
  void second_start(const std::vector<std::string>& args, const std::string& cwd,
                    const std::function<void(const std::vector<std::string>&, const std::string&)>& callback);

  // Closes every window as a user's close does (the signals' way out).
  void close_windows();
  // Watches SIGTERM, SIGINT and SIGHUP from now on.
  void close_on_signals();

  // Thread plumbing.
  bool on_main_thread() const;
  void post_to_main(std::function<void()> fn);
  const std::shared_ptr<MainGate>& gate() const { return gate_; }

  // One call of a page: "plugin:" calls go to the facilities under the
  // permission table, every other name to the program's command handler.
  void handle_call(Bridge& from, std::string name, Json args, bool bytes, Reply reply);

  // The URL of a page path on the local origin ("index.html" -> zelvane://localhost/index.html).
  static QUrl local_url(std::string_view path);
  static bool is_local(const QUrl& url);

 private:
  CommandResult call_plugin(Bridge& from, const std::string& name, const Json& args);
  void create_window(const app::WindowConfig& config);
  // A document of the window goes away: every loop stops, every key
  // combination is given back, and the old document's listeners and pending
  // answers are dropped.
  void document_gone(Window& window);
  void renderer_ended(Window& window, QWebEnginePage::RenderProcessTerminationStatus status, int code);
  // Hands an address to the system's handler through the opener's scope.
  bool open_outside(Window& window, const QUrl& url);
  // The client layer, then each facility's script in registration order.
  void build_page_scripts();

  app::AppContext context_;
  std::vector<std::string> arguments_;
  std::vector<std::unique_ptr<Facility>> facilities_;
  CommandHandler commands_;
  SetupHook setup_;
  std::shared_ptr<MainGate> gate_;
  std::unique_ptr<QObject> anchor_;
  EventBus events_;
  PayloadOutbox outbox_;
  std::unique_ptr<OutboxSweeper> outbox_sweeper_;
  std::unique_ptr<ShellApp> app_;
  std::unique_ptr<PageSchemeHandler> scheme_handler_;
  QWebEngineProfile* profile_ = nullptr;
  std::vector<std::unique_ptr<Window>> windows_;
  QList<QWebEngineScript> page_scripts_;
  // The toolkit's own texts follow the language of the window's page.
  ToolkitTranslations translations_;
  bool closing_ = false;
};

}  // namespace zelvane::shell
