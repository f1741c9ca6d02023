// Answers every request of the web view to the program's own origin from the
// embedded page table.
#pragma once

#include <QWebEngineUrlSchemeHandler>

namespace zelvane::pagetable {
class PageTable;
}

namespace zelvane::shell {

// Registers the local scheme with Qt WebEngine; must run before the
// QApplication exists.
void register_local_scheme();

class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  explicit PageSchemeHandler(const pagetable::PageTable& pages) : pages_(pages) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  const pagetable::PageTable& pages_;
};

}  // namespace zelvane::shell
