#include "shell/page.h"

#include <QCloseEvent>
#include <QContextMenuEvent>
#include <QDateTime>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineScript>

#include "shell/navigation.h"
#include "shell/shell.h"

namespace zelvane::shell {

ShellPage::ShellPage(QWebEngineProfile* profile, QObject* parent, Hooks hooks)
    : QWebEnginePage(profile, parent), hooks_(std::move(hooks)) {
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    // Never a second window: the request is left unanswered, so nothing opens here.
    if (hooks_.new_window) hooks_.new_window(request.requestedUrl(), request.isUserInitiated());
  });
  connect(this, &QWebEnginePage::urlChanged, this, &ShellPage::url_changed);
}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  if (!navigation_allowed(url, isMainFrame)) {
    if (!isMainFrame) {
      if (hooks_.frame_refused) hooks_.frame_refused(url);
    } else if (hooks_.left_origin) {
      hooks_.left_origin(url, type == NavigationTypeLinkClicked);
    }
    return false;
  }
  if (!isMainFrame) return true;
  // Only navigations to a new document come here (same-document ones do not).
  if (has_document_ && hooks_.document_gone) hooks_.document_gone();
  has_document_ = true;
  return true;
}

QStringList ShellPage::chooseFiles(FileSelectionMode mode, const QStringList& oldFiles,
                                   const QStringList& acceptedMimeTypes) {
  if (hooks_.before_dialog) hooks_.before_dialog();
  return QWebEnginePage::chooseFiles(mode, oldFiles, acceptedMimeTypes);
}

void ShellPage::javaScriptAlert(const QUrl& securityOrigin, const QString& msg) {
  if (hooks_.before_dialog) hooks_.before_dialog();
  QWebEnginePage::javaScriptAlert(securityOrigin, msg);
}

bool ShellPage::javaScriptConfirm(const QUrl& securityOrigin, const QString& msg) {
  if (hooks_.before_dialog) hooks_.before_dialog();
  return QWebEnginePage::javaScriptConfirm(securityOrigin, msg);
}

bool ShellPage::javaScriptPrompt(const QUrl& securityOrigin, const QString& msg, const QString& defaultValue,
                                 QString* result) {
  if (hooks_.before_dialog) hooks_.before_dialog();
  return QWebEnginePage::javaScriptPrompt(securityOrigin, msg, defaultValue, result);
}

void ShellPage::frame_kept_from(const QUrl& url) {
  if (!navigation_allowed(url, false) && hooks_.frame_refused) hooks_.frame_refused(url);
}

namespace {
// After this long without the page's answer, a close goes through without it.
constexpr qint64 kPageAnswerMs = 5000;
}  // namespace

void ShellView::closeEvent(QCloseEvent* event) {
  QWebEnginePage* p = page();
  const qint64 now = QDateTime::currentMSecsSinceEpoch();
  const bool unanswered = asked_at_ms_ >= 0 && now - asked_at_ms_ > kPageAnswerMs;
  // Behind the restart notice no page runs that could answer.
  if (page_agreed_ || !p || notice_ || unanswered || (close_at_once && close_at_once())) {
    QWebEngineView::closeEvent(event);
    return;
  }
  event->ignore();
  if (!listening_) {
    listening_ = true;
    // The page's before-unload handlers let the window go (or the user confirmed).
    connect(p, &QWebEnginePage::windowCloseRequested, this, [this] {
      page_agreed_ = true;
      close();
    });
  }
  asked_at_ms_ = now;
  // The page learns that the window is closing, then its before-unload handlers run.
  QPointer<ShellView> view = this;
  p->runJavaScript(QStringLiteral("window.dispatchEvent(new Event('zelvane-close-requested'))"),
                   QWebEngineScript::MainWorld, [view](const QVariant&) {
                     // The page answered: it runs, so it is asked again at every close.
                     if (!view || !view->page()) return;
                     view->asked_at_ms_ = -1;
                     view->page()->triggerAction(QWebEnginePage::RequestClose);
                   });
}

void ShellPage::url_changed(const QUrl& url) {
  if (url.isEmpty()) return;
  if (navigation_allowed(url, true)) {
    last_local_ = url;
    return;
  }
  if (hooks_.left_origin) hooks_.left_origin(url, false);
  // The document of the origin is gone already.
  if (has_document_ && hooks_.document_gone) hooks_.document_gone();
  has_document_ = false;
  load(last_local_.isEmpty() ? Shell::local_url("") : last_local_);
}

namespace {

// In the pages' look: their primary colour on a white card, the muted grey
// for the second line.
constexpr const char* kRestartNotice =
    "<div style=\"font-size:24px; font-weight:600; color:rgb(86,38,95);\">"
    "Zelvane necesita reiniciarse</div>"
    "<p style=\"font-size:16px; color:rgb(113,113,123);\">"
    "La ventana dejó de funcionar y no pudo recuperarse.<br>"
    "Cierre el programa y vuelva a abrirlo para continuar.</p>";

}  // namespace

void ShellView::show_restart_notice() {
  if (notice_) return;
  auto* label = new QLabel(this);
  label->setObjectName(QStringLiteral("zelvane-restart-notice"));
  label->setTextFormat(Qt::RichText);
  label->setText(QString::fromUtf8(kRestartNotice));
  label->setAlignment(Qt::AlignCenter);
  label->setWordWrap(true);
  label->setAutoFillBackground(true);
  label->setStyleSheet(QStringLiteral("QLabel { background: rgb(255,255,255); padding: 32px; }"));
  label->setGeometry(rect());
  label->show();
  label->raise();
  notice_ = label;
}

void ShellView::resizeEvent(QResizeEvent* event) {
  QWebEngineView::resizeEvent(event);
  if (notice_) notice_->setGeometry(rect());
}

void ShellView::contextMenuEvent(QContextMenuEvent* event) {
  const QWebEngineContextMenuRequest* request = lastContextMenuRequest();
  if (!request || !request->isContentEditable()) {
    event->accept();
    return;
  }
  // The engine's own menu for the field, with what is not editing taken out.
  QMenu* menu = createStandardContextMenu();
  QWebEnginePage* p = page();
  const QList<QAction*> editing = {p->action(QWebEnginePage::Undo),     p->action(QWebEnginePage::Redo),
                                   p->action(QWebEnginePage::Cut),      p->action(QWebEnginePage::Copy),
                                   p->action(QWebEnginePage::Paste),    p->action(QWebEnginePage::PasteAndMatchStyle),
                                   p->action(QWebEnginePage::SelectAll)};
  for (QAction* action : menu->actions())
    if (!action->isSeparator() && !editing.contains(action)) menu->removeAction(action);
  // No separator at either end or twice in a row.
  QAction* previous = nullptr;
  for (QAction* action : menu->actions()) {
    if (action->isSeparator() && (!previous || previous->isSeparator()))
      menu->removeAction(action);
    else
      previous = action;
  }
  if (previous && previous->isSeparator()) menu->removeAction(previous);
  menu->setAttribute(Qt::WA_DeleteOnClose, true);
  menu->popup(event->globalPos());
}

}  // namespace zelvane::shell
