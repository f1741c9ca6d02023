#include "app/url.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <vector>

#include "app/console.h"

namespace zelvane::app {
namespace {

// --- text helpers -----------------------------------------------------------

// Decodes UTF-8; bytes that do not form a character read as U+FFFD.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (ok) {
      static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF);
    }
    if (ok) {
      out.push_back(cp);
      i += len;
    } else {
      out.push_back(0xFFFD);
      ++i;
    }
  }
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_hex(char32_t c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t lower(char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }
int hex_value(char32_t c) { return is_digit(c) ? c - '0' : static_cast<int>(lower(c) - 'a' + 10); }

// The percent-encode sets, each a superset of the one before it.
enum class Set { kControls, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

bool in_set(char32_t c, Set set) {
  if (c < 0x20 || c >= 0x7F) return true;
  auto any = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::kControls:
      return false;
    case Set::kFragment:
      return any(" \"<>`");
    case Set::kQuery:
      return any(" \"#<>");
    case Set::kSpecialQuery:
      return any(" \"#<>'");
    case Set::kPath:
      return any(" \"<>`#?{}");
    case Set::kUserinfo:
      return any(" \"<>`#?{}/:;=@[\\]^|");
  }
  return false;
}

void encode(std::string& out, char32_t c, Set set) {
  if (!in_set(c, set)) {
    out += static_cast<char>(c);
    return;
  }
  std::string bytes;
  append_utf8(bytes, c);
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char b : bytes) {
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

std::string encode_all(const std::u32string& s, Set set) {
  std::string out;
  for (char32_t c : s) encode(out, c, set);
  return out;
}

// --- hosts ------------------------------------------------------------------

std::optional<std::string> parse_ipv6(const std::u32string& in) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  int compress = -1;
  std::size_t p = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < in.size() ? in[i] : 0; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++index;
  }
  while (p < in.size()) {
    if (index == 8) return std::nullopt;
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++index;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && p < in.size() && is_hex(in[p])) {
      value = value * 16 + hex_value(in[p]);
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (index > 6) return std::nullopt;
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (in[p] == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          int number = in[p] - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        pieces[index] = static_cast<std::uint16_t>(pieces[index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (p >= in.size()) return std::nullopt;
    } else if (p < in.size()) {
      return std::nullopt;
    }
    pieces[index++] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[index], pieces[compress + swaps - 1]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return std::nullopt;
  }
  // Serialize: compress the first longest run of two or more zero pieces.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && pieces[i] == 0) continue;
    ignore0 = false;
    if (i == best) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buf[8];
    auto r = std::to_chars(buf, buf + sizeof buf, pieces[i], 16);
    out.append(buf, r.ptr);
    if (i != 7) out += ':';
  }
  return out + "]";
}

// One part of an IPv4 address: decimal, octal with a leading 0, or hex with 0x.
std::optional<std::uint64_t> parse_ipv4_number(std::u32string_view s) {
  if (s.empty()) return std::nullopt;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char32_t c : s) {
    int d = is_hex(c) ? hex_value(c) : 99;
    if (d >= radix) return std::nullopt;
    value = std::min<std::uint64_t>(value * radix + d, std::uint64_t{1} << 40);  // saturate: too big anyway
  }
  return value;
}

std::vector<std::u32string_view> split_dots(std::u32string_view s) {
  std::vector<std::u32string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = s.find(U'.', start);
    parts.push_back(s.substr(start, dot == s.npos ? s.npos : dot - start));
    if (dot == s.npos) return parts;
    start = dot + 1;
  }
}

