// The pages, embedded in the program: every file of the pages' build stored as
// one Brotli stream under its URL path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::pagetable {

struct Served {
  std::vector<std::uint8_t> bytes;  // decompressed
  std::string content_type;
  std::string path;  // the table entry that answered
};

// One stored file: its URL path ("/index.html", "/_app/version.json") and its
// bytes as one complete Brotli stream.
struct Entry {
  std::string_view path;
  std::span<const std::uint8_t> stream;
};

// The hashes of one HTML page's own scripts (for a content-security policy).
struct PageHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// A perfect-hash lookup over the entries, as the generator lays it out (see
// lookup.h): `seeds` has one value per bucket, `slots` holds an index into
// the entries or 0xFFFFFFFF.
struct Layout {
  std::span<const Entry> entries;
  std::span<const std::uint32_t> seeds;
  std::span<const std::uint32_t> slots;
  std::span<const std::string_view> script_hashes;  // "'sha256-<Base64>'", one per ".js" entry
  std::span<const PageHashes> page_hashes;          // empty in our build
};

// An immutable map from URL path to Brotli stream with constant-time lookup.
// Nothing is cached: every Get decompresses its entry again.
class PageTable {
 public:
  // Over data laid out at build time (the embedded table). Nothing is copied:
  // the data must outlive the table.
  constexpr explicit PageTable(Layout layout) : layout_(layout) {}

  // Builds the lookup for arbitrary files at run time (tests, tools): pairs of
  // URL path and Brotli stream, copied into the table. Throws
  // std::invalid_argument on a path that does not begin with "/" or repeats.
  explicit PageTable(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files,
                     std::vector<std::string> script_hashes = {});

  // The entry stored under exactly this path (case-sensitive), or nullptr.
  const Entry* find(std::string_view path) const;

  // The decompressed bytes of the entry under exactly this path; nothing when
  // there is no such entry or its stream does not decompress.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;

  // Answers one request of the web view for the program's own origin: drops
  // one trailing "/", percent-decodes (invalid UTF-8 becomes U+FFFD), then
  // takes the first of "/p", "/p.html", "/p/index.html" and "/index.html"
  // that `get` returns (p: the path without its first character, or
  // "index.html" when it is empty; a key is "/" and the path's non-empty
  // components other than "." joined with "/"). Nothing only when even
  // "/index.html" is missing.
  std::optional<Served> serve(std::string_view request_path) const;

  std::span<const Entry> entries() const { return layout_.entries; }
  std::size_t size() const { return layout_.entries.size(); }
  std::span<const std::string_view> script_hashes() const { return layout_.script_hashes; }
  std::span<const PageHashes> page_hashes() const { return layout_.page_hashes; }

 private:
  struct Storage;
  Layout layout_;
  std::shared_ptr<const Storage> storage_;  // only for tables built at run time
};

// The content type answered for a served path, from its extension: ".js"
// "text/javascript" (module scripts), ".html" "text/html", ".css" "text/css",
// ".json" "application/json", ".png" "image/png", ".svg" "image/svg+xml",
// ".webp" "image/webp", ...; "application/octet-stream" for anything unknown.
std::string_view content_type_for(std::string_view path);

// Replaces percent-escapes by the bytes they encode and reads the result as
// UTF-8, every invalid sequence (each maximal invalid part) becoming U+FFFD.
// A "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// Decompresses one complete Brotli stream; nothing when it is not one.
std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream);

// The table built from the pages' build output, as read-only data of the program.
const PageTable& embedded_pages();

}  // namespace zelvane::pagetable
