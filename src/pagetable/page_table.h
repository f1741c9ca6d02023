// The pages, embedded in the program: every file of the pages' build stored as
// one Brotli stream under its URL path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelvane::pagetable {

struct Served {
  std::vector<std::uint8_t> bytes;  // decompressed
  std::string content_type;
  std::string path;  // the table entry that answered
};

class PageTable;

// The table built from the pages' build output, as read-only data of the program.
const PageTable& embedded_pages();

}  // namespace zelvane::pagetable
