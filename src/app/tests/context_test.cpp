/*
 * Checks the configuration and permission table built into the program against values written out
 * here, so a change to either must be repeated in these tests. The context is built once and
 * compared field by field. The table is then examined by its key counts, by the grants behind each
 * key, and through allows and opener_url_allowed as a caller would ask them. The last test covers
 * the pattern matcher on its own.
 */
#include "app/context.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "app/permissions.h"

namespace {

using namespace zelvane::app;

// build_context only keeps the page table's address; any object stands in.
const zelvane::pagetable::PageTable& some_pages() {
  // Static, so each call returns the same address, which the pages check compares. The reference
  // serves for its address only; there is no PageTable behind it to read.
  static const char placeholder = 0;
  return reinterpret_cast<const zelvane::pagetable::PageTable&>(placeholder);
}

TEST(Context, HoldsTheConfiguration) {
  AppContext ctx = build_context(some_pages());
  EXPECT_EQ(ctx.product_name, "Zelvane");
  EXPECT_EQ(ctx.version, "0.1.0");
  EXPECT_EQ(ctx.identifier, "com.zelvane");
  // An assertion rather than an expectation, because the next lines index the first window.
  ASSERT_EQ(ctx.windows.size(), 1u);
  EXPECT_EQ(ctx.windows[0].label, "main");
  EXPECT_EQ(ctx.windows[0].url, "index.html");
  EXPECT_EQ(ctx.windows[0].title, "Zelvane");
  EXPECT_EQ(ctx.windows[0].width, 800.0);
  EXPECT_EQ(ctx.windows[0].height, 600.0);
  EXPECT_EQ(ctx.deep_link_schemes, std::vector<std::string>{"supervisor-app"});
  EXPECT_EQ(ctx.capabilities, (std::vector<std::string>{"default", "desktop-capability"}));
  EXPECT_FALSE(ctx.csp);
  EXPECT_FALSE(ctx.with_global_script);
  EXPECT_FALSE(ctx.tray_icon);
  EXPECT_EQ(ctx.dev_url, "http://localhost:1420");
  EXPECT_EQ(ctx.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                        "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(ctx.bundle.external_bins, std::vector<std::string>{"binaries/pelcroft"});
  EXPECT_TRUE(ctx.bundle.resources.empty());
  EXPECT_EQ(ctx.package.name, "Zelvane");
  EXPECT_EQ(ctx.package.version, "0.1.0");
  EXPECT_EQ(ctx.package.authors, "you");
  EXPECT_EQ(ctx.package.binary_name, "supervisor");
  EXPECT_EQ(ctx.default_window_icon.size(), 4096u);
  // Ties the buffer's size to its dimensions: 4096 bytes at 4 per pixel leave 1024 pixels, such as
  // 32 by 32. Only the product is checked, not the shape.
  EXPECT_EQ(ctx.default_window_icon_width * ctx.default_window_icon_height * 4, 4096);
  // Compares addresses: the context must point at the built-in table itself, not at an equal copy.
  EXPECT_EQ(ctx.permissions, &embedded_permissions());
  EXPECT_EQ(ctx.pages, &some_pages());
}

TEST(Permissions, HoldsTheKeysOfEachFacility) {
  const auto& table = embedded_permissions();
  // Equals the sum of the counts per facility below, so adding or dropping a key means changing
  // both.
  EXPECT_EQ(table.size(), 106u);
  std::map<std::string, int> per_facility;
  for (const auto& e : table.entries()) {
    ASSERT_TRUE(e.key.starts_with("plugin:")) << e.key;
    auto bar = e.key.find('|');
    ASSERT_NE(bar, std::string_view::npos) << e.key;
    // Skips the 7 characters of "plugin:" and stops before the bar: in "plugin:os|platform" the
    // bar is at 9, which leaves the 2 characters "os".
    ++per_facility[std::string(e.key.substr(7, bar - 7))];
  }
  std::map<std::string, int> expected = {{"app", 7},
                                         {"clipboard-manager", 6},
                                         {"deep-link", 4},
                                         {"event", 4},
                                         {"global-shortcut", 3},
                                         {"image", 5},
                                         {"menu", 22},
                                         {"opener", 2},
                                         {"os", 1},
                                         {"path", 8},
                                         {"resources", 1},
                                         {"tray", 11},
                                         {"webview", 4},
                                         {"window", 28}};
  EXPECT_EQ(per_facility, expected);
}

TEST(Permissions, GrantsOfTheTellingRows) {
  const auto& table = embedded_permissions();
  // A multiset, because one capability can reach the same command by several entries and each
  // grant has to be counted.
  auto caps = [&](std::string_view key) {
    std::multiset<std::string> out;
    for (const auto& g : table.grants(key)) out.insert(std::string(g.capability));
    return out;
  };
  using Set = std::multiset<std::string>;
  EXPECT_EQ(caps("plugin:os|platform"), Set{"default"});
  EXPECT_EQ(caps("plugin:window|set_fullscreen"), Set{"desktop-capability"});
  EXPECT_EQ(caps("plugin:window|request_user_attention"), Set{"desktop-capability"});
  EXPECT_EQ(caps("plugin:deep-link|get_current"),
            (Set{"default", "default", "desktop-capability", "desktop-capability"}));

  // The four grants name the same permission and differ in the entry that led to it: two came
  // through the default set and two through the direct entry. Capabilities and entries are
  // compared separately, so their pairing is not pinned.
  std::multiset<std::string> vias;
  for (const auto& g : table.grants("plugin:deep-link|get_current")) {
    vias.insert(std::string(g.via));
    EXPECT_EQ(g.permission, "deep-link:allow-get-current");
  }
  EXPECT_EQ(vias, (Set{"deep-link:default", "deep-link:default", "deep-link:allow-get-current",
                       "deep-link:allow-get-current"}));

  // The exceptions to the general pattern. Every other key must have exactly one grant from each
  // of the two capabilities.
  const std::set<std::string> telling = {"plugin:os|platform", "plugin:window|set_fullscreen",
                                         "plugin:window|request_user_attention", "plugin:deep-link|get_current"};
  for (const auto& e : table.entries()) {
    // The spans are copied into vectors because std::span has no equality operator. This check
    // comes before the skip below, so it covers the exceptional keys too.
    for (const auto& g : e.grants)
      EXPECT_EQ(std::vector<std::string_view>(g.windows.begin(), g.windows.end()),
                std::vector<std::string_view>{"main"});
    if (telling.count(std::string(e.key))) continue;
    EXPECT_EQ(caps(e.key), (Set{"default", "desktop-capability"})) << e.key;
  }

  auto version = table.grants("plugin:app|version");
  // Stops the test if the count differs, since the first grant is indexed next.
  ASSERT_EQ(version.size(), 2u);
  EXPECT_EQ(version[0].permission, "core:app:allow-version");
  EXPECT_EQ(version[0].via, "core:default");
}

// The pattern "main" holds no star, so it must fit the whole label: "main2" and the empty label
// are refused for every key.
TEST(Permissions, OnlyTheMainWindowAndOnlyTableKeys) {
  const auto& table = embedded_permissions();
  for (const auto& e : table.entries()) {
    EXPECT_TRUE(table.allows(e.key, "main")) << e.key;
    EXPECT_FALSE(table.allows(e.key, "second")) << e.key;
    EXPECT_FALSE(table.allows(e.key, "")) << e.key;
    EXPECT_FALSE(table.allows(e.key, "main2")) << e.key;
  }
  // Near misses, since keys are compared exactly: a capital letter, a trailing space or a missing
  // "plugin:" is enough to find nothing. Each key must fail both ways, with no permission and with
  // no grants.
  for (const char* key :
       {"plugin:window|close", "plugin:window|set_size", "plugin:os|hostname", "plugin:opener|open_path",
        "plugin:fs|read_file", "plugin:os|Platform", "plugin:os|platform ", "os|platform", "analyze_frame", ""}) {
    EXPECT_FALSE(table.allows(key, "main")) << key;
    EXPECT_TRUE(table.grants(key).empty()) << key;
  }
}

TEST(Permissions, OpenerUrlScope) {
  const auto& table = embedded_permissions();
  std::multiset<std::string> patterns;
  for (const auto& s : table.opener_url_scope()) patterns.insert(std::string(s.url));
  // Each pattern stands in the scope twice, and the multiset makes a lost or an additional grant
  // show.
  EXPECT_EQ(patterns, (std::multiset<std::string>{"mailto:*", "mailto:*", "tel:*", "tel:*", "http://*", "http://*",
                                                  "https://*", "https://*"}));
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/help?x=1", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:+34123456789", true},
      {"http://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com/", false},
      {"https:example.com", false},
      {" https://example.com", false},
      {"supervisor-app://open/x", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(table.opener_url_allowed(c.url, "main"), c.allowed) << c.url;
    // A fitting address is not enough: the same scope must also cover the window, so "second" is
    // refused even for addresses that "main" may open.
    EXPECT_FALSE(table.opener_url_allowed(c.url, "second")) << c.url;
  }
}

TEST(Permissions, GlobMatch) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "mai"));
  // With an empty text the main loop does not run; the star is skipped afterwards and the pattern
  // counts as used up.
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("a*b*c", "axxbyyc"));
  // The text ends while "c" is still unmatched, so the pattern is not used up and the match fails.
  EXPECT_FALSE(glob_match("a*b*c", "axxbyy"));
  EXPECT_TRUE(glob_match("https://*", "https://a/b/c"));
}

}  // namespace
