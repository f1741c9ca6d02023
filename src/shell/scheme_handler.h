// Answers every request of the web view to the program's own origin from the
// embedded page table.
#pragma once

#include <QWebEngineUrlSchemeHandler>
#include <string>

namespace zelvane::pagetable {
class PageTable;
}

namespace zelvane::shell {

// Registers the local scheme with Qt WebEngine; must run before the
// QApplication exists.
void register_local_scheme();

class PayloadOutbox;

// Also answers the reads of large event payloads (see outbox.h), for the
// program's own pages only.
class PageSchemeHandler final : public QWebEngineUrlSchemeHandler {
 public:
  PageSchemeHandler(const pagetable::PageTable& pages, PayloadOutbox& outbox) : pages_(pages), outbox_(outbox) {}
  void requestStarted(QWebEngineUrlRequestJob* job) override;

 private:
  void serve_payload(QWebEngineUrlRequestJob* job, const std::string& path);

  const pagetable::PageTable& pages_;
  PayloadOutbox& outbox_;
};

}  // namespace zelvane::shell