bool ends_in_a_number(std::u32string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  auto last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::u32string_view s) {
  auto parts = split_dots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// RFC 3492 encoding of one label (no Unicode case mapping of its own).
std::optional<std::string> punycode_label(const std::u32string& label) {
  constexpr std::uint32_t kBase = 36, kTMin = 1, kTMax = 26, kSkew = 38, kDamp = 700;
  auto digit = [](std::uint32_t d) { return static_cast<char>(d < 26 ? 'a' + d : '0' + d - 26); };
  auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTMin) * kTMax) / 2) {
      delta /= kBase - kTMin;
      k += kBase;
    }
    return k + (kBase - kTMin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : label)
    if (c < 0x80) out += static_cast<char>(c);
  std::uint32_t handled = static_cast<std::uint32_t>(out.size()), basic = handled;
  if (basic > 0) out += '-';
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < label.size()) {
    std::uint32_t m = 0x10FFFF + 1;
    for (char32_t c : label)
      if (c >= n && c < m) m = c;
    if ((m - n) > (0xFFFFFFFFu - delta) / (handled + 1)) return std::nullopt;
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n) ++delta;
      if (c == n) {
        std::uint32_t q = delta;
        for (std::uint32_t k = kBase;; k += kBase) {
          std::uint32_t t = k <= bias ? kTMin : k >= bias + kTMax ? kTMax : k - bias;
          if (q < t) break;
          out += digit(t + (q - t) % (kBase - t));
          q = (q - t) / (kBase - t);
        }
        out += digit(q);
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return "xn--" + out;
}

// Domain to ASCII: ASCII letters lower-cased, labels with other characters
// Punycode-encoded.
std::optional<std::string> domain_to_ascii(const std::u32string& domain) {
  std::string out;
  std::u32string label;
  auto flush = [&]() -> bool {
    bool ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
    if (ascii) {
      for (char32_t c : label) out += static_cast<char>(lower(c));
    } else {
      auto encoded = punycode_label(label);
      if (!encoded) return false;
      out += *encoded;
    }
    label.clear();
    return true;
  };
  for (char32_t c : domain) {
    if (c == '.') {
      if (!flush()) return std::nullopt;
      out += '.';
    } else {
      label += lower(c);
    }
  }
  if (!flush() || out.empty()) return std::nullopt;
  return out;
}

bool forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool forbidden_domain_code_point(char32_t c) {
  return forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

std::optional<std::string> parse_host(const std::u32string& input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (!special) {
    if (std::any_of(input.begin(), input.end(), forbidden_host_code_point)) return std::nullopt;
    return encode_all(input, Set::kControls);
  }
  // Percent-decode to bytes, then read them as UTF-8.
  std::string bytes;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() && is_hex(input[i + 1]) && is_hex(input[i + 2])) {
      bytes += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      append_utf8(bytes, input[i]);
    }
  }
  auto domain = decode_utf8(bytes);
  auto ascii = domain_to_ascii(domain);
  if (!ascii) return std::nullopt;
  auto ascii32 = decode_utf8(*ascii);
  if (std::any_of(ascii32.begin(), ascii32.end(), forbidden_domain_code_point)) return std::nullopt;
  if (ends_in_a_number(ascii32)) return parse_ipv4(ascii32);
  return ascii;
}

// --- the parser -------------------------------------------------------------

int default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return -1;
}

bool special_scheme(std::string_view s) { return s == "file" || default_port(s) != -1; }

bool windows_drive_letter(std::u32string_view s, bool normalized) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || (!normalized && s[1] == '|'));
}

