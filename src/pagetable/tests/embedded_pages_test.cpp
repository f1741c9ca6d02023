// The table embedded from the pages' build: every file is there and
// decompresses to its bytes, and the script hashes match the scripts.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "page_table.h"

namespace zelvane::pagetable {
namespace {

namespace fs = std::filesystem;

// Computes the hash separately from the generator, so the test compares two results. A 32-byte
// digest encodes to 44 characters plus a terminating NUL, which fits the 64-byte buffer.
std::string script_hash(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr), 1);
  unsigned char base64[64] = {};
  int n = EVP_EncodeBlock(base64, digest, static_cast<int>(size));
  return "'sha256-" + std::string(reinterpret_cast<char*>(base64), static_cast<std::size_t>(n)) + "'";
}

TEST(EmbeddedPages, ScriptHashesMatchTheDecompressedScripts) {
  const PageTable& table = embedded_pages();
  std::vector<std::string> expected;
  for (const Entry& entry : table.entries()) {
    if (!entry.path.ends_with(".js")) continue;
    auto bytes = table.get(entry.path);
    ASSERT_TRUE(bytes.has_value()) << entry.path;
    expected.push_back(script_hash(*bytes));
  }
  std::vector<std::string> stored(table.script_hashes().begin(), table.script_hashes().end());
  ASSERT_FALSE(expected.empty());
  // 53 is two quotes, the 7 characters of "sha256-" and 44 of Base64.
  for (const std::string& h : stored) EXPECT_EQ(h.size(), 53u) << h;
  // Sorting both sides makes the comparison independent of order, while a missing, extra or
  // repeated hash still fails.
  std::sort(expected.begin(), expected.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, expected);
  EXPECT_TRUE(table.page_hashes().empty());
}

// Reads the build directory when the test runs, so it fails if the pages changed after the table
// was generated.
TEST(EmbeddedPages, HoldsEveryFileOfThePagesBuild) {
  const PageTable& table = embedded_pages();
  std::size_t files = 0;
  for (const auto& item : fs::recursive_directory_iterator(ZELVANE_PAGES_DIR)) {
    if (!item.is_regular_file()) continue;
    ++files;
    std::string path = "/" + fs::relative(item.path(), ZELVANE_PAGES_DIR).generic_string();
    std::ifstream in(item.path(), std::ios::binary);
    std::vector<std::uint8_t> on_disk{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    auto bytes = table.get(path);
    ASSERT_TRUE(bytes.has_value()) << path << " is not embedded (pages rebuilt without rebuilding the program?)";
    EXPECT_EQ(*bytes, on_disk) << path << " differs from the pages build (rebuild the program)";
  }
  // Every file was found above under its own path, so equal counts mean the table has no further
  // entries.
  EXPECT_EQ(table.size(), files);
}

TEST(EmbeddedPages, ServesTheStartPageAndModuleScripts) {
  const PageTable& table = embedded_pages();
  // "/" and "" become "index.html" inside serve. "/INDEX.HTML" misses because lookup is
  // case-sensitive and, like the "/user" paths, reaches the last candidate, "/index.html".
  for (const char* request : {"/", "", "/index.html", "/user", "/user/1/2/etapas/", "/INDEX.HTML"}) {
    auto served = table.serve(request);
    ASSERT_TRUE(served.has_value()) << request;
    EXPECT_EQ(served->path, "/index.html") << request;
    EXPECT_EQ(served->content_type, "text/html");
    std::string html(served->bytes.begin(), served->bytes.end());
    EXPECT_NE(html.find("/_app/immutable/entry/start."), std::string::npos);
  }
  std::size_t scripts = 0;
  for (const Entry& entry : table.entries()) {
    if (!entry.path.ends_with(".js")) continue;
    ++scripts;
    auto served = table.serve(entry.path);
    ASSERT_TRUE(served.has_value());
    // A script must be answered by its own entry; falling through to the start page would return
    // HTML for it.
    EXPECT_EQ(served->path, entry.path);
    EXPECT_EQ(served->content_type, "text/javascript");
  }
  EXPECT_EQ(scripts, table.script_hashes().size());
  // Repeated calls must return the same object, not a fresh table.
  EXPECT_EQ(&embedded_pages(), &table);
}

}  // namespace
}  // namespace zelvane::pagetable
