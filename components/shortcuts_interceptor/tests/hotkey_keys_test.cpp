// Which keys every key name takes, on the standard keymap of a private X
// server: each name reaches at least one key, and two names share a key only
// where the keymap gives that key both their symbols.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "zelvane/platform/hotkeys.h"
#include "zelvane/testing/xvfb.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

using zelvane::KeyboardMapping;
using zelvane::keycodes_for;

namespace {

KeyboardMapping server_mapping() {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) throw std::runtime_error("cannot open the test display");
  int min = 0, max = 0, per = 0;
  XDisplayKeycodes(dpy, &min, &max);
  KeySym* syms = XGetKeyboardMapping(dpy, static_cast<KeyCode>(min), max - min + 1, &per);
  KeyboardMapping mapping{static_cast<std::uint8_t>(min), static_cast<std::uint8_t>(max), per, {}};
  for (int i = 0; i < (max - min + 1) * per; ++i) mapping.keysyms.push_back(static_cast<std::uint32_t>(syms[i]));
  XFree(syms);
  XCloseDisplay(dpy);
  return mapping;
}

class HotkeyKeys : public ::testing::Test {
 protected:
  zelvane::testing::Xvfb xvfb_;
  KeyboardMapping mapping_ = server_mapping();
};

// Keys without a keycode up to 255 on Linux, so that an X server delivers them
// only where a keymap gives their symbol to some key (Select, NumpadClear) or
// never: their names are accepted and refused at registration.
const std::set<std::string> kNotOnTheStandardKeymap = {
    "Fn",
    "FnLock",
    "Turbo",
    "Resume",
    "NumpadBackspace",
    "NumpadClearEntry",
    "NumpadHash",
    "NumpadMemoryAdd",
    "NumpadMemoryClear",
    "NumpadMemoryRecall",
    "NumpadMemoryStore",
    "NumpadMemorySubtract",
    "NumpadStar",
    "Select",
    "NumpadClear",
};

// Names that share keys on purpose: one key gives both names' symbol.
const std::set<std::set<std::string>> kSharing = {
    {"MetaLeft", "Super"},             // Super_L
    {"Katakana", "Lang3"},             // Katakana
    {"Hiragana", "Lang4"},             // Hiragana
    {"MediaPlay", "MediaPlayPause"},   // XF86AudioPlay on the play and the play/pause keys
    {"NumpadComma", "NumpadDecimal"},  // the keypad comma key gives KP_Decimal on a US layout
};

TEST_F(HotkeyKeys, EveryNameReachesAKeyAndNoKeyIsClaimedTwiceByAccident) {
  std::map<std::uint8_t, std::set<std::string>> claims;
  for (auto& code : zelvane::hotkey_code_names()) {
    SCOPED_TRACE(code);
    auto keycodes = keycodes_for(code, mapping_);
    if (kNotOnTheStandardKeymap.count(code)) {
      EXPECT_TRUE(keycodes.empty());
      continue;
    }
    EXPECT_FALSE(keycodes.empty()) << code << " reaches no key";
    for (auto k : keycodes) claims[k].insert(code);
  }
  for (auto& [keycode, names] : claims) {
    if (names.size() < 2) continue;
    EXPECT_TRUE(kSharing.count(names)) << "keycode " << int(keycode) << " is claimed by " << [&] {
      std::string all;
      for (auto& n : names) all += n + " ";
      return all;
    }();
  }
}

TEST_F(HotkeyKeys, KeysTheStandardKeymapNamesOtherwise) {
  struct Case {
    const char* code;
    std::vector<std::uint8_t> keycodes;
  } cases[] = {
      // F13-F24 give XF86Tools, XF86Launch5, ... (or nothing) on their keys.
      {"F13", {191}},
      {"F14", {192}},
      {"F18", {196}},
      {"F19", {197}},
      {"F24", {202}},
      {"BrowserRefresh", {181}},  // XF86Reload
      {"BrowserStop", {136}},     // the Stop key gives Cancel
      {"Abort", {231}},           // the Cancel key, not the Stop key
      // A symbol on another code's key at a shifted level stays that key's.
      {"IntlBackslash", {94}},  // not the comma key, whose shifted symbol is "less"
      {"Eject", {169, 170}},    // not the media stop key, which gives XF86Eject shifted
      {"Lang5", {93}},          // Zenkaku/Hankaku: no symbol on a US layout
      {"MediaPause", {209}},    // not the play/pause key, which gives it shifted
      // Every level counts: the keypad's Num Lock level, the second Alt key.
      {"NumpadDecimal", {91, 129}},
      {"Numpad1", {87}},
      {"AltLeft", {64, 204}},
      {"PrintScreen", {107, 218}},
      {"KeyA", {38}},
      {"F1", {67}},
  };
  for (auto& c : cases) EXPECT_EQ(keycodes_for(c.code, mapping_), c.keycodes) << c.code;
}

TEST(HotkeyKeyMapping, KeycodesOutsideTheMappingAreNeverGiven) {
  // A mapping of keycodes 8-100 only, and one with no keysyms at all.
  KeyboardMapping small{8, 100, 2, std::vector<std::uint32_t>(93 * 2, 0)};
  EXPECT_TRUE(keycodes_for("F13", small).empty());
  EXPECT_TRUE(keycodes_for("IntlRo", small) == std::vector<std::uint8_t>{97});
  EXPECT_TRUE(keycodes_for("KeyA", KeyboardMapping{}).empty());
  EXPECT_TRUE(keycodes_for("NoSuchKey", small).empty());
}

}  // namespace
