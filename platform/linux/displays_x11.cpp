// Displays from RandR monitors (RandR 1.5), which include the monitors that
// `xrandr --setmonitor` defines; without RandR 1.5 every X screen counts as one.
// The server lists monitors defined by clients before the outputs' own; the
// primary monitor and the outputs' monitors are moved to the front.
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "zelvane/platform/displays.h"

// After the project's headers: Xlib defines macros such as None and Status.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace zelvane::platform {

namespace {

struct CloseDisplay {
  void operator()(::Display* d) const { XCloseDisplay(d); }
};

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name && *name ? name : "(DISPLAY is not set)";
}

bool has_monitors(::Display* dpy) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Asking for a request the server does not know would end the process
  // through Xlib's default error handler, so check the version first.
  if (!XRRQueryExtension(dpy, &event_base, &error_base)) return false;
  if (!XRRQueryVersion(dpy, &major, &minor)) return false;
  return major > 1 || (major == 1 && minor >= 5);
}

}  // namespace

std::variant<std::vector<zelvane::Display>, std::string> list_displays() {
  std::unique_ptr<::Display, CloseDisplay> dpy(XOpenDisplay(nullptr));
  if (!dpy) return "cannot open X display " + display_name();

  std::vector<zelvane::Display> displays;
  const int screens = ScreenCount(dpy.get());
  if (!has_monitors(dpy.get())) {
    for (int s = 0; s < screens; ++s)
      displays.push_back(
          {"screen " + std::to_string(s), 0, 0, DisplayWidth(dpy.get(), s), DisplayHeight(dpy.get(), s)});
    return displays;
  }
  // Rank: the primary monitor, then the monitors of outputs, then those that
  // clients defined; the server's order within each rank.
  std::vector<std::pair<int, zelvane::Display>> ranked;
  for (int s = 0; s < screens; ++s) {
    int count = -1;
    XRRMonitorInfo* monitors = XRRGetMonitors(dpy.get(), RootWindow(dpy.get(), s), True, &count);
    if (!monitors && count == 0) continue;  // no active monitor on this screen
    if (!monitors) return "cannot list the monitors of X display " + display_name();
    for (int i = 0; i < count; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      std::string name;
      if (char* atom = m.name != 0 ? XGetAtomName(dpy.get(), m.name) : nullptr) {
        name = atom;
        XFree(atom);
      }
      const int rank = m.primary && s == 0 ? 0 : m.automatic ? 1 : 2;
      ranked.push_back({rank, {std::move(name), m.x, m.y, m.width, m.height}});
    }
    XRRFreeMonitors(monitors);
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [rank, display] : ranked) displays.push_back(std::move(display));
  return displays;
}

}  // namespace zelvane::platform
