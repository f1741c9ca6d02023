// The application context: configuration, capabilities and package facts,
// fixed at build time and read by the shell.
#pragma once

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

class PermissionTable;  // resolved from the capability files

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::vector<std::string> deep_link_schemes;
  const PermissionTable* permissions = nullptr;
  const pagetable::PageTable* pages = nullptr;
};

// Builds the context around the page table (runs on the 8 MiB start-up thread).
AppContext build_context(const pagetable::PageTable& pages);

}  // namespace zelvane::app
