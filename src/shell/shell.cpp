#include "shell/shell.h"

#include <sys/stat.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPointer>
#include <QQuickWindow>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>
#include <QWebChannel>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineView>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "app/engine_guard.h"
#include "app/permissions.h"
#include "pagetable/page_table.h"
#include "shell/app_handle.h"
#include "shell/bridge.h"
#include "shell/build_options.h"
#include "shell/errors.h"
#include "shell/facilities.h"
#include "shell/page.h"
#include "shell/scheme_handler.h"
#include "zelvane/loop.h"
#include "zelvane/platform/close_signals.h"
#include "zelvane/platform/engine_processes.h"
#include "zelvane/platform/hotkeys.h"
#include "zelvane/platform/processes.h"

namespace zelvane::shell {

namespace {

QString env_or(const char* name, const QString& fallback) {
  const QByteArray value = qgetenv(name);
  return value.isEmpty() ? fallback : QString::fromLocal8Bit(value);
}

QString read_resource(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) throw std::runtime_error("missing resource " + path.toStdString());
  return QString::fromUtf8(file.readAll());
}

QWebEngineScript page_script(const QString& name, const QString& source) {
  QWebEngineScript script;
  script.setName(name);
  // Each script in its own function scope, so its names stay out of the page's.
  script.setSourceCode(QStringLiteral("(function () {\n") + source + QStringLiteral("\n})();\n"));
  script.setInjectionPoint(QWebEngineScript::DocumentCreation);
  script.setWorldId(QWebEngineScript::MainWorld);
  script.setRunsOnSubFrames(false);
  return script;
}

// The web view is drawn in a scene that the toolkit renders with OpenGL. Where
// the only OpenGL is a software rasteriser, the toolkit's own software drawing
// of that scene costs about half as much CPU as emulating OpenGL for it (the
// camera preview and every other change of the page redraw the window). A
// backend chosen in the environment stays. Call once the QApplication exists
// and before the first window.
void choose_scene_drawing() {
  if (qEnvironmentVariableIsSet("QT_QUICK_BACKEND") || qEnvironmentVariableIsSet("QSG_RHI_BACKEND")) return;
  QOpenGLContext context;
  QOffscreenSurface surface;
  if (!context.create()) return;
  surface.setFormat(context.format());
  surface.create();
  if (!context.makeCurrent(&surface)) return;
  const auto* renderer = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
  const bool software = renderer != nullptr && platform::is_software_gl_renderer(renderer);
  context.doneCurrent();
  if (software) QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
}

// The toolkit looks for plugins in its installed folder and in the program's
// own folder, which for a copy of the program is any folder of the user's. A
// release build keeps to the installed folder. The toolkit adds the program's
// folder while the QApplication is made, after a change made before would be
// applied, and loads its first plugins before one made after: so the change
// is made before, against starting paths that hold the program's folder,
// which the toolkit then removes as it replays the change. Call before the
// QApplication exists; installed_plugins_only() says afterwards whether it
// held.
QString installed_plugin_folder() { return QDir(QLibraryInfo::path(QLibraryInfo::PluginsPath)).canonicalPath(); }

void keep_to_installed_plugins() {
  const QString own = QDir(QString::fromStdString(platform::running_program_dir().string())).canonicalPath();
  const QByteArray given = qgetenv("QT_PLUGIN_PATH");
  qputenv("QT_PLUGIN_PATH", QFile::encodeName(own));
  (void)QCoreApplication::libraryPaths();  // the starting paths, with the program's folder
  if (given.isNull())
    qunsetenv("QT_PLUGIN_PATH");
  else
    qputenv("QT_PLUGIN_PATH", given);
  QCoreApplication::setLibraryPaths({installed_plugin_folder()});
}

// The library the shell preloads into the engine's processes lies beside the
// program. A release build takes it only from a folder that only root may
// change (the folder and the library belong to root, and nobody else may write
// them): a copy of the program in a folder of the user's would otherwise run a
// library of the user's choosing in every engine process. It says so when it
// leaves one out.
void preload_installed_library(const std::filesystem::path& program_dir) {
  const std::filesystem::path library = program_dir / platform::kVpxOneThreadLibrary;
  auto root_only = [](const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  std::error_code ec;
  if (!std::filesystem::exists(library, ec)) return;
  if (root_only(program_dir) && root_only(library)) {
    platform::preload_into_engine_processes(program_dir);
    return;
  }
  std::fprintf(stderr,
               "zelvane: %s is not loaded into the engine's processes: this build loads it only from a folder "
               "that only root may change\n",
               library.c_str());
  std::fflush(stderr);
}

bool installed_plugins_only() { return QCoreApplication::libraryPaths() == QStringList{installed_plugin_folder()}; }

// Start-up failures of the shell end the process with exit code 101 and one
// line on standard error; a fatal message of Qt (no display, no GL context,
// ...) counts as one.
QtMessageHandler previous_handler = nullptr;

void fail_on_fatal(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    std::fprintf(stderr, "error while running the application: %s\n", message.toLocal8Bit().constData());
    std::fflush(stderr);
    std::_Exit(101);
  }
  if (previous_handler) previous_handler(type, context, message);
}

}  // namespace

