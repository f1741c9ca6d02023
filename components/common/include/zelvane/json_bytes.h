// Bytes as the JSON text of an array of their values.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace zelvane {

// The bytes as the JSON text of an array of numbers, "[137,80,78,...]",
// written in one pass into `out` (its content is replaced, its storage kept).
void write_json_byte_array(std::span<const std::uint8_t> bytes, std::string& out);

}  // namespace zelvane
