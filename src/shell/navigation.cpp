#include "shell/navigation.h"

#include "shell/shell.h"

namespace zelvane::shell {

bool navigation_allowed(const QUrl& url, bool main_frame) {
  if (main_frame) return Shell::is_local(url);
  const QString scheme = url.scheme();
  return scheme == QLatin1String("https") || scheme == QLatin1String("http") || scheme == QLatin1String("data");
}

}  // namespace zelvane::shell