QString profile_dir(const app::AppContext& context) {
  return env_or("ZELVANE_PROFILE_DIR", QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
                                           QStringLiteral("/") + QString::fromStdString(context.identifier));
}

QString instance_key(const app::AppContext& context) {
  return env_or("ZELVANE_INSTANCE_KEY", QString::fromStdString(context.identifier));
}

// ---------------------------------------------------------------------------
// Builder

Builder& Builder::facility(std::unique_ptr<Facility> facility) {
  facilities_.push_back(std::move(facility));
  return *this;
}

Builder& Builder::commands(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}

Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

int Builder::run(int argc, char** argv, app::AppContext context) {
  // Before anything reads the command line or the engine's variables.
  if (const std::optional<std::string> refusal =
          app::release_start_refusal(app::running_as_superuser(), remote_debugging_honoured())) {
    std::fprintf(stderr, "%s\n", refusal->c_str());
    std::fflush(stderr);
    return 101;
  }
  app::guard_engine_start(argc, argv, remote_debugging_honoured());
  std::vector<std::string> arguments(argv, argv + argc);
  previous_handler = qInstallMessageHandler(fail_on_fatal);
  try {
    // The one-instance rule first: a second start hands over and ends without
    // a display, a window or worker threads.
    for (const auto& f : facilities_)
      if (std::optional<int> code = f->before_gui(context, arguments)) return *code;
    // From here SIGTERM, SIGINT and SIGHUP wait for the event loop, which
    // closes the window as a user's close does.
    platform::close_signal_pipe();

    // Before the QApplication exists, as Qt WebEngine requires.
    register_local_scheme();
    // Before the engine starts its processes, which inherit the environment.
    if (remote_debugging_honoured())
      platform::preload_into_engine_processes(platform::running_program_dir());
    else
      preload_installed_library(platform::running_program_dir());
    platform::tune_engine_script_flags();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    if (!remote_debugging_honoured()) keep_to_installed_plugins();
    QApplication qt(argc, argv);
    if (!remote_debugging_honoured() && !installed_plugins_only())
      throw std::runtime_error("the toolkit would load plugins from outside its installed folder");
    choose_scene_drawing();
    QApplication::setApplicationName(QString::fromStdString(context.product_name));
    QApplication::setApplicationVersion(QString::fromStdString(context.version));

    Shell shell(std::move(*this), std::move(context), std::move(arguments));
    if (shell.initialise() == Facility::Start::exit_now) return 0;
    shell.close_on_signals();
    QTimer::singleShot(0, qApp, [&shell] {
      try {
        shell.ready();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "error while running the application: %s\n", e.what());
        QCoreApplication::exit(101);
      }
    });
    const int code = QApplication::exec();
    shell.shutdown();
    return code;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error while running the application: %s\n", e.what());
    return 101;
  }
}

// ---------------------------------------------------------------------------
// Shell

Shell::Shell(Builder builder, app::AppContext context, std::vector<std::string> arguments)
    : context_(std::move(context)),
      arguments_(std::move(arguments)),
      facilities_(std::move(builder.facilities_)),
      commands_(std::move(builder.commands_)),
      setup_(std::move(builder.setup_)),
      gate_(std::make_shared<MainGate>()),
      anchor_(std::make_unique<QObject>()) {
  if (!context_.pages) throw std::runtime_error("the application context has no page table");
  gate_->anchor = anchor_.get();
  gate_->main_thread = std::this_thread::get_id();
  outbox_sweeper_ = std::make_unique<OutboxSweeper>(outbox_);
  // The core facilities, after the registered ones.
  facilities_.push_back(make_event_facility());
  facilities_.push_back(make_window_facility());
  app_ = std::make_unique<ShellApp>(*this);
}