bool starts_with_windows_drive_letter(std::u32string_view s) {
  if (s.size() < 2 || !windows_drive_letter(s.substr(0, 2), false)) return false;
  if (s.size() == 2) return true;
  char32_t c = s[2];
  return c == '/' || c == '\\' || c == '?' || c == '#';
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool double_dot(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
  return s == ".." || s == ".%2e" || s == "%2e." || s == "%2e%2e";
}

class Parser {
 public:
  explicit Parser(std::u32string in) : in_(std::move(in)) {}

  std::optional<Url> run() {
    // Scheme.
    std::size_t p = 0;
    if (p >= in_.size() || !is_alpha(in_[p])) return std::nullopt;
    while (p < in_.size() && (is_alpha(in_[p]) || is_digit(in_[p]) || in_[p] == '+' || in_[p] == '-' || in_[p] == '.'))
      url_.scheme += static_cast<char>(lower(in_[p++]));
    if (p >= in_.size() || in_[p] != ':') return std::nullopt;  // no scheme, and there is no base URL
    ++p;
    special_ = special_scheme(url_.scheme);

    if (url_.scheme == "file") return file(p);
    if (special_) {
      while (p < in_.size() && (in_[p] == '/' || in_[p] == '\\')) ++p;
      return authority(p);
    }
    if (p < in_.size() && in_[p] == '/') {
      if (p + 1 < in_.size() && in_[p + 1] == '/') return authority(p + 2);
      return path(p);
    }
    return opaque_path(p);
  }

 private:
  bool slash(char32_t c) const { return c == '/' || (special_ && c == '\\'); }
  bool authority_end(char32_t c) const { return slash(c) || c == '?' || c == '#'; }

  std::optional<Url> authority(std::size_t p) {
    std::size_t end = p;
    while (end < in_.size() && !authority_end(in_[end])) ++end;
    std::u32string_view auth(in_.data() + p, end - p);
    auto at = auth.rfind(U'@');
    if (at != auth.npos) {
      auto userinfo = auth.substr(0, at);
      auto colon = userinfo.find(U':');
      for (char32_t c : userinfo.substr(0, colon)) encode(url_.username, c, Set::kUserinfo);
      if (colon != userinfo.npos)
        for (char32_t c : userinfo.substr(colon + 1)) encode(url_.password, c, Set::kUserinfo);
      auth = auth.substr(at + 1);
      if (auth.empty()) return std::nullopt;  // credentials without a host
    }
    // Host, then an optional port after a colon outside brackets.
    std::size_t colon = auth.npos;
    bool brackets = false;
    for (std::size_t i = 0; i < auth.size(); ++i) {
      if (auth[i] == '[') brackets = true;
      if (auth[i] == ']') brackets = false;
      if (auth[i] == ':' && !brackets) {
        colon = i;
        break;
      }
    }
    std::u32string host_text(auth.substr(0, colon));
    if (colon != auth.npos && host_text.empty()) return std::nullopt;
    if (special_ && host_text.empty()) return std::nullopt;
    auto host = parse_host(host_text, special_);
    if (!host) return std::nullopt;
    url_.host = *host;
    if (colon != auth.npos) {
      auto digits = auth.substr(colon + 1);
      if (!std::all_of(digits.begin(), digits.end(), is_digit)) return std::nullopt;
      if (!digits.empty()) {
        std::uint32_t port = 0;
        for (char32_t c : digits) {
          port = port * 10 + (c - '0');
          if (port > 65535) return std::nullopt;
        }
        if (static_cast<int>(port) != default_port(url_.scheme)) url_.port = static_cast<std::uint16_t>(port);
      }
    }
    return path_start(end);
  }

  std::optional<Url> file(std::size_t p) {
    url_.host = "";
    if (p < in_.size() && slash(in_[p])) {
      ++p;
      if (p < in_.size() && slash(in_[p])) {
        ++p;
        std::size_t end = p;
        while (end < in_.size() && !authority_end(in_[end])) ++end;
        std::u32string buffer(in_.data() + p, end - p);
        if (windows_drive_letter(buffer, false)) return path(p);  // "file://C:/x": the letter starts the path
        if (!buffer.empty()) {
          auto host = parse_host(buffer, true);
          if (!host) return std::nullopt;
          url_.host = *host == "localhost" ? "" : *host;
        }
        return path_start(end);
      }
      return path(p - 1);
    }
    return path(p);
  }

  std::optional<Url> path_start(std::size_t p) {
    if (special_) return path(p);
    if (p >= in_.size()) return url_;
    if (in_[p] == '?') return query(p + 1);
    if (in_[p] == '#') return fragment(p + 1);
    return path(p);
  }

  // Segments; a leading slash at p is consumed as the first separator.
  std::optional<Url> path(std::size_t p) {
    if (p < in_.size() && slash(in_[p])) ++p;
    std::string buffer;
    for (;; ++p) {
      char32_t c = p < in_.size() ? in_[p] : 0;
      bool end = p >= in_.size() || c == '?' || c == '#';
      if (end || slash(c)) {
        bool more = !end;  // a separator follows this segment
        if (double_dot(buffer)) {
          shorten();
          if (!more) segments_.emplace_back();
        } else if (single_dot(buffer)) {
          if (!more) segments_.emplace_back();
        } else {
          if (url_.scheme == "file" && segments_.empty() && windows_drive_letter(decode_utf8(buffer), false))
            buffer[1] = ':';
          segments_.push_back(buffer);
        }
        buffer.clear();
        if (end) break;
        continue;
      }
      encode(buffer, c, Set::kPath);
    }
    for (auto& s : segments_) url_.path += "/" + s;
    if (p < in_.size() && in_[p] == '?') return query(p + 1);
    if (p < in_.size() && in_[p] == '#') return fragment(p + 1);
    return url_;
  }

  void shorten() {
    if (url_.scheme == "file" && segments_.size() == 1 && windows_drive_letter(decode_utf8(segments_[0]), true)) return;
    if (!segments_.empty()) segments_.pop_back();
  }

  std::optional<Url> opaque_path(std::size_t p) {
    url_.opaque_path = true;
    while (p < in_.size() && in_[p] != '?' && in_[p] != '#') encode(url_.path, in_[p++], Set::kControls);
    if (p < in_.size() && in_[p] == '?') return query(p + 1);
    if (p < in_.size() && in_[p] == '#') return fragment(p + 1);
    return url_;
  }

  std::optional<Url> query(std::size_t p) {
    url_.query.emplace();
    while (p < in_.size() && in_[p] != '#') encode(*url_.query, in_[p++], special_ ? Set::kSpecialQuery : Set::kQuery);
    if (p < in_.size()) return fragment(p + 1);
    return url_;
  }

  std::optional<Url> fragment(std::size_t p) {
    url_.fragment.emplace();
    while (p < in_.size()) encode(*url_.fragment, in_[p++], Set::kFragment);
    return url_;
  }

  std::u32string in_;
  Url url_;
  bool special_ = false;
  std::vector<std::string> segments_;
};

}  // namespace

