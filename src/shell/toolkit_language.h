// The toolkit's own texts (the file chooser, the engine's dialogs, the editing
// menu) in the pages' language. The pages carry their language in their
// address: "/en" and paths under it are English, every other path Spanish.
#pragma once

#include <QString>
#include <QTranslator>
#include <QUrl>
#include <memory>
#include <vector>

namespace zelvane::shell {

// "en" or "es": the language of the page at `url`, by its path.
QString page_language(const QUrl& url);

// Installs into the application the toolkit's installed translations for one
// language at a time (the toolkit's texts are English without them). A
// language whose translations are not installed leaves the English texts.
class ToolkitTranslations {
 public:
  ToolkitTranslations() = default;
  ToolkitTranslations(const ToolkitTranslations&) = delete;
  ToolkitTranslations& operator=(const ToolkitTranslations&) = delete;
  ~ToolkitTranslations();

  void use(const QString& language);

 private:
  void remove_all();

  QString language_;
  std::vector<std::unique_ptr<QTranslator>> installed_;
};

}  // namespace zelvane::shell