Shell::~Shell() { shutdown(); }

AppHandle& Shell::app() { return *app_; }

Facility* Shell::facility(std::string_view name) const {
  for (const auto& f : facilities_)
    if (f->name() == name) return f.get();
  return nullptr;
}

Window* Shell::window(std::string_view label) {
  for (const auto& w : windows_)
    if (w->label == label) return w.get();
  return nullptr;
}

Facility::Start Shell::initialise() {
  for (const auto& f : facilities_)
    if (f->initialise(*this) == Facility::Start::exit_now) return Facility::Start::exit_now;

  // The pages' profile: named, so that their storage persists across starts.
  const QString dir = profile_dir(context_);
  profile_ = new QWebEngineProfile(QStringLiteral("zelvane"));
  profile_->setPersistentStoragePath(dir + QStringLiteral("/storage"));
  profile_->setCachePath(dir + QStringLiteral("/cache"));
  scheme_handler_ = std::make_unique<PageSchemeHandler>(*context_.pages, outbox_);
  profile_->installUrlSchemeHandler(kScheme, scheme_handler_.get());
  build_page_scripts();
  return Facility::Start::go_on;
}

void Shell::build_page_scripts() {
  // The client layer first (with Qt's channel script in its scope), then each
  // facility's script in registration order.
  const QString client = read_resource(QStringLiteral(":/qtwebchannel/qwebchannel.js")) + QStringLiteral("\n") +
                         read_resource(QStringLiteral(":/zelvane/client_layer.js"));
  page_scripts_.push_back(page_script(QStringLiteral("zelvane:client-layer"), client));
  for (const auto& f : facilities_) {
    const QString source = f->page_script(*this);
    if (!source.isEmpty())
      page_scripts_.push_back(page_script(QStringLiteral("zelvane:") + QString::fromUtf8(f->name()), source));
  }
}

void Shell::ready() {
  for (const app::WindowConfig& config : context_.windows) create_window(config);
  if (setup_) setup_(*this);
}

void Shell::create_window(const app::WindowConfig& config) {
  auto window = std::make_unique<Window>();
  window->label = config.label;
  auto* view = new ShellView();
  // A close on a signal does not wait for the page; a user's close asks it first.
  view->close_at_once = [this] { return closing_; };
  window->view = view;
  Window* w = window.get();
  ShellPage::Hooks hooks;
  hooks.document_gone = [this, w] { document_gone(*w); };
  hooks.left_origin = [this, w](const QUrl& url, bool link_clicked) {
    // A link the user clicked opens in the system's browser, as the opener does.
    if (link_clicked && open_outside(*w, url)) return;
    std::fprintf(stderr, "zelvane: the window stays on its own pages; refused %s\n",
                 url.toDisplayString().toLocal8Bit().constData());
  };
  hooks.frame_refused = [](const QUrl& url) {
    std::fprintf(stderr, "zelvane: frames show no page of the program or local content; refused %s\n",
                 url.toDisplayString().toLocal8Bit().constData());
  };
  // The toolkit's dialogs speak the language of the page they open over, which
  // its address carries (also after a change of language in place, which
  // announces no new address to the toolkit).
  hooks.before_dialog = [this, w] { translations_.use(page_language(w->page->url())); };
  hooks.new_window = [this, w](const QUrl& url, bool user_initiated) {
    if (user_initiated && open_outside(*w, url)) return;
    std::fprintf(stderr, "zelvane: no new windows; refused %s\n", url.toDisplayString().toLocal8Bit().constData());
  };
  window->page = new ShellPage(profile_, window->view, std::move(hooks));
  window->handle = std::make_shared<ShellWindow>(gate_);
  window->bridge = new Bridge(*this, window->page, config.label, window->handle);
  // The page's own scripts, not the profile's: Qt 6.4 gives the profile's
  // scripts only to the first renderer process, and a page loaded again after
  // its renderer died would run without them.
  window->page->scripts().insert(page_scripts_);
  auto* channel = new QWebChannel(window->page);
  channel->registerObject(QStringLiteral("shell"), window->bridge);
  window->page->setWebChannel(channel, QWebEngineScript::MainWorld);

  // Camera and microphone for the program's own pages; nothing for others.
  QWebEnginePage* page = window->page;
  QObject::connect(page, &QWebEnginePage::featurePermissionRequested, page,
                   [page](const QUrl& origin, QWebEnginePage::Feature feature) {
                     const bool media = feature == QWebEnginePage::MediaAudioCapture ||
                                        feature == QWebEnginePage::MediaVideoCapture ||
                                        feature == QWebEnginePage::MediaAudioVideoCapture;
                     page->setFeaturePermission(origin, feature,
                                                media && is_local(origin) ? QWebEnginePage::PermissionGrantedByUser
                                                                          : QWebEnginePage::PermissionDeniedByUser);
                   });

  // The renderer is the program's own also once its zygote, its parent, is
  // gone: the kill pass knows it by the id the engine reports. Qt 6.4 does
  // does not signal the first renderer's id, so it is read when a load ends.
  const auto adopt_renderer = [page] {
    if (const qint64 pid = page->renderProcessPid(); pid > 0)
      platform::adopt_engine_process(static_cast<std::uint32_t>(pid));
  };
  QObject::connect(page, &QWebEnginePage::renderProcessPidChanged, page, adopt_renderer);
  QObject::connect(page, &QWebEnginePage::loadFinished, page, adopt_renderer);

  // A renderer that dies takes the document with it: the page is loaded again.
  QObject::connect(
      page, &QWebEnginePage::renderProcessTerminated, page,
      [this, w](QWebEnginePage::RenderProcessTerminationStatus status, int code) { renderer_ended(*w, status, code); });

  window->view->setPage(window->page);
  window->view->setWindowTitle(QString::fromStdString(config.title));
  window->view->resize(static_cast<int>(config.width), static_cast<int>(config.height));
  // The configured start page "index.html" opens as the origin's root, which
  // the page table answers with "/index.html": the pages' router has a route
  // for "/" but none for "/index.html" and would show its not-found view.
  window->view->setUrl(local_url(config.url == "index.html" ? "" : config.url));
  window->view->show();
  windows_.push_back(std::move(window));
}

