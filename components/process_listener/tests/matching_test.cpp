#include "zelvane/process_listener/matching.h"

#include <gtest/gtest.h>

#include "zelvane/process_listener/models.h"

using namespace zelvane::process_listener;

TEST(Matching, NormalisedNameRemovesOneLowerCaseExe) {
  struct Case {
    const char* name;
    const char* expected;
  } cases[] = {
      {"notepad.exe", "notepad"},
      {"tool.exe.exe", "tool.exe"},
      {"APP.EXE", "APP.EXE"},
      {"app.Exe", "app.Exe"},
      {".exe", ""},
      {"exe", "exe"},
      {"sleep", "sleep"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(normalised_name(c.name), c.expected) << c.name;
}

TEST(Matching, KillMatchIgnoresOnlyAsciiLetterCase) {
  struct Case {
    const char* name;
    const char* entry;
    bool kill;
    bool listed;
  } cases[] = {
      {"notepad", "notepad", true, true},
      {"notepad", "NOTEPAD", true, false},
      {"notepad", "notepad.exe", false, false},
      {"CHROME.EXE", "chrome.exe", true, false},
      {"Ä", "ä", false, false},  // non-ASCII letters compare exactly
      {"a_b", "A_B", true, false},
      {"a[b", "A{B", false, false},  // '[' and '{' differ, though they are 0x20 apart
      {"notepad", "notepa", false, false},
      {"", "", true, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(kill_match(c.name, c.entry), c.kill) << c.name << " / " << c.entry;
    EXPECT_EQ(listing_match(c.name, c.entry), c.listed) << c.name << " / " << c.entry;
  }
}

TEST(Matching, NameThatIsNotUtf8ReadsAsEmpty) {
  struct Case {
    std::string raw;
    std::string expected;
  } cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"\xf0\x9f\x98\x80.exe", "\xf0\x9f\x98\x80.exe"},
      {"bad\xff", ""},
      {"\xc3", ""},              // cut short
      {"\xc0\xaf", ""},          // overlong
      {"\xed\xa0\x80", ""},      // surrogate
      {"\xf4\x90\x80\x80", ""},  // above U+10FFFF
  };
  for (auto& c : cases) EXPECT_EQ(name_text(c.raw), c.expected);
}

TEST(Models, WriteKeysInDeclarationOrder) {
  EXPECT_EQ(to_json(Process{"42", "notepad"}).dump(), R"({"id":"42","name":"notepad"})");
  EXPECT_EQ(to_json(RunningProcessesStatus{{"bash"}, {"notepad"}}).dump(),
            R"({"runningProgramsAllowed":["bash"],"runningProcessesNotAllowed":["notepad"]})");
}
