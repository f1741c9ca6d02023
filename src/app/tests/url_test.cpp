#include "app/url.h"

#include <gtest/gtest.h>

namespace {

using zelvane::app::parse_url;

struct RecordCase {
  const char* input;
  const char* record;
};

class UrlRecord : public ::testing::TestWithParam<RecordCase> {};

TEST_P(UrlRecord, ReportsTheParts) {
  auto url = parse_url(GetParam().input);
  ASSERT_TRUE(url) << GetParam().input;
  EXPECT_EQ(url->record(), GetParam().record);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlRecord,
    ::testing::Values(
        RecordCase{
            "supervisor-app://open/x",
            R"({scheme: "supervisor-app", cannot_be_a_base: false, username: "", password: null, host: "open", port: null, path: "/x", query: null, fragment: null})"},
        RecordCase{
            "supervisor-app://open/x?a=1#f",
            R"({scheme: "supervisor-app", cannot_be_a_base: false, username: "", password: null, host: "open", port: null, path: "/x", query: "a=1", fragment: "f"})"},
        RecordCase{
            "supervisor-app:foo",
            R"({scheme: "supervisor-app", cannot_be_a_base: true, username: "", password: null, host: null, port: null, path: "foo", query: null, fragment: null})"},
        // Scheme lower-cased; an opaque host keeps its case.
        RecordCase{
            "SUPERVISOR-APP://Open",
            R"({scheme: "supervisor-app", cannot_be_a_base: false, username: "", password: null, host: "Open", port: null, path: "", query: null, fragment: null})"},
        RecordCase{
            "supervisor-app://user:pw@h:8080/a/../b/./c",
            R"({scheme: "supervisor-app", cannot_be_a_base: false, username: "user", password: "pw", host: "h", port: 8080, path: "/b/c", query: null, fragment: null})"},
        RecordCase{
            "supervisor-app://user@h/",
            R"({scheme: "supervisor-app", cannot_be_a_base: false, username: "user", password: null, host: "h", port: null, path: "/", query: null, fragment: null})"},
        RecordCase{
            "supervisor-app:///x",
            R"({scheme: "supervisor-app", cannot_be_a_base: false, username: "", password: null, host: null, port: null, path: "/x", query: null, fragment: null})"},
        RecordCase{
            "supervisor-app:/a/#",
            R"({scheme: "supervisor-app", cannot_be_a_base: false, username: "", password: null, host: null, port: null, path: "/a/", query: null, fragment: ""})"},
        RecordCase{
            "supervisor-app://h/a b\"<>`{}\xC3\xA9?q=a b'<#f g`",
            R"({scheme: "supervisor-app", cannot_be_a_base: false, username: "", password: null, host: "h", port: null, path: "/a%20b%22%3C%3E%60%7B%7D%C3%A9", query: "q=a%20b'%3C", fragment: "f%20g%60"})"},
        RecordCase{
            "  supervisor-app://o/\tx \n",
            R"({scheme: "supervisor-app", cannot_be_a_base: false, username: "", password: null, host: "o", port: null, path: "/x", query: null, fragment: null})"},
        RecordCase{
            "http://EXAMPLE.com:80/?a'",
            R"({scheme: "http", cannot_be_a_base: false, username: "", password: null, host: "example.com", port: null, path: "/", query: "a%27", fragment: null})"},
        RecordCase{
            "https:\\\\h:8443",
            R"({scheme: "https", cannot_be_a_base: false, username: "", password: null, host: "h", port: 8443, path: "/", query: null, fragment: null})"},
        RecordCase{
            "http://[0:0::1]:3000/x",
            R"({scheme: "http", cannot_be_a_base: false, username: "", password: null, host: "[::1]", port: 3000, path: "/x", query: null, fragment: null})"},
        RecordCase{
            "http://0x7f.1/",
            R"({scheme: "http", cannot_be_a_base: false, username: "", password: null, host: "127.0.0.1", port: null, path: "/", query: null, fragment: null})"},
        RecordCase{
            "http://b\xC3\xBC"
            "cher.de/",
            R"({scheme: "http", cannot_be_a_base: false, username: "", password: null, host: "xn--bcher-kva.de", port: null, path: "/", query: null, fragment: null})"},
        RecordCase{
            "file:///C:/x/../../y",
            R"({scheme: "file", cannot_be_a_base: false, username: "", password: null, host: null, port: null, path: "/C:/y", query: null, fragment: null})"},
        RecordCase{
            "mailto:someone@example.com",
            R"({scheme: "mailto", cannot_be_a_base: true, username: "", password: null, host: null, port: null, path: "someone@example.com", query: null, fragment: null})"}));

TEST(Url, TextsThatAreNoUrls) {
  for (const char* input :
       {"", "   ", "/home/user/file", "1abc:x", "no scheme", "supervisor-app://h:99999/", "supervisor-app://h:1x/",
        "supervisor-app://a b/", "supervisor-app://user@/x", "supervisor-app://:80/", "http://", "http://[::1/",
        "http://1.2.3.4.5/", "http://256.0.0.1/", "http://exa%mple.com/", "http://[1:2:3:4:5:6:7:8:9]/"}) {
    EXPECT_FALSE(parse_url(input)) << input;
  }
}

TEST(Url, HrefIsTheNormalizedText) {
  struct Case {
    const char* input;
    const char* href;
  } cases[] = {
      {"supervisor-app://open/x", "supervisor-app://open/x"},
      {"SUPERVISOR-APP://open/x/./y/../z?q#f", "supervisor-app://open/x/z?q#f"},
      {"supervisor-app:/.//x", "supervisor-app:/.//x"},
      {"supervisor-app://u:@h:0/", "supervisor-app://u@h:0/"},
      {"HTTP://H:80", "http://h/"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href(), c.href);
  }
}

}  // namespace
