/*
 * Runs one table of byte strings through utf8_error and utf8_lossy, so that the fault message and
 * the repaired text are checked against the same input.
 */
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace zelvane::analysis {
namespace {

struct Utf8Case {
  std::string bytes;
  std::string error;  // empty: valid
  std::string lossy;
};

class Utf8 : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8, NamesTheFaultAndReplacesEachMaximalSubpart) {
  const auto& c = GetParam();
  // A valid input gives nullopt, which value_or turns into the empty error of the table.
  EXPECT_EQ(utf8_error(c.bytes).value_or(""), c.error);
  EXPECT_EQ(utf8_lossy(c.bytes), c.lossy);
}

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

// E2 82 is a good start cut short by 'x', so both bytes share one U+FFFD; after ED the second byte
// may reach only 9F, so ED, A0 and 80 fail one by one and give three.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8,
    ::testing::Values(Utf8Case{"", "", ""}, Utf8Case{"plain é € 𝄞", "", "plain é € 𝄞"},
                      Utf8Case{"a\xFF"
                               "b",
                               "invalid utf-8 sequence of 1 bytes from index 1", "a" + R + "b"},
                      Utf8Case{"\xE2\x82x", "invalid utf-8 sequence of 2 bytes from index 0", R + "x"},
                      Utf8Case{"\xC0\xAF", "invalid utf-8 sequence of 1 bytes from index 0", R + R},
                      Utf8Case{"\xED\xA0\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R},
                      Utf8Case{"\xF4\x90\x80\x80", "invalid utf-8 sequence of 1 bytes from index 0", R + R + R + R},
                      Utf8Case{"ok\xF0\x9F\x98", "incomplete utf-8 byte sequence from index 2", "ok" + R}));

}  // namespace
}  // namespace zelvane::analysis