bool Url::special() const { return special_scheme(scheme); }

std::optional<std::string> Url::host_str() const {
  if (!host || host->empty()) return std::nullopt;
  return host;
}

std::optional<std::string> Url::password_str() const {
  if (password.empty()) return std::nullopt;
  return password;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!opaque_path && path.size() > 1 && path[0] == '/' && path[1] == '/') {
    out += "/.";
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::record() const {
  auto opt = [](const std::optional<std::string>& s) { return s ? quote_text(*s) : std::string("null"); };
  std::string out = "{scheme: " + quote_text(scheme);
  out += std::string(", cannot_be_a_base: ") + (opaque_path ? "true" : "false");
  out += ", username: " + quote_text(username);
  out += ", password: " + opt(password_str());
  out += ", host: " + opt(host_str());
  out += ", port: " + (port ? std::to_string(*port) : std::string("null"));
  out += ", path: " + quote_text(path);
  out += ", query: " + opt(query);
  out += ", fragment: " + opt(fragment);
  return out + "}";
}

std::optional<Url> parse_url(std::string_view input) {
  // Leading and trailing C0 controls and spaces go, and tabs and newlines anywhere.
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20) input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string cleaned;
  for (char c : input)
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  return Parser(decode_utf8(cleaned)).run();
}

}  // namespace zelvane::app
