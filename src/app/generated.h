// The configuration as the build generates it from the files in config/
// (tools/gen_context.cpp writes the definitions). Internal to zelvane_app_core.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "app/permissions.h"

namespace zelvane::app::generated {

struct Window {
  std::string_view label, url, title;
  double width, height;
};

struct Config {
  std::string_view product_name, version, identifier;
  std::span<const Window> windows;
  std::span<const std::string_view> deep_link_schemes;
  std::span<const std::string_view> capabilities;
  std::string_view dev_url, frontend_dist;
  bool with_global_script, tray_icon, has_csp;
  std::string_view csp;
  std::span<const std::string_view> bundle_icons, bundle_external_bins, bundle_resources;
  std::string_view package_name, package_version, package_authors, package_binary_name, package_description;
};

extern const Config kConfig;
extern const PermissionTable kPermissions;

}  // namespace zelvane::app::generated
