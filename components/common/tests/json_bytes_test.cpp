#include "zelvane/json_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

TEST(JsonByteArray, WritesTheBytesAsAJsonArrayOfNumbers) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{}, "[]"},
      {{0}, "[0]"},
      {{255}, "[255]"},
      {{137, 80, 78, 71}, "[137,80,78,71]"},
      {{0, 9, 10, 99, 100, 255}, "[0,9,10,99,100,255]"},
  };
  // Every value, as the JSON library writes the same array.
  std::vector<std::uint8_t> all(256 * 3);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i * 7);
  // One string throughout, its content replaced each time, the long text first.
  std::string out = "left over";
  zelvane::write_json_byte_array(all, out);
  EXPECT_EQ(out, nlohmann::json(all).dump());
  for (auto& c : cases) {
    zelvane::write_json_byte_array(c.bytes, out);
    EXPECT_EQ(out, c.text);
  }
}
