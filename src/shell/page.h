// The window's page and view: the page keeps the window on the program's own
// origin and tells the shell when a document of it goes away; the view offers
// only editing actions in its context menu.
#pragma once

#include <QWebEnginePage>
#include <QWebEngineView>
#include <functional>

namespace zelvane::shell {

class ShellPage final : public QWebEnginePage {
  Q_OBJECT

 public:
  struct Hooks {
    // A document of the window is about to be replaced (a reload, another page
    // of the origin) or is gone with its renderer.
    std::function<void()> document_gone;
    // A main-frame navigation away from the origin was refused; link_clicked
    // when the user clicked a link to it.
    std::function<void(const QUrl& url, bool link_clicked)> left_origin;
    // A frame inside the page was refused an address.
    std::function<void(const QUrl& url)> frame_refused;
    // A new window was asked for (window.open, a middle click); user_initiated
    // when it came from the user.
    std::function<void(const QUrl& url, bool user_initiated)> new_window;
    // The toolkit is about to show one of its own dialogs over the page (the
    // file chooser, a script's alert, confirm or prompt, the leave-page
    // confirmation).
    std::function<void()> before_dialog;
  };

  ShellPage(QWebEngineProfile* profile, QObject* parent, Hooks hooks);

  // A frame of the page was kept from showing `url`, which no navigation
  // request announces (about:srcdoc needs none): the client layer reports it.
  // The address goes through the one check, and a refused one gets its line.
  void frame_kept_from(const QUrl& url);

 protected:
  bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
  QStringList chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
                          const QStringList& acceptedMimeTypes) override;
  void javaScriptAlert(const QUrl& securityOrigin, const QString& msg) override;
  bool javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) override;
  bool javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                        QString* result) override;

 private:
  // A main-frame document that no navigation request announced (about:blank
  // and about:srcdoc need none): refused after the fact, and the window goes
  // back to its last page of the origin.
  void url_changed(const QUrl& url);

  Hooks hooks_;
  bool has_document_ = false;
  QUrl last_local_;
};

class ShellView final : public QWebEngineView {
  Q_OBJECT

 public:
  using QWebEngineView::QWebEngineView;

  // Asked on every close: true when the window closes at once (the program is
  // ending on a signal). Otherwise the page is asked first.
  std::function<bool()> close_at_once;

  // Covers the page with the shell's own notice that the program must be
  // restarted: drawn by the toolkit, so it shows when no page can be loaded.
  void show_restart_notice();
  bool shows_restart_notice() const { return notice_ != nullptr; }

 protected:
  // The engine's menu (Back, Reload, Save page, View source, Inspect) is not
  // offered; in a text field, its editing actions are.
  void contextMenuEvent(QContextMenuEvent* event) override;
  // A user's close first asks the page, which may let the engine's
  // before-unload confirmation ask the user; a page that does not even answer
  // within a few seconds (a hung renderer) does not hold the window: the next
  // close goes through.
  void closeEvent(QCloseEvent* event) override;

  void resizeEvent(QResizeEvent* event) override;

 private:
  bool page_agreed_ = false;
  bool listening_ = false;
  qint64 asked_at_ms_ = -1;
  QWidget* notice_ = nullptr;
};

}  // namespace zelvane::shell
