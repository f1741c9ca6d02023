/*
 * Turns argument lists and deep-link payloads into single console lines. Texts pass through
 * quote_text, which list_literal applies to each item, while URLs are parsed first and printed
 * from the parsed record. Input that does not fit yields nullopt, except in deep_link_line, which
 * throws.
 */
#include "app/console.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "app/url.h"

namespace zelvane::app {
namespace {

// Characters shown as \u{...}: controls and the invisible formatting characters.
bool escaped_as_code(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

}  // namespace

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    // The high bits of the lead byte give the sequence length; 0 marks a stray continuation byte
    // or an impossible lead.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    // The length check comes before the loop, so a sequence cut off by the end of the text is
    // never read past it.
    bool ok = len > 0 && i + len <= text.size();
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    // Smallest code point for each length, indexed by len, to reject overlong forms: C0 AF decodes
    // to 0x2F, below the 0x80 that two bytes must reach.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    ok = ok && cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    if (!ok) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      // Only one byte is skipped, so E2 82 before 'x' gives two U+FFFD here, where utf8_lossy
      // gives one.
      ++i;
      continue;
    }
    switch (cp) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (escaped_as_code(cp)) {
          char buf[8];
          auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(cp), 16);
          out += "\\u{" + std::string(buf, r.ptr) + "}";
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  return out + "\"";
}

std::string list_literal(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += quote_text(items[i]);
  }
  return out + "]";
}

std::string second_instance_line(const std::vector<std::string>& args) {
  return "a new app instance was opened with " + list_literal(args) + " and the deep link event was already triggered";
}

std::optional<std::vector<std::string>> deep_link_urls(const std::vector<std::string>& args,
                                                       const std::vector<std::string>& schemes) {
  if (args.size() < 2) return std::nullopt;
  auto url = parse_url(args[1]);
  // The comparison is exact, and an empty scheme list matches nothing.
  if (!url || std::find(schemes.begin(), schemes.end(), url->scheme) == schemes.end()) return std::nullopt;
  return std::vector<std::string>{url->href()};
}

std::string deep_link_line(const std::vector<std::string>& urls) {
  std::string out = "deep link URLS: [";
  for (std::size_t i = 0; i < urls.size(); ++i) {
    auto url = parse_url(urls[i]);
    if (!url) throw std::invalid_argument("not a URL: " + quote_text(urls[i]));
    if (i) out += ", ";
    out += url->record();
  }
  return out + "]";
}

std::optional<std::string> deep_link_line_for_payload(const Json& payload) {
  if (!payload.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& item : payload) {
    // One bad item drops the whole payload. Checking here keeps deep_link_line from throwing on
    // it; an empty array passes and prints an empty list.
    if (!item.is_string() || !parse_url(item.get<std::string>())) return std::nullopt;
    urls.push_back(item.get<std::string>());
  }
  return deep_link_line(urls);
}

}  // namespace zelvane::app
