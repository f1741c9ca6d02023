#include "base64.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <variant>

#include "frame_fixture.h"

namespace zelvane::analysis {
namespace {

struct DecodeCase {
  std::string input;
  std::string expected;  // the bytes, or the decoder's text when error is set
  bool error;
};

class Base64Decode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(Base64Decode, GivesBytesOrTheDecodersText) {
  const auto& c = GetParam();
  auto r = decode_base64(c.input);
  if (c.error) {
    ASSERT_TRUE(std::holds_alternative<Base64Error>(r)) << "decoded: " << std::get<std::string>(r);
    EXPECT_EQ(std::get<Base64Error>(r).text, c.expected);
  } else {
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << std::get<Base64Error>(r).text;
    EXPECT_EQ(std::get<std::string>(r), c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, Base64Decode,
                         ::testing::Values(
                             // Canonical texts.
                             DecodeCase{"", "", false}, DecodeCase{"Zg==", "f", false}, DecodeCase{"Zm8=", "fo", false},
                             DecodeCase{"Zm9v", "foo", false}, DecodeCase{"Zm9vYmFy", "foobar", false},
                             DecodeCase{"Zm9vYg==", "foob", false}, DecodeCase{"+/+/", "\xFB\xFF\xBF", false},
                             DecodeCase{"AAAA", std::string(3, '\0'), false},
                             // Padding missing or wrong.
                             DecodeCase{"Zg", "Invalid padding", true}, DecodeCase{"Zm8", "Invalid padding", true},
                             DecodeCase{"Zm9vYg", "Invalid padding", true}, DecodeCase{"Zg=", "Invalid padding", true},
                             // One symbol too many or too few.
                             DecodeCase{"Z", "Invalid input length: 1", true},
                             DecodeCase{"Zm9vY", "Invalid input length: 5", true},
                             // Padding in the wrong place.
                             DecodeCase{"=", "Invalid symbol 61, offset 0.", true},
                             DecodeCase{"====", "Invalid symbol 61, offset 0.", true},
                             DecodeCase{"Z===", "Invalid symbol 61, offset 1.", true},
                             DecodeCase{"Zg=a", "Invalid symbol 61, offset 2.", true},
                             DecodeCase{"Zg==Zg==", "Invalid symbol 61, offset 2.", true},
                             DecodeCase{"Zm9v=", "Invalid symbol 61, offset 4.", true},
                             DecodeCase{"Zg===", "Invalid symbol 61, offset 2.", true},
                             // Characters outside the alphabet: blanks, line breaks, URL-safe symbols,
                             // a data URL prefix, bytes above ASCII.
                             DecodeCase{"Zm 9v", "Invalid symbol 32, offset 2.", true},
                             DecodeCase{"Zm9v\n", "Invalid symbol 10, offset 4.", true},
                             // A trailing stray byte is named before an earlier one.
                             DecodeCase{"Z@9v\n", "Invalid symbol 10, offset 4.", true},
                             DecodeCase{"Zm9v\r\nZm9v", "Invalid symbol 13, offset 4.", true},
                             DecodeCase{"Zm-_", "Invalid symbol 45, offset 2.", true},
                             DecodeCase{"data:image/jpeg;base64,/9j/4A==", "Invalid symbol 58, offset 4.", true},
                             DecodeCase{"\xC3\xA9"
                                        "AA",
                                        "Invalid symbol 195, offset 0.", true},
                             // Bits of the last symbol that carry no data must be zero.
                             DecodeCase{"Zh==", "Invalid last symbol 104, offset 1.", true},
                             DecodeCase{"Zm9=", "Invalid last symbol 57, offset 2.", true},
                             DecodeCase{"Zm9vZh==", "Invalid last symbol 104, offset 5.", true}));

TEST(Base64Decode, RoundTripsEveryLengthOfRandomBytes) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 300; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    auto r = decode_base64(testing::encode_base64(bytes));
    ASSERT_TRUE(std::holds_alternative<std::string>(r)) << "length " << n;
    EXPECT_EQ(std::get<std::string>(r), bytes) << "length " << n;
  }
}

}  // namespace
}  // namespace zelvane::analysis
