// The application context: configuration, capabilities and package facts,
// fixed at build time and read by the shell.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::pagetable {
class PageTable;
}

namespace zelvane::app {

struct WindowConfig {
  std::string label;  // "main"
  std::string url;    // "index.html"
  std::string title;  // "Zelvane"
  double width = 0;
  double height = 0;
};

struct PackageInfo {
  std::string name;         // "Zelvane"
  std::string version;      // "0.1.0"
  std::string authors;      // "you"
  std::string binary_name;  // "supervisor"
  std::string description;
};

struct BundleConfig {
  std::vector<std::string> icons;          // relative to the configuration folder
  std::vector<std::string> external_bins;  // {"binaries/pelcroft"}
  std::vector<std::string> resources;      // none
};

class PermissionTable;  // resolved from the capability files (app/permissions.h)

struct AppContext {
  std::string product_name;  // "Zelvane"
  std::string version;       // "0.1.0"
  std::string identifier;    // "com.zelvane": also the key of the one-instance rule
  std::vector<WindowConfig> windows;
  std::vector<std::string> deep_link_schemes;  // {"supervisor-app"}
  std::vector<std::string> capabilities;       // identifiers, in the order the build read them
  std::string dev_url;                         // the development page server
  std::string frontend_dist;                   // the pages' build output, relative to the configuration folder
  bool with_global_script = false;             // the pages bring their own client layer
  bool tray_icon = false;
  std::optional<std::string> csp;  // none
  BundleConfig bundle;
  PackageInfo package;
  std::span<const std::uint8_t> default_window_icon;  // 32 x 32 RGBA, 4,096 bytes, in the program
  int default_window_icon_width = 0;
  int default_window_icon_height = 0;
  const PermissionTable* permissions = nullptr;
  const pagetable::PageTable* pages = nullptr;
};

// Builds the context around the page table (runs on the 8 MiB start-up thread).
AppContext build_context(const pagetable::PageTable& pages);

}  // namespace zelvane::app
