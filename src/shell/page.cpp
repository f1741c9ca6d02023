#include "shell/page.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QWebEngineContextMenuRequest>
#include <QWebEngineNewWindowRequest>

#include "shell/shell.h"

namespace zelvane::shell {

ShellPage::ShellPage(QWebEngineProfile* profile, QObject* parent, Hooks hooks)
    : QWebEnginePage(profile, parent), hooks_(std::move(hooks)) {
  connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
    // Never a second window: the request is left unanswered, so nothing opens here.
    if (hooks_.new_window) hooks_.new_window(request.requestedUrl(), request.isUserInitiated());
  });
}

bool ShellPage::acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) {
  if (!isMainFrame) return true;
  if (!Shell::is_local(url)) {
    if (hooks_.left_origin) hooks_.left_origin(url, type == NavigationTypeLinkClicked);
    return false;
  }
  // Only navigations to a new document come here (same-document ones do not).
  if (has_document_ && hooks_.document_gone) hooks_.document_gone();
  has_document_ = true;
  return true;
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
