// The permissions the pages hold for the shell's facilities, resolved at build
// time from the capability files.
//
// Keys are "plugin:<facility>|<command>" ("plugin:window|set_fullscreen"). A
// key may hold several grants; a call is allowed when any grant's window
// pattern matches the calling window's label. Grants apply to the program's own
// pages only: the shell never passes a call from another origin to this table.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace zelvane::app {

struct Grant {
  std::string_view capability;                // "default"
  std::string_view permission;                // the permission that allows the command: "core:app:allow-version"
  std::string_view via;                       // the capability's entry that reached it: "core:default"
  std::span<const std::string_view> windows;  // window label patterns: {"main"}
};

struct PermissionEntry {
  std::string_view key;
  std::span<const Grant> grants;
};

// One URL pattern of the opener's scope, as one capability grants it.
struct UrlScope {
  std::string_view capability;
  std::span<const std::string_view> windows;
  std::string_view url;  // "https://*"
};

class PermissionTable {
 public:
  // entries must be sorted by key without duplicates.
  constexpr PermissionTable(std::span<const PermissionEntry> entries, std::span<const UrlScope> opener_urls)
      : entries_(entries), opener_urls_(opener_urls) {}

  // Whether a window with this label may call this facility command.
  bool allows(std::string_view key, std::string_view window_label) const;

  // The grants of a key; empty when the key is not in the table.
  std::span<const Grant> grants(std::string_view key) const;

  std::size_t size() const { return entries_.size(); }
  std::span<const PermissionEntry> entries() const { return entries_; }

  // Whether the opener may hand this address to the system from this window:
  // the address matches a scope pattern of a capability that covers the window.
  bool opener_url_allowed(std::string_view url, std::string_view window_label) const;
  std::span<const UrlScope> opener_url_scope() const { return opener_urls_; }

 private:
  std::span<const PermissionEntry> entries_;
  std::span<const UrlScope> opener_urls_;
};

// Pattern match where "*" stands for any run of characters (also none) and
// every other character for itself.
bool glob_match(std::string_view pattern, std::string_view text);

// The table built into the program.
const PermissionTable& embedded_permissions();

}  // namespace zelvane::app
