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

class HotkeyFacility {
 public:
  enum class KeyState { pressed, released };
  // Runs on the main thread for each press and each release.
  using Handler = std::function<void(const Hotkey&, KeyState)>;

  virtual ~HotkeyFacility() = default;

  // Parses every text first: if one fails, nothing is registered and its parse
  // error is answered. Then takes each combination in order; the first refusal
  // ends the call with its error, the combinations taken before it stay taken.
  // Nothing on success.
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
