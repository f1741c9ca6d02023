// A plugin of the toolkit's input-context kind ("zelvaneprobe") that does
// nothing but say it was loaded: a start-up test puts it beside a copy of the
// program, where the toolkit must not look for plugins in a release build, and
// under other names where other libraries would load it (a preload library, a
// graphics driver).
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <QObject>
#include <cstdlib>
#include <string>

namespace {

void touch(const char* path) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

// Runs when the library is loaded, before the loading library looks at what
// it holds: makes the file that ZELVANE_PROBE_MARKER names and, whatever the
// environment holds, "zelvane-probe-loaded" in the library's own folder.
__attribute__((constructor)) void say_loaded() {
  if (const char* marker = std::getenv("ZELVANE_PROBE_MARKER")) touch(marker);
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&say_loaded), &info) != 0 && info.dli_fname != nullptr) {
    std::string path = info.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + "zelvane-probe-loaded";
    touch(path.c_str());
  }
}

}  // namespace

class ZelvaneProbePlugin : public QObject {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPlatformInputContextFactoryInterface.5.1" FILE "probe_plugin.json")
};

#include "probe_plugin.moc"
