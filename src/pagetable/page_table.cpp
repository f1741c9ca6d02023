/*
 * Turns a request path into the decompressed bytes of a stored page. serve decodes the path,
 * derives candidate keys and hands them to get, which locates the entry with find and expands it
 * with decompress. Lookups read only layout_, whose views point either at data the caller keeps
 * alive or at a Storage block that copies of a run-time table share.
 */
#include "page_table.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "lookup.h"

namespace zelvane::pagetable {

// Owns what layout_ points into. entries views paths and streams, and hashes views hash_texts, so
// none of these vectors may change once the views are taken.
struct PageTable::Storage {
  std::vector<std::string> paths;
  std::vector<std::vector<std::uint8_t>> streams;
  std::vector<Entry> entries;
  lookup::Built lookup;
  std::vector<std::string> hash_texts;
  std::vector<std::string_view> hashes;
};

PageTable::PageTable(std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files,
                     std::vector<std::string> script_hashes) {
  auto storage = std::make_shared<Storage>();
  for (auto& [path, stream] : files) {
    if (path.empty() || path.front() != '/') throw std::invalid_argument("page path must begin with \"/\": " + path);
    storage->paths.push_back(std::move(path));
    storage->streams.push_back(std::move(stream));
  }
  // The views are taken in a second pass, after paths has stopped growing: a reallocation moves
  // the strings, and a short string keeps its characters inside the object, so an earlier view
  // would dangle.
  for (std::size_t i = 0; i < storage->paths.size(); ++i) {
    storage->entries.push_back({storage->paths[i], storage->streams[i]});
  }
  std::vector<std::string_view> keys(storage->paths.begin(), storage->paths.end());
  storage->lookup = lookup::build(keys);
  storage->hash_texts = std::move(script_hashes);
  storage->hashes.assign(storage->hash_texts.begin(), storage->hash_texts.end());

  // The spans stay valid after the move below, since that hands over the pointer and leaves the
  // Storage object where it is.
  layout_ = Layout{storage->entries, storage->lookup.seeds, storage->lookup.slots, storage->hashes, {}};
  storage_ = std::move(storage);
}

const Entry* PageTable::find(std::string_view path) const {
  // slot_of takes a remainder by both sizes, so empty arrays must be turned away first.
  if (layout_.entries.empty() || layout_.seeds.empty() || layout_.slots.empty()) return nullptr;
  std::uint32_t index = layout_.slots[lookup::slot_of(path, layout_.seeds, layout_.slots)];
  // This also covers free slots, whose marker 0xFFFFFFFF is larger than any index build assigns.
  if (index >= layout_.entries.size()) return nullptr;
  const Entry& entry = layout_.entries[index];
  // An unknown path still hashes to some slot, often an occupied one, so only this comparison
  // tells a hit from a miss.
  return entry.path == path ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> PageTable::get(std::string_view path) const {
  const Entry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  return decompress(entry->stream);
}

namespace {

// The lookup key of a path: "/" and its non-empty components other than "."
// joined with "/" (so "a//b/./c" and "a/b/c" name the same entry).
std::string key_of(std::string_view path) {
  // ".." gets no special treatment: "a/../b" becomes "/a/../b" and matches only an entry with that
  // very text.
  std::string key;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      key += '/';
      key += part;
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

// Length of the UTF-8 sequence that begins with this lead byte (the text is
// valid UTF-8 here).
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  return 4;
}

}  // namespace

// For "/user/1/" the keys tried are "/user/1", "/user/1.html", "/user/1/index.html" and
// "/index.html". The slash is dropped before decoding, so a final "%2F" is not removed here but
// later by key_of.
std::optional<Served> PageTable::serve(std::string_view request_path) const {
  if (!request_path.empty() && request_path.back() == '/') request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) {
    path = "index.html";
  } else {
    // Removes one whole character, whatever it is; cutting a single byte from a multi-byte one
    // would leave stray continuation bytes. percent_decode returns valid UTF-8, which
    // sequence_length relies on.
    path.erase(0, std::min(path.size(), sequence_length(static_cast<unsigned char>(path.front()))));
  }
  const std::array<std::string, 4> candidates = {key_of(path), key_of(path + ".html"), key_of(path + "/index.html"),
                                                 "/index.html"};
  for (const std::string& candidate : candidates) {
    // An entry whose stream fails to decompress counts as absent, and the next candidate is tried.
    // The content type follows the candidate that answered, so "/user" served from "/index.html"
    // is "text/html".
    if (auto bytes = get(candidate)) {
      return Served{std::move(*bytes), std::string(content_type_for(candidate)), candidate};
    }
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view content_type;
  };
  static constexpr Type kTypes[] = {
      {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".html", "text/html"},        {".htm", "text/html"},
      {".css", "text/css"},          {".json", "application/json"},
      {".map", "application/json"},  {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},         {".svg", "image/svg+xml"},
      {".webp", "image/webp"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},
      {".avif", "image/avif"},       {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},
      {".txt", "text/plain"},        {".xml", "application/xml"},
      {".wasm", "application/wasm"}, {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},         {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},         {".webm", "video/webm"},
      {".pdf", "application/pdf"},
  };
  // Only the last component is searched, so the dot in "/v1.2/data" is not taken for an extension.
  // Letters are lowered for ASCII only, independent of the locale: "/A.PNG" gives "image/png".
  std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string extension(name.substr(dot));
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    for (const Type& type : kTypes) {
      if (type.extension == extension) return type.content_type;
    }
  }
  return "application/octet-stream";
}

namespace {

// Returns -1 for a non-digit, which percent_decode tests before combining two values.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads bytes as UTF-8 and replaces each maximal invalid part by U+FFFD (the
// Unicode "substitution of maximal subparts" practice).
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    std::size_t length = 0;
    // The narrowed ranges rule out overlong forms (after E0 and F0), surrogates (after ED) and
    // code points above U+10FFFF (after F4).
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    // Bytes 80 to C1 and F5 to FF cannot begin a sequence, so each is replaced on its own.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t valid = 1;
    while (valid < length && i + valid < bytes.size()) {
      const auto c = static_cast<unsigned char>(bytes[i + valid]);
      const bool in_range = valid == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
      if (!in_range) break;
      ++valid;
    }
    if (valid == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    // Skips only the bytes that fitted; the one that broke the sequence is read again as a lead.
    // E2 82 41 thus becomes one U+FFFD followed by "A".
    i += valid;
  }
  return out;
}

}  // namespace

// Escapes are decoded once, so "%2541" yields "%41". All bytes are gathered before the UTF-8
// check, because a character such as "%C3%A9" spans several escapes.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      bytes += text[i];
    }
  }
  return utf8_lossy(bytes);
}

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  // The minimum of 64 gives the doubling below a non-zero start even for an empty stream.
  std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size(), 64));
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  std::size_t written = 0;
  BrotliDecoderResult result;
  for (;;) {
    // Recomputed each round, since resize may move the buffer. The decoder advances available_in
    // and next_in itself, so input carries on where it stopped.
    std::size_t available_out = out.size() - written;
    std::uint8_t* next_out = out.data() + written;
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    written = out.size() - available_out;
    // A truncated stream asks for more input, which also ends the loop and is then rejected below.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;
    out.resize(out.size() * 2);
  }
  BrotliDecoderDestroyInstance(state);
  // Anything but one complete stream with nothing after it is not a stored file.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace zelvane::pagetable
