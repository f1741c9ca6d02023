#include "zelvane/process_listener/matching.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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

// A process whose executable cannot be read is known by the kernel's short
// name (at most 15 bytes, cut from the file name) and by the file name of its
// first argument.
TEST(Matching, ShortNameAndFirstArgument) {
  struct Case {
    const char* what;
    ProcessNames p;
    const char* entry;
    std::optional<std::string> kill, listed;
  } cases[] = {
      {"the executable's name", {"gnome-calculator", false, "", ""}, "gnome-calculator", "gnome-calculator",
       "gnome-calculator"},
      {"a cut short name, not compared as a prefix when the executable is known",
       {"gnome-calculato", false, "", ""}, "gnome-calculator", std::nullopt, std::nullopt},
      {"a cut short name", {"gnome-calculato", true, "gnome-calculato", ""}, "gnome-calculator", "gnome-calculato",
       "gnome-calculato"},
      {"a cut short name, other letter case", {"gnome-calculato", true, "gnome-calculato", ""}, "GNOME-Calculator",
       "gnome-calculato", std::nullopt},
      {"a cut short name of a .exe", {"gnome-calculato", true, "gnome-calculato", ""}, "gnome-calculator.exe",
       "gnome-calculato", "gnome-calculato"},
      {"a short name below full length is whole", {"calc", true, "calc", ""}, "calculator", std::nullopt,
       std::nullopt},
      {"a short name of exactly 15 bytes against an entry of 15", {"abcdefghij12345", true, "abcdefghij12345", ""},
       "abcdefghij12345", "abcdefghij12345", "abcdefghij12345"},
      {"a short name with the .exe removed", {"notepad", true, "notepad.exe", ""}, "notepad", "notepad", "notepad"},
      {"the first argument", {"other", true, "other", "gnome-calculator"}, "gnome-calculator", "gnome-calculator",
       "gnome-calculator"},
      {"the first argument, other letter case", {"other", true, "other", "gnome-calculator"}, "Gnome-Calculator",
       "gnome-calculator", std::nullopt},
      {"the first argument is preferred to a cut short name",
       {"gnome-calculato", true, "gnome-calculato", "gnome-calculator"}, "gnome-calculator", "gnome-calculator",
       "gnome-calculator"},
      {"a cut short name that differs", {"gnome-calculatr", true, "gnome-calculatr", ""}, "gnome-calculator",
       std::nullopt, std::nullopt},
      {"an empty first argument matches no empty entry", {"x", true, "x", ""}, "", std::nullopt, std::nullopt},
  };
  for (auto& c : cases) {
    EXPECT_EQ(matching_name(c.p, c.entry, kill_match), c.kill) << c.what;
    EXPECT_EQ(matching_name(c.p, c.entry, listing_match), c.listed) << c.what;
  }
}
