/*
 * Picks a language from a page's path and keeps that language's Qt translators installed in the
 * application, removing the previous ones on a change and the remaining ones on destruction.
 */
#include "shell/toolkit_language.h"

#include <QCoreApplication>
#include <QLibraryInfo>

namespace zelvane::shell {

namespace {

// The toolkit's catalogues that hold texts the window can show: its widgets
// (file chooser, message boxes, editing menu) and the web engine's dialogs.
constexpr const char* kCatalogues[] = {"qtbase", "qtwebengine"};

}  // namespace

QString page_language(const QUrl& url) {
  const QString path = url.path();
  // The second test ends in a slash so that "/entrada" stays Spanish although it begins with
  // "/en".
  return path == QLatin1String("/en") || path.startsWith(QLatin1String("/en/")) ? QStringLiteral("en")
                                                                                : QStringLiteral("es");
}

ToolkitTranslations::~ToolkitTranslations() { remove_all(); }

void ToolkitTranslations::remove_all() {
  for (const auto& translator : installed_) QCoreApplication::removeTranslator(translator.get());
  installed_.clear();
}

void ToolkitTranslations::use(const QString& language) {
  if (language == language_) return;
  language_ = language;
  remove_all();
  if (language == QLatin1String("en")) return;
  const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
  for (const char* catalogue : kCatalogues) {
    auto translator = std::make_unique<QTranslator>();
    // A catalogue that fails to load is skipped and its translator freed; language_ is already
    // set, so calling again with the same language does not retry it.
    if (!translator->load(QString::fromLatin1(catalogue) + QLatin1Char('_') + language, folder)) continue;
    QCoreApplication::installTranslator(translator.get());
    installed_.push_back(std::move(translator));
  }
}

}  // namespace zelvane::shell
