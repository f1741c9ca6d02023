#include <gtest/gtest.h>

#include "zelvane/platform/hotkeys.h"
#include "zelvane/shortcuts_interceptor/models.h"

using zelvane::Hotkey;
using zelvane::parse_hotkey;

namespace {

std::string outcome(std::string_view text) {
  auto parsed = parse_hotkey(text);
  if (auto* error = std::get_if<std::string>(&parsed)) return "error: " + *error;
  return std::get<Hotkey>(parsed).name();
}

}  // namespace

TEST(HotkeyText, NamesAreWrittenBackInTheFixedOrder) {
  struct Case {
    const char* text;
    const char* name;
  } cases[] = {
      {"ctrl+shift+c", "shift+control+KeyC"},
      {"Alt+F4", "alt+F4"},
      {"super+alt+control+shift+KeyZ", "shift+control+alt+super+KeyZ"},
      {"CommandOrControl+1", "control+Digit1"},
      {"cmdorctrl+Digit9", "control+Digit9"},
      {"COMMAND+Tab", "super+Tab"},
      {"option+esc", "alt+Escape"},
      {"Shift+Up", "shift+ArrowUp"},
      {"ctrl + alt + delete", "control+alt+Delete"},
      {"PrintScreen", "PrintScreen"},
      {"c", "KeyC"},
      {"F24", "F24"},
      {"control+-", "control+Minus"},
      {"ctrl+NumPlus", "control+NumpadAdd"},
      {"shift+shift+space", "shift+Space"},
      // Codes from every section of the W3C list, in any letter case.
      {"ContextMenu", "ContextMenu"},
      {"ctrl+intlbackslash", "control+IntlBackslash"},
      {"IntlRo", "IntlRo"},
      {"IntlYen", "IntlYen"},
      {"NumpadComma", "NumpadComma"},
      {"alt+NumpadParenLeft", "alt+NumpadParenLeft"},
      {"BrowserBack", "BrowserBack"},
      {"LaunchMail", "LaunchMail"},
      {"MetaLeft", "MetaLeft"},
      {"shift+ControlRight", "shift+ControlRight"},
      {"Lang1", "Lang1"},
      {"KanaMode", "KanaMode"},
      {"Help", "Help"},
      {"Eject", "Eject"},
      {"WakeUp", "WakeUp"},
      {"Undo", "Undo"},
  };
  for (auto& c : cases) EXPECT_EQ(outcome(c.text), c.name) << c.text;
}

TEST(HotkeyText, BadTextsGiveTheirErrors) {
  const std::string format_tail = "\", a hotkey should have the modifiers first and only contain one main key";
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"ctrl++c", "Unexpected empty token while parsing hotkey: \"ctrl++c\""},
      {"ctrl+", "Unexpected empty token while parsing hotkey: \"ctrl+\""},
      {"ctrl+c+shift", "Unexpected hotkey string format: \"ctrl+c+shift" + format_tail},
      {"ctrl+c+v", "Unexpected hotkey string format: \"ctrl+c+v" + format_tail},
      {"ctrl+shift", "Unexpected hotkey string format: \"ctrl+shift" + format_tail},
      {"ctrl+bogus", "Couldn't recognize \"bogus\" as a valid key for hotkey"},
      {"F25", "Couldn't recognize \"F25\" as a valid key for hotkey"},
      {"F01", "Couldn't recognize \"F01\" as a valid key for hotkey"},
      {"ctrl", "Couldn't recognize \"ctrl\" as a valid key for hotkey"},
      {"", "Unexpected empty token while parsing hotkey: \"\""},
      {"   ", "Unexpected empty token while parsing hotkey: \"   \""},
  };
  for (auto& c : cases) EXPECT_EQ(outcome(c.text), "error: " + c.error) << c.text;
}

TEST(HotkeyText, IdsAreStableAndFollowTheCombination) {
  auto id = [](std::string_view text) { return std::get<Hotkey>(parse_hotkey(text)).id; };
  EXPECT_EQ(id("ctrl+shift+c"), id("SHIFT+CONTROL+KEYC"));
  EXPECT_NE(id("ctrl+shift+c"), id("ctrl+c"));
  EXPECT_NE(id("alt+F4"), id("alt+F5"));
  // Fixed for all runs and machines (FNV-1a of the name).
  EXPECT_EQ(id("Alt+F4"), 0x85127de7u) << std::hex << id("Alt+F4");
}

TEST(HotkeyText, ShortcutRecordKeepsKeyOrder) {
  EXPECT_EQ(to_json(zelvane::shortcuts_interceptor::Shortcut{7, "alt+F4"}).dump(), R"({"id":7,"name":"alt+F4"})");
}
