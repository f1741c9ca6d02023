#include "page_table.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace zelvane::pagetable {
namespace {

std::vector<std::uint8_t> brotli(std::string_view text) {
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<std::uint8_t> out(size);
  bool ok = BrotliEncoderCompress(9, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                  reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  EXPECT_TRUE(ok);
  out.resize(size);
  return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Each file's content is its own path, so an answer shows which entry gave it.
PageTable table_of(std::vector<std::string> paths) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files;
  for (const std::string& p : paths) files.emplace_back(p, brotli("content of " + p));
  return PageTable(std::move(files));
}

const std::vector<std::string> kSite = {
    "/index.html",
    "/favicon.png",
    "/_app/env.js",
    "/_app/version.json",
    "/_app/immutable/entry/start.BtCywku_.js",
    "/_app/immutable/nodes/0.DnJ3k1xQ.js",
    "/_app/immutable/assets/0.C6x2Vq1a.css",
    "/assets/background.webp",
    "/about.html",
    "/docs/index.html",
    "/a b.css",
    "/\xC3\xB1.txt",      // "/ñ.txt"
    "/\xEF\xBF\xBD.txt",  // "/" U+FFFD ".txt"
};

struct ServeCase {
  const char* request;
  const char* entry;
  const char* content_type;
};

TEST(PageTableServe, FollowsTheLookupRule) {
  const PageTable table = table_of(kSite);
  const ServeCase cases[] = {
      // the start page
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      // a file by its own path
      {"/_app/immutable/entry/start.BtCywku_.js", "/_app/immutable/entry/start.BtCywku_.js", "text/javascript"},
      {"/_app/version.json", "/_app/version.json", "application/json"},
      {"/favicon.png", "/favicon.png", "image/png"},
      {"/assets/background.webp", "/assets/background.webp", "image/webp"},
      {"/_app/immutable/assets/0.C6x2Vq1a.css", "/_app/immutable/assets/0.C6x2Vq1a.css", "text/css"},
      // letter case is significant: no entry, so the start page
      {"/_APP/immutable/entry/start.BtCywku_.js", "/index.html", "text/html"},
      {"/Favicon.png", "/index.html", "text/html"},
      // client-side routes: no file, no ".html", no "/index.html"
      {"/user", "/index.html", "text/html"},
      {"/user/12/34/etapas", "/index.html", "text/html"},
      {"/user/12/34/etapas/", "/index.html", "text/html"},
      {"/_app/immutable/entry/missing.js", "/index.html", "text/html"},
      // one trailing "/" is dropped
      {"/_app/version.json/", "/_app/version.json", "application/json"},
      {"/favicon.png/", "/favicon.png", "image/png"},
      // ".html" and "/index.html" are tried in that order
      {"/about", "/about.html", "text/html"},
      {"/about/", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      // percent-escapes, also in the middle of a name
      {"/%5Fapp/version.json", "/_app/version.json", "application/json"},
      {"/a%20b.css", "/a b.css", "text/css"},
      {"/%C3%B1.txt", "/\xC3\xB1.txt", "text/plain"},
      // invalid UTF-8 becomes U+FFFD before the lookup
      {"/%FF.txt", "/\xEF\xBF\xBD.txt", "text/plain"},
      {"/%C3.txt", "/\xEF\xBF\xBD.txt", "text/plain"},
      // an escaped "/" is decoded after the trailing "/" was dropped, so it
      // stays: "about/" + ".html" names nothing, "docs/" + "/index.html" does
      {"/about%2F", "/index.html", "text/html"},
      {"/docs%2F", "/docs/index.html", "text/html"},
      // empty and "." components do not count
      {"//_app/version.json", "/_app/version.json", "application/json"},
      {"/_app/./version.json", "/_app/version.json", "application/json"},
      {"/_app//version.json", "/_app/version.json", "application/json"},
      // the first character is dropped whatever it is
      {"x_app/version.json", "/_app/version.json", "application/json"},
      {"%FF", "/index.html", "text/html"},
  };
  for (const ServeCase& c : cases) {
    SCOPED_TRACE(std::string("request \"") + c.request + "\"");
    auto served = table.serve(c.request);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->path, c.entry);
    EXPECT_EQ(served->content_type, c.content_type);
    EXPECT_EQ(text_of(served->bytes), std::string("content of ") + c.entry);
  }
}

TEST(PageTableServe, NothingWithoutAStartPage) {
  const PageTable table = table_of({"/app.js"});
  EXPECT_EQ(table.serve("/app.js")->path, "/app.js");
  EXPECT_FALSE(table.serve("/").has_value());
  EXPECT_FALSE(table.serve("/user").has_value());
  const PageTable empty = table_of({});
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_FALSE(empty.serve("/").has_value());
  EXPECT_EQ(empty.find("/index.html"), nullptr);
}

TEST(PageTableGet, CorruptStreamsCountAsNothing) {
  std::vector<std::uint8_t> good = brotli("<p>about</p>");
  std::vector<std::uint8_t> truncated(good.begin(), good.end() - 2);
  std::vector<std::uint8_t> trailing = good;
  trailing.push_back(0x00);
  PageTable table({
      {"/index.html", brotli("start")},
      {"/about", {0xde, 0xad, 0xbe, 0xef}},  // not Brotli
      {"/about.html", good},
      {"/cut.html", truncated},
      {"/tail.html", trailing},
      {"/empty.txt", brotli("")},
      {"/nothing", {}},
  });
  EXPECT_EQ(table.find("/about")->path, "/about");
  EXPECT_FALSE(table.get("/about").has_value());
  EXPECT_FALSE(table.get("/cut.html").has_value());
  EXPECT_FALSE(table.get("/tail.html").has_value());
  EXPECT_FALSE(table.get("/nothing").has_value());
  EXPECT_FALSE(table.get("/missing").has_value());
  ASSERT_TRUE(table.get("/empty.txt").has_value());
  EXPECT_TRUE(table.get("/empty.txt")->empty());

  // "/about" is an entry but does not decompress: the next candidate answers.
  EXPECT_EQ(table.serve("/about")->path, "/about.html");
  EXPECT_EQ(text_of(table.serve("/about")->bytes), "<p>about</p>");
  EXPECT_EQ(table.serve("/cut")->path, "/index.html");
  EXPECT_EQ(table.serve("/tail")->path, "/index.html");

  // A broken start page leaves nothing to answer with.
  PageTable broken({{"/index.html", truncated}});
  EXPECT_FALSE(broken.serve("/").has_value());
}

TEST(PageTableGet, GrowsTheBufferForLargeFiles) {
  std::string big(3'000'000, 'a');
  for (std::size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>('a' + i % 26);
  PageTable table({{"/big.js", brotli(big)}});
  ASSERT_LT(table.find("/big.js")->stream.size(), big.size() / 10);
  auto bytes = table.get("/big.js");
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(text_of(*bytes), big);
}

TEST(PageTableLookup, FindsExactlyTheStoredPaths) {
  std::vector<std::string> paths;
  for (int i = 0; i < 2000; ++i) paths.push_back("/_app/immutable/chunks/" + std::to_string(i * 7919) + ".js");
  const PageTable table = table_of(paths);
  ASSERT_EQ(table.size(), paths.size());
  for (const std::string& p : paths) {
    const Entry* entry = table.find(p);
    ASSERT_NE(entry, nullptr) << p;
    EXPECT_EQ(entry->path, p);
  }
  for (std::string_view p : {"", "/", "/_app/immutable/chunks/1.js", "/_app/immutable/chunks/0.JS", "_app"}) {
    EXPECT_EQ(table.find(p), nullptr) << p;
  }
}

TEST(PageTableLookup, RefusesBadPaths) {
  EXPECT_THROW(table_of({"/a.js", "/b.js", "/a.js"}), std::invalid_argument);
  EXPECT_THROW(table_of({"a.js"}), std::invalid_argument);
  EXPECT_THROW(table_of({""}), std::invalid_argument);
}

TEST(PageTableLookup, KeepsScriptHashesAndNoPageHashes) {
  PageTable table({{"/index.html", brotli("x")}}, {"'sha256-abc='"});
  ASSERT_EQ(table.script_hashes().size(), 1u);
  EXPECT_EQ(table.script_hashes()[0], "'sha256-abc='");
  EXPECT_TRUE(table.page_hashes().empty());
  PageTable copy = table;  // shares the stored files
  EXPECT_EQ(text_of(*copy.get("/index.html")), "x");
}

TEST(ContentType, FollowsTheExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"/_app/immutable/entry/app.B1.js", "text/javascript"},
      {"/worker.mjs", "text/javascript"},
      {"/index.html", "text/html"},
      {"/_app/immutable/assets/0.css", "text/css"},
      {"/_app/version.json", "application/json"},
      {"/app.js.map", "application/json"},
      {"/favicon.png", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      {"/assets/bg.webp", "image/webp"},
      {"/photo.JPG", "image/jpeg"},
      {"/favicon.ico", "image/x-icon"},
      {"/font.woff2", "font/woff2"},
      {"/model.wasm", "application/wasm"},
      {"/robots.txt", "text/plain"},
      {"/archive.bin", "application/octet-stream"},
      {"/no-extension", "application/octet-stream"},
      {"/dir.js/file", "application/octet-stream"},
      {"/.js", "text/javascript"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(content_type_for(path), type) << path;
}

TEST(PercentDecode, ReplacesInvalidUtf8) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"/plain/path.js", "/plain/path.js"},
      {"%41%62", "Ab"},
      {"%2f%2F", "//"},
      {"%25", "%"},
      {"%", "%"},
      {"%4", "%4"},
      {"%zz%4g", "%zz%4g"},
      {"100%", "100%"},
      {"%C3%B1", "\xC3\xB1"},
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
      {"\xC3\xB1", "\xC3\xB1"},  // raw UTF-8 stays
      // invalid sequences: one U+FFFD per maximal invalid part
      {"%FF", fffd},
      {"\xFF", fffd},
      {"%80", fffd},
      {"%C3", fffd},
      {"%C3%28", fffd + "("},
      {"%E2%82", fffd},
      {"%E2%82x", fffd + "x"},
      {"%C0%AF", fffd + fffd},
      {"%ED%A0%80", fffd + fffd + fffd},
      {"%F4%90%80%80", fffd + fffd + fffd + fffd},
      {"%F0%9F%98", fffd},
      {"a%FFb%FEc", "a" + fffd + "b" + fffd + "c"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_decode(in), out) << in;
}

}  // namespace
}  // namespace zelvane::pagetable
