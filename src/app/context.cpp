/*
 * Copies the generated build-time configuration into an AppContext that owns its strings, and
 * links it to data that lives elsewhere: the icon, the permission table and the caller's page
 * table.
 */
#include "app/context.h"

#include <array>
#include <cmath>

#include "app/generated.h"
#include "app/permissions.h"

namespace zelvane::app {
namespace {

constexpr int kIconSide = 32;

// The default window icon: a green shell with a darker rim on a transparent
// ground, drawn once at compile time.
constexpr std::array<std::uint8_t, kIconSide * kIconSide * 4> make_icon() {
  std::array<std::uint8_t, kIconSide * kIconSide * 4> px{};
  for (int y = 0; y < kIconSide; ++y) {
    for (int x = 0; x < kIconSide; ++x) {
      // Doubling keeps the centre between pixels 15 and 16 in whole numbers: x = 0 gives -31 and x
      // = 31 gives 31, so the shape is symmetric.
      int dx = 2 * x + 1 - kIconSide, dy = 2 * y + 1 - kIconSide;
      int d2 = dx * dx + dy * dy;  // squared distance from the centre, in half pixels
      std::uint8_t* p = &px[(y * kIconSide + x) * 4];
      // Skipped pixels keep the zeros of px{}, alpha included, and so stay transparent.
      if (d2 > 30 * 30) continue;
      bool rim = d2 > 25 * 25;
      // Checkerboard of 6-pixel squares: x = 12, y = 6 gives 2 + 1, odd, hence the lighter green.
      bool plate = ((x / 6 + y / 6) % 2) == 0;
      p[0] = rim ? 0x1F : plate ? 0x3A : 0x4E;
      p[1] = rim ? 0x5C : plate ? 0x9B : 0xB5;
      p[2] = rim ? 0x2E : plate ? 0x4A : 0x5C;
      p[3] = 0xFF;
    }
  }
  return px;
}

constexpr auto kIcon = make_icon();

std::vector<std::string> strings(std::span<const std::string_view> in) { return {in.begin(), in.end()}; }

}  // namespace

const PermissionTable& embedded_permissions() { return generated::kPermissions; }

AppContext build_context(const pagetable::PageTable& pages) {
  const auto& c = generated::kConfig;
  AppContext ctx;
  ctx.product_name = c.product_name;
  ctx.version = c.version;
  ctx.identifier = c.identifier;
  for (const auto& w : c.windows)
    ctx.windows.push_back({std::string(w.label), std::string(w.url), std::string(w.title), w.width, w.height});
  ctx.deep_link_schemes = strings(c.deep_link_schemes);
  ctx.capabilities = strings(c.capabilities);
  ctx.dev_url = c.dev_url;
  ctx.frontend_dist = c.frontend_dist;
  ctx.with_global_script = c.with_global_script;
  ctx.tray_icon = c.tray_icon;
  // Left as nullopt without a policy, which keeps "none" distinct from an empty text.
  if (c.has_csp) ctx.csp = std::string(c.csp);
  ctx.bundle = {strings(c.bundle_icons), strings(c.bundle_external_bins), strings(c.bundle_resources)};
  ctx.package = {std::string(c.package_name), std::string(c.package_version), std::string(c.package_authors),
                 std::string(c.package_binary_name), std::string(c.package_description)};
  // The span only views kIcon, which must therefore keep static storage.
  ctx.default_window_icon = kIcon;
  ctx.default_window_icon_width = kIconSide;
  ctx.default_window_icon_height = kIconSide;
  ctx.permissions = &generated::kPermissions;
  // Only the address is kept, so the page table must outlive the context and its copies.
  ctx.pages = &pages;
  return ctx;
}

}  // namespace zelvane::app
