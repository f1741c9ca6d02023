// A URL parser after the WHATWG URL Standard, reporting the parts the way the
// deep-link console line shows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane::app {

struct Url {
  std::string scheme;                 // lower case, without the colon
  std::string username;               // percent-encoded; "" when absent
  std::string password;               // percent-encoded; "" when absent
  std::optional<std::string> host;    // serialized host; nullopt without an authority
  std::optional<std::uint16_t> port;  // nullopt when absent or the scheme's default
  std::string path;                   // the serialized path ("/a/b", or the opaque text)
  bool opaque_path = false;           // "cannot be a base": the path does not start after "scheme:/"
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;

  // The part accessors as the deep-link line reports them: an empty host,
  // username-only credentials and an empty password read as absent.
  std::optional<std::string> host_str() const;
  std::optional<std::string> password_str() const;

  // The URL's text (the standard's serializer).
  std::string href() const;

  // {scheme: "...", cannot_be_a_base: false, username: "", password: null,
  //  host: "open", port: null, path: "/x", query: null, fragment: null}
  std::string record() const;
};

// Parses an absolute URL; nullopt when the text is not one.
std::optional<Url> parse_url(std::string_view input);

}  // namespace zelvane::app
