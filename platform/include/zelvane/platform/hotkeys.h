// The global hot-key facility: key combinations taken over system-wide, so that
// their presses reach this program instead of the application in front.
//
// Combination texts are modifier names first and exactly one key last, joined
// by "+", letters compared without regard to case:
//   modifiers  "SHIFT"; "CONTROL"/"CTRL"; "ALT"/"OPTION"; "SUPER"/"COMMAND"/"CMD";
//              "COMMANDORCONTROL"/"COMMANDORCTRL"/"CMDORCTRL"/"CMDORCONTROL" (Control here)
//   keys       W3C UI Events key codes with their short forms ("KEYC"/"C",
//              "DIGIT1"/"1", "ARROWUP"/"UP", "ESCAPE"/"ESC", "F1".."F24", ...)
// A combination is written back as "shift+", "control+", "alt+", "super+" (those
// present, in that order) and the key's code name: ctrl+shift+c -> shift+control+KeyC.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvane {

namespace hotkey_modifier {
inline constexpr unsigned kShift = 1u << 0;
inline constexpr unsigned kControl = 1u << 1;
inline constexpr unsigned kAlt = 1u << 2;
inline constexpr unsigned kSuper = 1u << 3;
}  // namespace hotkey_modifier

// One parsed combination.
struct Hotkey {
  unsigned modifiers = 0;  // hotkey_modifier bits
  std::string code;        // W3C key code name: "KeyC", "Digit1", "F4", "Tab"
  std::uint32_t id = 0;    // stable across runs: a hash of name()
  std::string name() const;
};

// Parses one combination text; the error is the text the pages receive.
std::variant<Hotkey, std::string> parse_hotkey(std::string_view text);

// Every key code name that combination texts accept ("KeyA", "Digit1", "F13",
// "BrowserStop", ...), once each.
std::vector<std::string> hotkey_code_names();

// A keyboard mapping as the X server gives it: the keysyms of each keycode
// from min_keycode on, per_keycode columns each (the levels of every group).
struct KeyboardMapping {
  std::uint8_t min_keycode = 8;
  std::uint8_t max_keycode = 255;
  int per_keycode = 0;
  std::vector<std::uint32_t> keysyms;
};

// The keycodes, in ascending order, that give the key of a code name on a
// mapping: every keycode that gives one of the key's symbols on any level or
// group (except a key whose first symbol is another code's), and the key's
// keycode on the standard keymap where it has one (F13-F24 are keycodes
// 191-202 there). Empty for a key that this mapping cannot deliver.
std::vector<std::uint8_t> keycodes_for(std::string_view code, const KeyboardMapping& mapping);

class HotkeyFacility {
 public:
  enum class KeyState { pressed, released };
  // Runs on the main thread for each press and each release.
  using Handler = std::function<void(const Hotkey&, KeyState)>;

  virtual ~HotkeyFacility() = default;

  // Parses every text first: if one fails, nothing is registered and its parse
  // error is answered. Then takes every combination of the list that can be
  // taken, in order: one that is refused (held by another program or already
  // by this one, or given by no key of this keyboard) leaves the others taken,
  // and the first refusal is answered. Nothing when every one was taken.
  virtual std::optional<std::string> register_all(const std::vector<std::string>& texts, Handler handler) = 0;

  // Gives back every combination held. Nothing on success (also when nothing
  // was held), else the first error; the registrations are forgotten either way.
  virtual std::optional<std::string> unregister_all() = 0;
};

// The facility of this platform. post_to_main runs a function on the main
// thread; presses and releases reach the handlers through it. Creating the
// facility needs no window system: it connects on the first registration.
std::unique_ptr<HotkeyFacility> make_hotkey_facility(std::function<void(std::function<void()>)> post_to_main);

}  // namespace zelvane