void Shell::document_gone(Window& window) {
  // No page is left that could stop what the old document started.
  stop_all_loops();
  if (HotkeyFacility* hotkeys = app_->global_shortcut_if_any()) {
    if (std::optional<std::string> error = hotkeys->unregister_all())
      std::fprintf(stderr, "zelvane: giving back the key combinations failed: %s\n", error->c_str());
  }
  window.bridge->new_document();
}

void Shell::renderer_ended(Window& window, QWebEnginePage::RenderProcessTerminationStatus status, int code) {
  if (closing_) return;
  const char* how = status == QWebEnginePage::CrashedTerminationStatus    ? "crashed"
                    : status == QWebEnginePage::KilledTerminationStatus   ? "was killed"
                    : status == QWebEnginePage::AbnormalTerminationStatus ? "ended abnormally"
                                                                          : "ended";
  const RendererRecovery::Decision next = window.recovery.renderer_died(RendererRecovery::Clock::now());
  if (next.next == RendererRecovery::Next::already_waiting) return;
  if (next.next == RendererRecovery::Next::give_up) {
    // Said once; later deaths (there should be none) change nothing.
    if (!window.view->shows_restart_notice()) {
      std::fprintf(stderr,
                   "zelvane: the renderer of window %s %s (exit code %d) again; its page is not loaded any more, "
                   "the program must be restarted\n",
                   window.label.c_str(), how, code);
      window.view->show_restart_notice();
    }
    document_gone(window);
    return;
  }
  std::fprintf(stderr, "zelvane: the renderer of window %s %s (exit code %d); loading its page again in %lld ms\n",
               window.label.c_str(), how, code, static_cast<long long>(next.wait.count()));
  document_gone(window);
  const QUrl url = is_local(window.page->url()) ? window.page->url() : local_url("");
  QPointer<QWebEnginePage> page = window.page;
  Window* w = &window;
  QTimer::singleShot(next.wait, page, [this, w, page, url] {
    if (!page || closing_) return;
    w->recovery.reloaded(RendererRecovery::Clock::now());
    page->load(url);
  });
}

