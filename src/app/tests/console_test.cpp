/*
 * Pins the exact console lines for second starts and deep links, character for character, along
 * with the rule that picks a deep link out of the arguments. The cases run from quoting single
 * texts, through whole lines built of them, to payloads that must yield no line.
 */
#include "app/console.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

using namespace zelvane::app;

// The length 5 keeps the zero byte and the "x" after it, which a plain C string would cut off.
// Valid UTF-8 and single quotes pass unchanged, while the lone byte FF comes out as EF BF BD, the
// encoding of U+FFFD.
TEST(Console, QuotesWithBackslashEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"/usr/bin/supervisor", R"("/usr/bin/supervisor")"},
      {"C:\\Program Files\\Zelvane", R"("C:\\Program Files\\Zelvane")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"esc\x1b del\x7f", R"("esc\u{1b} del\u{7f}")"},
      {"caf\xC3\xA9 'quoted'", "\"caf\xC3\xA9 'quoted'\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_text(c.in), c.out) << c.in;
}

TEST(Console, SecondInstanceLine) {
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"/opt/zelvane/supervisor"},
       R"(a new app instance was opened with ["/opt/zelvane/supervisor"] and the deep link event was already triggered)"},
      {{"supervisor", "supervisor-app://open/x", "--flag=\"v\""},
       R"(a new app instance was opened with ["supervisor", "supervisor-app://open/x", "--flag=\"v\""] and the deep link event was already triggered)"},
      {{}, "a new app instance was opened with [] and the deep link event was already triggered"},
  };
  // Arguments are quoted as quote_text does, so the quotes inside --flag="v" appear with
  // backslashes. An empty list still prints its brackets.
  for (const auto& c : cases) EXPECT_EQ(second_instance_line(c.args), c.line);
}

TEST(Console, DeepLinkRuleTakesOnlyTheFirstArgumentOfAConfiguredScheme) {
  const std::vector<std::string> schemes = {"supervisor-app"};
  using Urls = std::optional<std::vector<std::string>>;
  struct Case {
    std::vector<std::string> args;
    Urls urls;
  } cases[] = {
      {{}, std::nullopt},
      {{"supervisor"}, std::nullopt},
      {{"supervisor", "supervisor-app://open/x"}, Urls{{"supervisor-app://open/x"}}},
      {{"supervisor", "SUPERVISOR-APP://open/./x", "more"}, Urls{{"supervisor-app://open/x"}}},
      {{"supervisor", "supervisor-app:exam"}, Urls{{"supervisor-app:exam"}}},
      {{"supervisor", "--verbose", "supervisor-app://open/x"}, std::nullopt},  // the URL comes second
      {{"supervisor", "https://example.com/"}, std::nullopt},
      {{"supervisor", "/home/user/file.txt"}, std::nullopt},
      {{"supervisor", "supervisor-app://bad host/"}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Some cases have no second argument, so the failure text checks the size before indexing.
    EXPECT_EQ(deep_link_urls(c.args, schemes), c.urls) << (c.args.size() > 1 ? c.args[1] : "(none)");
  }
  // With no configured scheme, even a well-formed link is not taken.
  EXPECT_FALSE(deep_link_urls({"supervisor", "supervisor-app://open/x"}, {}));
}

TEST(Console, DeepLinkLine) {
  EXPECT_EQ(
      deep_link_line({"supervisor-app://open/x"}),
      R"(deep link URLS: [{scheme: "supervisor-app", cannot_be_a_base: false, username: "", password: null, host: "open", port: null, path: "/x", query: null, fragment: null}])");
  // Without slashes after the scheme, "supervisor-app:a" has no host and cannot be a base. The
  // second address shows the port as a bare number and the query without its question mark.
  EXPECT_EQ(
      deep_link_line({"supervisor-app:a", "supervisor-app://h:9/?q"}),
      R"(deep link URLS: [{scheme: "supervisor-app", cannot_be_a_base: true, username: "", password: null, host: null, port: null, path: "a", query: null, fragment: null}, )"
      R"({scheme: "supervisor-app", cannot_be_a_base: false, username: "", password: null, host: "h", port: 9, path: "/", query: "q", fragment: null}])");
  EXPECT_EQ(deep_link_line({}), "deep link URLS: []");
  // A text that does not parse throws here, whereas deep_link_line_for_payload returns nothing for
  // it.
  EXPECT_THROW(deep_link_line({"not a url"}), std::invalid_argument);
}

TEST(Console, DeepLinkPayloadThatIsNoUrlListIsDropped) {
  using zelvane::Json;
  EXPECT_EQ(deep_link_line_for_payload(Json::array({"supervisor-app://open/x"})),
            deep_link_line({"supervisor-app://open/x"}));
  // One bad element drops the whole payload: the array with the number 5 yields no line although
  // its first entry is a valid link.
  for (const Json& bad : {Json("supervisor-app://open/x"), Json(nullptr), Json::object({{"url", "x"}}),
                          Json::array({"supervisor-app://open/x", 5}), Json::array({"not a url"})}) {
    EXPECT_FALSE(deep_link_line_for_payload(bad)) << bad.dump();
  }
}

}  // namespace
