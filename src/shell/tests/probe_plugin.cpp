// A plugin of the toolkit's input-context kind ("zelvaneprobe") that does
// nothing but say it was loaded: a start-up test puts it beside a copy of the
// program, where the toolkit must not look for plugins in a release build.
#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <cstdlib>

namespace {

// Runs when the library is loaded, before the toolkit looks at what it holds.
__attribute__((constructor)) void say_loaded() {
  if (const char* marker = std::getenv("ZELVANE_PROBE_MARKER")) {
    const int fd = ::open(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
  }
}

}  // namespace

class ZelvaneProbePlugin : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPlatformInputContextFactoryInterface.5.1" FILE "probe_plugin.json")
};

#include "probe_plugin.moc"
