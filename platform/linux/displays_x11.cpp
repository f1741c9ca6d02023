// Displays from RandR monitors (RandR 1.5), which include the monitors that
// `xrandr --setmonitor` defines; without RandR 1.5 every X screen counts as one.
// The server lists monitors defined by clients before the outputs' own; the
// primary monitor and the outputs' monitors are moved to the front.
//
// The display watcher asks every second, so one XCB connection is kept for the
// process and opened again only when it breaks or $DISPLAY names another
// server. XCB reports a lost server as an error on the connection, where Xlib
// would end the process.
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "zelvane/platform/displays.h"

namespace zelvane::platform {

namespace {

std::string display_name() {
  const char* name = std::getenv("DISPLAY");
  return name && *name ? name : "(DISPLAY is not set)";
}

class Connection {
 public:
  ~Connection() { close(); }

  // The connection to the server $DISPLAY names, opened when there is none,
  // it broke, or $DISPLAY changed.
  xcb_connection_t* get() {
    const char* env = std::getenv("DISPLAY");
    const std::string wanted = env ? env : "";
    if (conn_ && (xcb_connection_has_error(conn_) || wanted != opened_for_)) close();
    if (conn_) return conn_;
    xcb_connection_t* conn = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      return nullptr;
    }
    conn_ = conn;
    opened_for_ = wanted;
    monitors_ = has_monitors(conn_);
    return conn_;
  }

  bool monitors() const { return monitors_; }

  void close() {
    if (conn_) xcb_disconnect(conn_);
    conn_ = nullptr;
  }

 private:
  static bool has_monitors(xcb_connection_t* conn) {
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn, &xcb_randr_id);
    if (!ext || !ext->present) return false;
    auto* version = xcb_randr_query_version_reply(conn, xcb_randr_query_version(conn, 1, 5), nullptr);
    if (!version) return false;
    const bool ok = version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 5);
    std::free(version);
    return ok;
  }

  xcb_connection_t* conn_ = nullptr;
  std::string opened_for_;
  bool monitors_ = false;
};

std::mutex& connection_mutex() {
  static std::mutex m;
  return m;
}

Connection& connection() {
  static Connection c;
  return c;
}

std::string atom_name(xcb_connection_t* conn, xcb_atom_t atom) {
  if (atom == XCB_ATOM_NONE) return {};
  auto* reply = xcb_get_atom_name_reply(conn, xcb_get_atom_name(conn, atom), nullptr);
  if (!reply) return {};
  std::string name(xcb_get_atom_name_name(reply), static_cast<std::size_t>(xcb_get_atom_name_name_length(reply)));
  std::free(reply);
  return name;
}

// One listing over conn; nothing when the connection broke on the way.
std::optional<std::variant<std::vector<zelvane::Display>, std::string>> list_over(xcb_connection_t* conn,
                                                                                  bool monitors) {
  std::vector<zelvane::Display> displays;
  int s = 0;
  if (!monitors) {
    for (auto it = xcb_setup_roots_iterator(xcb_get_setup(conn)); it.rem; xcb_screen_next(&it), ++s)
      displays.push_back({"screen " + std::to_string(s), 0, 0, it.data->width_in_pixels, it.data->height_in_pixels});
    return displays;
  }
  // Rank: the primary monitor, then the monitors of outputs, then those that
  // clients defined; the server's order within each rank.
  std::vector<std::pair<int, zelvane::Display>> ranked;
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(conn)); it.rem; xcb_screen_next(&it), ++s) {
    auto* reply = xcb_randr_get_monitors_reply(conn, xcb_randr_get_monitors(conn, it.data->root, 1), nullptr);
    if (!reply) {
      if (xcb_connection_has_error(conn)) return std::nullopt;
      return "cannot list the monitors of X display " + display_name();
    }
    for (auto m = xcb_randr_get_monitors_monitors_iterator(reply); m.rem; xcb_randr_monitor_info_next(&m)) {
      const xcb_randr_monitor_info_t& info = *m.data;
      const int rank = info.primary && s == 0 ? 0 : info.automatic ? 1 : 2;
      ranked.push_back({rank, {atom_name(conn, info.name), info.x, info.y, info.width, info.height}});
    }
    std::free(reply);
  }
  if (xcb_connection_has_error(conn)) return std::nullopt;
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [rank, display] : ranked) displays.push_back(std::move(display));
  return displays;
}

}  // namespace

std::variant<std::vector<zelvane::Display>, std::string> list_displays() {
  std::lock_guard lock(connection_mutex());
  // A connection that broke since the last call (the server restarted) is
  // opened again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    xcb_connection_t* conn = connection().get();
    if (!conn) return "cannot open X display " + display_name();
    if (auto listed = list_over(conn, connection().monitors())) return std::move(*listed);
    connection().close();
  }
  return "the connection to X display " + display_name() + " was lost";
}

}  // namespace zelvane::platform