bool Shell::open_outside(Window& window, const QUrl& url) {
  Facility* opener = facility("opener");
  if (!opener) return false;
  const Json args = {{"url", url.toString(QUrl::FullyEncoded).toStdString()}};
  std::optional<CommandResult> result = opener->call(*this, PluginCall{"open_url", args, *window.bridge});
  if (result && result->ok()) return true;
  if (result) std::fprintf(stderr, "zelvane: %s\n", result->error().c_str());
  return false;
}

void Shell::close_on_signals() {
  auto pipe = platform::close_signal_pipe();
  if (const auto* error = std::get_if<std::string>(&pipe)) {
    std::fprintf(stderr, "zelvane: signals end the program without closing the window: %s\n", error->c_str());
    return;
  }
  const int fd = std::get<int>(pipe);
  auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, anchor_.get());
  QObject::connect(notifier, &QSocketNotifier::activated, notifier, [this, fd] {
    for (int signal : platform::read_close_signals(fd))
      std::fprintf(stderr, "zelvane: %s: closing the window\n", platform::signal_name(signal).c_str());
    close_windows();
  });
}

void Shell::close_windows() {
  // As a user's close: the last window closed ends the event loop with code 0.
  closing_ = true;
  if (windows_.empty()) {
    QCoreApplication::exit(0);
    return;
  }
  for (auto& w : windows_) w->view->close();
}

void Shell::second_start(const std::vector<std::string>& args, const std::string& cwd,
                         const std::function<void(const std::vector<std::string>&, const std::string&)>& callback) {
  for (const auto& f : facilities_) f->look_at_arguments(*this, args);
  callback(args, cwd);
}

bool Shell::on_main_thread() const { return std::this_thread::get_id() == gate_->main_thread; }

void Shell::post_to_main(std::function<void()> fn) { shell::post_to_main(gate_, std::move(fn)); }

void Shell::handle_call(Bridge& from, std::string name, Json args, bool bytes, Reply reply) {
  if (name.starts_with("plugin:")) {
    reply(call_plugin(from, name, args));
    return;
  }
  if (!commands_) {
    reply(CommandResult::error(errors::command_not_found(name)));
    return;
  }
  Reply not_found = reply;
  commands::Call call;
  call.name = name;
  call.args = std::move(args);
  call.bytes_payload = bytes;
  call.app = app_.get();
  call.window = from.window();
  call.answer = std::move(reply);
  try {
    if (!commands_(std::move(call))) not_found(CommandResult::error(errors::command_not_found(name)));
  } catch (const std::exception& e) {
    // A fault inside a command that runs at once: reported, the program goes on.
    std::fprintf(stderr, "zelvane: command %s failed: %s\n", name.c_str(), e.what());
  }
}

CommandResult Shell::call_plugin(Bridge& from, const std::string& name, const Json& args) {
  if (!context_.permissions || !context_.permissions->allows(name, from.label()))
    return CommandResult::error(errors::not_allowed(name, from.label()));
  // "plugin:<facility>|<command>"
  const std::string_view key = std::string_view(name).substr(7);
  const auto bar = key.find('|');
  if (bar != std::string_view::npos) {
    if (Facility* f = facility(key.substr(0, bar))) {
      PluginCall call{std::string(key.substr(bar + 1)), args, from};
      if (std::optional<CommandResult> result = f->call(*this, call)) return std::move(*result);
    }
  }
  return CommandResult::error(errors::no_facility(name));
}

QUrl Shell::local_url(std::string_view path) {
  QUrl url;
  url.setScheme(QString::fromLatin1(kScheme));
  url.setHost(QString::fromLatin1(kHost));
  std::string p(path);
  if (!p.starts_with('/')) p.insert(p.begin(), '/');
  url.setPath(QString::fromStdString(p));
  return url;
}

bool Shell::is_local(const QUrl& url) {
  return url.scheme() == QLatin1String(kScheme) && url.host() == QLatin1String(kHost);
}

void Shell::shutdown() {
  closing_ = true;
  {
    std::lock_guard lock(gate_->mutex);
    if (gate_->closed) return;
    gate_->closed = true;
    gate_->changed.notify_all();
  }
  // Workers first (their answers are dropped from now on), then the views
  // with their pages, and only then the profile they use.
  if (app_) app_->stop_workers();
  for (auto& w : windows_) delete w->view;
  windows_.clear();
  delete profile_;
  profile_ = nullptr;
  scheme_handler_.reset();
  outbox_sweeper_.reset();
  anchor_.reset();
}

}  // namespace zelvane::shell
