// Global hot keys on X11, over a connection and an event thread of their own.
//
// A combination is taken with a passive key grab on the root window: the X
// server then delivers its presses to this connection and to no other client.
// Grabs match the modifier state exactly, so each combination is grabbed with
// every set of the lock modifiers on (Caps Lock, and Num Lock and Scroll Lock
// where the keymap makes them modifiers), on every key that gives its symbol.
//
// Key names are W3C UI Events key codes (physical positions). X grabs work on
// keycodes, which the server's keymap relates to keysyms; each code is turned
// into the keysym its key carries on a US layout, and that keysym into the
// keycode of the current keymap.
//
// XCB rather than Xlib: its checked requests give each grab's error to the
// caller, where Xlib would send it to a process-wide error handler.
#include <X11/Sunkeysym.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "zelvane/platform/hotkeys.h"

namespace zelvane {

// ---------------------------------------------------------------------------
// Error texts (the pages receive them unchanged).

namespace {
namespace hotkey_errors {

std::string empty_token(std::string_view text) {
  return "Unexpected empty token while parsing hotkey: \"" + std::string(text) + "\"";
}
std::string invalid_format(std::string_view text) {
  return "Unexpected hotkey string format: \"" + std::string(text) +
         "\", a hotkey should have the modifiers first and only contain one main key";
}
std::string unknown_key(std::string_view token) {
  return "Couldn't recognize \"" + std::string(token) + "\" as a valid key for hotkey";
}
std::string unable_to_register(std::string_view reason) { return "Unable to register hotkey: " + std::string(reason); }
std::string already_registered(const Hotkey& hotkey) { return "HotKey already registered: " + hotkey.name(); }
std::string failed_to_unregister(std::string_view reason) {
  return "Failed to unregister hotkey: " + std::string(reason);
}

}  // namespace hotkey_errors
}  // namespace

// ---------------------------------------------------------------------------
// Combination texts.

namespace {

struct KeyName {
  const char* code;      // the W3C code name
  std::uint32_t keysym;  // what the key carries on a US layout, or 0
  std::uint8_t keycode;  // the key's usual X keycode, for keys without a keysym of their own
  const char* aliases[4];
};

// Letters, digits and F1-F24 are built in code_for(); the rest is this table:
// every other code of the W3C UI Events list, and the media codes that
// keyboards commonly add. A code whose key carries no keysym of its own on any
// common layout names the key's usual X keycode instead (evdev code + 8).
constexpr KeyName kKeys[] = {
    // Writing-system keys.
    {"Backquote", XK_grave, 0, {"`"}},
    {"Backslash", XK_backslash, 0, {"\\"}},
    {"BracketLeft", XK_bracketleft, 0, {"["}},
    {"BracketRight", XK_bracketright, 0, {"]"}},
    {"Comma", XK_comma, 0, {","}},
    {"Equal", XK_equal, 0, {"="}},
    {"IntlBackslash", XK_less, 0, {}},
    {"IntlRo", 0, 97, {}},
    {"IntlYen", 0, 132, {}},
    {"Minus", XK_minus, 0, {"-"}},
    {"Period", XK_period, 0, {"."}},
    {"Quote", XK_apostrophe, 0, {"'"}},
    {"Semicolon", XK_semicolon, 0, {";"}},
    {"Slash", XK_slash, 0, {"/"}},
    // Functional keys.
    {"AltLeft", XK_Alt_L, 0, {}},
    {"AltRight", XK_Alt_R, 0, {}},
    {"Backspace", XK_BackSpace, 0, {}},
    {"CapsLock", XK_Caps_Lock, 0, {}},
    {"ContextMenu", XK_Menu, 0, {}},
    {"ControlLeft", XK_Control_L, 0, {}},
    {"ControlRight", XK_Control_R, 0, {}},
    {"Enter", XK_Return, 0, {}},
    {"MetaLeft", XK_Super_L, 0, {}},
    {"MetaRight", XK_Super_R, 0, {}},
    {"ShiftLeft", XK_Shift_L, 0, {}},
    {"ShiftRight", XK_Shift_R, 0, {}},
    {"Space", XK_space, 0, {}},
    {"Tab", XK_Tab, 0, {}},
    {"Convert", XK_Henkan, 0, {}},
    {"KanaMode", XK_Hiragana_Katakana, 0, {}},
    {"Lang1", XK_Hangul, 0, {}},
    {"Lang2", XK_Hangul_Hanja, 0, {}},
    {"Lang3", XK_Katakana, 0, {}},
    {"Lang4", XK_Hiragana, 0, {}},
    {"Lang5", XK_Zenkaku_Hankaku, 0, {}},
    {"NonConvert", XK_Muhenkan, 0, {}},
    // Control pad and arrows.
    {"Delete", XK_Delete, 0, {}},
    {"End", XK_End, 0, {}},
    {"Help", XK_Help, 0, {}},
    {"Home", XK_Home, 0, {}},
    {"Insert", XK_Insert, 0, {}},
    {"PageDown", XK_Page_Down, 0, {}},
    {"PageUp", XK_Page_Up, 0, {}},
    {"ArrowDown", XK_Down, 0, {"DOWN"}},
    {"ArrowLeft", XK_Left, 0, {"LEFT"}},
    {"ArrowRight", XK_Right, 0, {"RIGHT"}},
    {"ArrowUp", XK_Up, 0, {"UP"}},
    // Numpad.
    {"NumLock", XK_Num_Lock, 0, {}},
    {"Numpad0", XK_KP_0, 0, {"NUM0"}},
    {"Numpad1", XK_KP_1, 0, {"NUM1"}},
    {"Numpad2", XK_KP_2, 0, {"NUM2"}},
    {"Numpad3", XK_KP_3, 0, {"NUM3"}},
    {"Numpad4", XK_KP_4, 0, {"NUM4"}},
    {"Numpad5", XK_KP_5, 0, {"NUM5"}},
    {"Numpad6", XK_KP_6, 0, {"NUM6"}},
    {"Numpad7", XK_KP_7, 0, {"NUM7"}},
    {"Numpad8", XK_KP_8, 0, {"NUM8"}},
    {"Numpad9", XK_KP_9, 0, {"NUM9"}},
    {"NumpadAdd", XK_KP_Add, 0, {"NUMADD", "NUMPADPLUS", "NUMPLUS"}},
    {"NumpadBackspace", 0, 0, {}},
    {"NumpadClear", XK_Clear, 0, {}},
    {"NumpadClearEntry", 0, 0, {}},
    {"NumpadComma", XK_KP_Separator, 129, {}},
    {"NumpadDecimal", XK_KP_Decimal, 0, {"NUMDECIMAL"}},
    {"NumpadDivide", XK_KP_Divide, 0, {"NUMDIVIDE"}},
    {"NumpadEnter", XK_KP_Enter, 0, {"NUMENTER"}},
    {"NumpadEqual", XK_KP_Equal, 0, {"NUMEQUAL"}},
    {"NumpadHash", 0, 0, {}},
    {"NumpadMemoryAdd", 0, 0, {}},
    {"NumpadMemoryClear", 0, 0, {}},
    {"NumpadMemoryRecall", 0, 0, {}},
    {"NumpadMemoryStore", 0, 0, {}},
    {"NumpadMemorySubtract", 0, 0, {}},
    {"NumpadMultiply", XK_KP_Multiply, 0, {"NUMMULTIPLY"}},
    {"NumpadParenLeft", 0, 187, {}},
    {"NumpadParenRight", 0, 188, {}},
    {"NumpadStar", 0, 0, {}},
    {"NumpadSubtract", XK_KP_Subtract, 0, {"NUMSUBTRACT"}},
    // Function section.
    {"Escape", XK_Escape, 0, {"ESC"}},
    {"Fn", 0, 0, {}},
    {"FnLock", 0, 0, {}},
    {"PrintScreen", XK_Print, 0, {}},
    {"ScrollLock", XK_Scroll_Lock, 0, {}},
    {"Pause", XK_Pause, 0, {"PAUSEBREAK"}},
    // Media keys.
    {"BrowserBack", XF86XK_Back, 0, {}},
    {"BrowserFavorites", XF86XK_Favorites, 0, {}},
    {"BrowserForward", XF86XK_Forward, 0, {}},
    {"BrowserHome", XF86XK_HomePage, 0, {}},
    {"BrowserRefresh", XF86XK_Refresh, 0, {}},
    {"BrowserSearch", XF86XK_Search, 0, {}},
    {"BrowserStop", XF86XK_Stop, 0, {}},
    {"Eject", XF86XK_Eject, 0, {}},
    {"LaunchApp1", XF86XK_MyComputer, 0, {}},
    {"LaunchApp2", XF86XK_Calculator, 0, {}},
    {"LaunchMail", XF86XK_Mail, 0, {}},
    {"MediaFastForward", XF86XK_AudioForward, 0, {}},
    {"MediaPause", XF86XK_AudioPause, 0, {}},
    {"MediaPlay", XF86XK_AudioPlay, 0, {}},
    {"MediaPlayPause", XF86XK_AudioPlay, 0, {}},
    {"MediaRecord", XF86XK_AudioRecord, 0, {}},
    {"MediaRewind", XF86XK_AudioRewind, 0, {}},
    {"MediaSelect", XF86XK_AudioMedia, 0, {}},
    {"MediaStop", XF86XK_AudioStop, 0, {}},
    {"MediaTrackNext", XF86XK_AudioNext, 0, {}},
    {"MediaTrackPrevious", XF86XK_AudioPrev, 0, {}},
    {"Power", XF86XK_PowerOff, 0, {}},
    {"Sleep", XF86XK_Sleep, 0, {}},
    {"AudioVolumeDown", XF86XK_AudioLowerVolume, 0, {"VOLUMEDOWN"}},
    {"AudioVolumeMute", XF86XK_AudioMute, 0, {"VOLUMEMUTE"}},
    {"AudioVolumeUp", XF86XK_AudioRaiseVolume, 0, {"VOLUMEUP"}},
    {"WakeUp", XF86XK_WakeUp, 0, {}},
    // Legacy, non-standard and special keys.
    {"Hyper", XK_Hyper_L, 0, {}},
    {"Super", XK_Super_L, 0, {}},
    {"Turbo", 0, 0, {}},
    {"Abort", XK_Cancel, 0, {}},
    {"Resume", 0, 0, {}},
    {"Suspend", XF86XK_Suspend, 0, {}},
    {"Again", XK_Redo, 0, {}},
    {"Copy", XF86XK_Copy, 0, {}},
    {"Cut", XF86XK_Cut, 0, {}},
    {"Find", XK_Find, 0, {}},
    {"Open", XF86XK_Open, 0, {}},
    {"Paste", XF86XK_Paste, 0, {}},
    {"Props", SunXK_Props, 138, {}},
    {"Select", XK_Select, 0, {}},
    {"Undo", XK_Undo, 0, {}},
    {"Hiragana", XK_Hiragana, 0, {}},
    {"Katakana", XK_Katakana, 0, {}},
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The code name of an upper-cased key token, or nothing.
std::optional<std::string> code_for(const std::string& token) {
  auto letter = [](const std::string& t) { return t.size() == 1 && t[0] >= 'A' && t[0] <= 'Z'; };
  auto digit = [](const std::string& t) { return t.size() == 1 && t[0] >= '0' && t[0] <= '9'; };
  if (letter(token)) return "Key" + token;
  if (token.starts_with("KEY") && letter(token.substr(3))) return "Key" + token.substr(3);
  if (digit(token)) return "Digit" + token;
  if (token.starts_with("DIGIT") && digit(token.substr(5))) return "Digit" + token.substr(5);
  if (token.size() >= 2 && token.size() <= 3 && token[0] == 'F' && std::isdigit(static_cast<unsigned char>(token[1])) &&
      token[1] != '0') {
    int n = std::atoi(token.c_str() + 1);
    if (n >= 1 && n <= 24 && std::to_string(n) == token.substr(1)) return token;
  }
  for (auto& k : kKeys) {
    if (upper(k.code) == token) return std::string(k.code);
    for (auto* alias : k.aliases)
      if (alias && token == alias) return std::string(k.code);
  }
  return std::nullopt;
}

// What identifies the key of a code name that code_for() gave: the keysym it
// carries, and for keys without one of their own, its usual keycode.
struct KeyIdentity {
  std::uint32_t keysym = 0;
  std::uint8_t keycode = 0;
};

KeyIdentity key_for(const std::string& code) {
  if (code.starts_with("Key") && code.size() == 4) return {static_cast<std::uint32_t>(XK_a + (code[3] - 'A'))};
  if (code.starts_with("Digit")) return {static_cast<std::uint32_t>(XK_0 + (code[5] - '0'))};
  if (code[0] == 'F' && code.size() <= 3 && std::isdigit(static_cast<unsigned char>(code[1])))
    return {static_cast<std::uint32_t>(XK_F1 + (std::atoi(code.c_str() + 1) - 1))};
  for (auto& k : kKeys)
    if (code == k.code) return {k.keysym, k.keycode};
  return {};
}

std::optional<unsigned> modifier_for(const std::string& token) {
  using namespace hotkey_modifier;
  if (token == "OPTION" || token == "ALT") return kAlt;
  if (token == "CONTROL" || token == "CTRL") return kControl;
  if (token == "COMMAND" || token == "CMD" || token == "SUPER") return kSuper;
  if (token == "SHIFT") return kShift;
  // "Command on macOS, Control elsewhere".
  if (token == "COMMANDORCONTROL" || token == "COMMANDORCTRL" || token == "CMDORCTRL" || token == "CMDORCONTROL")
    return kControl;
  return std::nullopt;
}

// FNV-1a: small, and the same in every run and on every machine.
std::uint32_t stable_id(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::string Hotkey::name() const {
  using namespace hotkey_modifier;
  std::string out;
  if (modifiers & kShift) out += "shift+";
  if (modifiers & kControl) out += "control+";
  if (modifiers & kAlt) out += "alt+";
  if (modifiers & kSuper) out += "super+";
  return out + code;
}

std::variant<Hotkey, std::string> parse_hotkey(std::string_view text) {
  std::vector<std::string_view> tokens;
  for (std::size_t start = 0;;) {
    auto plus = text.find('+', start);
    tokens.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Hotkey hotkey;
  std::optional<std::string> code;
  if (tokens.size() == 1) {
    // A lone key, no modifiers; an empty or blank text is an empty token.
    if (trim(tokens[0]).empty()) return hotkey_errors::empty_token(text);
    code = code_for(upper(trim(tokens[0])));
    if (!code) return hotkey_errors::unknown_key(trim(tokens[0]));
  } else {
    for (auto raw : tokens) {
      auto token = trim(raw);
      if (token.empty()) return hotkey_errors::empty_token(text);
      // Anything after the key: a second key, or a modifier out of place.
      if (code) return hotkey_errors::invalid_format(text);
      auto up = upper(token);
      if (auto m = modifier_for(up)) {
        hotkey.modifiers |= *m;
        continue;
      }
      code = code_for(up);
      if (!code) return hotkey_errors::unknown_key(token);
    }
    if (!code) return hotkey_errors::invalid_format(text);
  }
  hotkey.code = *code;
  hotkey.id = stable_id(hotkey.name());
  return hotkey;
}

// ---------------------------------------------------------------------------
// The X11 facility.

namespace {

constexpr std::uint8_t kBadAccess = 10;
constexpr std::uint32_t kQuitMessage = 0x5a51u;

std::string x_error_text(std::uint8_t code) {
  static const char* const names[] = {"",          "BadRequest", "BadValue",         "BadWindow", "BadPixmap",
                                      "BadAtom",   "BadCursor",  "BadFont",          "BadMatch",  "BadDrawable",
                                      "BadAccess", "BadAlloc",   "BadColor",         "BadGC",     "BadIDChoice",
                                      "BadName",   "BadLength",  "BadImplementation"};
  std::string name = code < std::size(names) ? names[code] : "error";
  return "the X server answered " + name + " (" + std::to_string(code) + ")";
}

// The server's keyboard mapping, read once per registration call.
class Keymap {
 public:
  explicit Keymap(xcb_connection_t* conn) {
    const xcb_setup_t* setup = xcb_get_setup(conn);
    min_ = setup->min_keycode;
    max_ = setup->max_keycode;
    auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    reply_ = xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, min_, count), nullptr);
    if (reply_) {
      syms_ = xcb_get_keyboard_mapping_keysyms(reply_);
      per_ = reply_->keysyms_per_keycode;
      total_ = xcb_get_keyboard_mapping_keysyms_length(reply_);
    }
    auto* mods = xcb_get_modifier_mapping_reply(conn, xcb_get_modifier_mapping(conn), nullptr);
    if (mods) {
      auto* codes = xcb_get_modifier_mapping_keycodes(mods);
      for (int m = 0; m < 8; ++m)
        for (int k = 0; k < mods->keycodes_per_modifier; ++k)
          modifier_of_[codes[m * mods->keycodes_per_modifier + k]] |= 1u << m;
      free(mods);
    }
  }
  ~Keymap() { free(reply_); }
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  bool ok() const { return reply_ != nullptr; }

  // Every keycode carrying keysym in the first column (shift level) where any
  // key carries it: a keyboard may have several keys for one symbol (two Print
  // keys, two Enter keys on some layouts), and each must be taken.
  // A keypad symbol (KP_1, KP_Decimal) sits on the Num Lock level of its
  // key, so the first two columns count alike for those.
  std::vector<xcb_keycode_t> keycodes(std::uint32_t keysym) const {
    std::vector<xcb_keycode_t> out;
    if (!per_ || !keysym) return out;
    const bool keypad = keysym >= XK_KP_Space && keysym <= XK_KP_Equal;
    for (int column = 0; column < per_ && out.empty(); ++column)
      for (int i = 0; i < total_; i += per_) {
        const bool here = syms_[i + column] == keysym || (keypad && column == 0 && per_ > 1 && syms_[i + 1] == keysym);
        if (here) out.push_back(static_cast<xcb_keycode_t>(min_ + i / per_));
      }
    return out;
  }

  // The keys of a code: those carrying its keysym, else its usual keycode when
  // this keyboard has it.
  std::vector<xcb_keycode_t> keycodes(const KeyIdentity& key) const {
    auto out = keycodes(key.keysym);
    if (out.empty() && key.keycode >= min_ && key.keycode <= max_) out.push_back(key.keycode);
    return out;
  }

  xcb_keycode_t keycode(std::uint32_t keysym) const {
    auto codes = keycodes(keysym);
    return codes.empty() ? 0 : codes.front();
  }

  // The modifier bit that a key with keysym sets, or fallback when none does.
  std::uint16_t modifier_mask(std::uint32_t keysym, std::uint16_t fallback) const {
    xcb_keycode_t code = keycode(keysym);
    return code && modifier_of_[code] ? static_cast<std::uint16_t>(modifier_of_[code]) : fallback;
  }

 private:
  xcb_get_keyboard_mapping_reply_t* reply_ = nullptr;
  const xcb_keysym_t* syms_ = nullptr;
  int per_ = 0;
  int total_ = 0;
  xcb_keycode_t min_ = 0;
  xcb_keycode_t max_ = 0;
  unsigned modifier_of_[256] = {};
};

class X11HotkeyFacility final : public HotkeyFacility {
 public:
  explicit X11HotkeyFacility(std::function<void(std::function<void()>)> post_to_main)
      : post_to_main_(std::move(post_to_main)) {}

  ~X11HotkeyFacility() override {
    std::lock_guard lock(mutex_);
    disconnect();
  }

  std::optional<std::string> register_all(const std::vector<std::string>& texts, Handler handler) override {
    std::vector<Hotkey> hotkeys;
    for (auto& text : texts) {
      auto parsed = parse_hotkey(text);
      if (auto* error = std::get_if<std::string>(&parsed)) return *error;
      hotkeys.push_back(std::get<Hotkey>(std::move(parsed)));
    }
    if (hotkeys.empty()) return std::nullopt;

    std::lock_guard lock(mutex_);
    if (auto error = connect()) return hotkey_errors::unable_to_register(*error);
    Keymap keymap(conn_);
    if (!keymap.ok()) return hotkey_errors::unable_to_register("the keyboard mapping could not be read");
    const std::uint16_t alt = keymap.modifier_mask(XK_Alt_L, XCB_MOD_MASK_1);
    const std::uint16_t super = keymap.modifier_mask(XK_Super_L, XCB_MOD_MASK_4);
    // The lock modifiers a press may carry without changing the combination:
    // Caps Lock, and Num Lock and Scroll Lock where the keymap makes them
    // modifiers (never one of the bits the combinations use).
    const std::uint16_t used = XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | alt | super;
    const std::uint16_t locks = (XCB_MOD_MASK_LOCK | keymap.modifier_mask(XK_Num_Lock, XCB_MOD_MASK_2) |
                                 keymap.modifier_mask(XK_Scroll_Lock, 0)) &
                                ~used;

    // Every combination that can be taken is taken, so that one held by the
    // window manager or another program leaves the rest of the list blocked;
    // the first refusal is the answer.
    std::optional<std::string> result;
    auto refuse = [&result](std::string text) {
      if (!result) result = std::move(text);
    };
    for (auto& hotkey : hotkeys) {
      if (holds(hotkey)) {
        refuse(hotkey_errors::already_registered(hotkey));
        continue;
      }
      auto keycodes = keymap.keycodes(key_for(hotkey.code));
      if (keycodes.empty()) {
        refuse(hotkey_errors::unable_to_register("no key of this keyboard gives " + hotkey.code));
        continue;
      }
      using namespace hotkey_modifier;
      std::uint16_t mods = (hotkey.modifiers & kShift ? XCB_MOD_MASK_SHIFT : 0) |
                           (hotkey.modifiers & kControl ? XCB_MOD_MASK_CONTROL : 0) |
                           (hotkey.modifiers & kAlt ? alt : 0) | (hotkey.modifiers & kSuper ? super : 0);
      Registration r{hotkey, std::move(keycodes), variants(mods, locks), handler};
      if (auto error = grab(r)) {
        refuse(*error == kBadAccess
                   ? hotkey_errors::already_registered(hotkey)
                   : hotkey_errors::unable_to_register(x_error_text(*error) + " for " + hotkey.name()));
        continue;
      }
      std::lock_guard table(table_mutex_);
      registrations_.push_back(std::move(r));
    }
    return result;
  }

  std::optional<std::string> unregister_all() override {
    std::lock_guard lock(mutex_);
    std::vector<Registration> held;
    {
      std::lock_guard table(table_mutex_);
      held.swap(registrations_);
    }
    std::optional<std::string> result;
    if (!held.empty() && (!conn_ || xcb_connection_has_error(conn_)))
      result = hotkey_errors::failed_to_unregister("the connection to the X display is lost");
    else
      for (auto& r : held)
        if (auto error = ungrab(r); error && !result)
          result = hotkey_errors::failed_to_unregister(x_error_text(*error) + " for " + r.hotkey.name());
    return result;
  }

 private:
  struct Registration {
    Hotkey hotkey;
    std::vector<xcb_keycode_t> keycodes;  // every key that gives the combination's key
    std::vector<std::uint16_t> states;    // its modifiers with each set of the ignored locks
    Handler handler;
  };

  bool holds(const Hotkey& hotkey) {
    std::lock_guard table(table_mutex_);
    for (auto& r : registrations_)
      if (r.hotkey.modifiers == hotkey.modifiers && r.hotkey.code == hotkey.code) return true;
    return false;
  }

  // The combination's modifiers with every subset of the ignored locks.
  static std::vector<std::uint16_t> variants(std::uint16_t mods, std::uint16_t locks) {
    std::vector<std::uint16_t> out;
    // Each subset of the lock bits, counted through with the usual bit trick.
    for (std::uint16_t subset = locks;; subset = static_cast<std::uint16_t>((subset - 1) & locks)) {
      out.push_back(static_cast<std::uint16_t>(mods | subset));
      if (subset == 0) break;
    }
    return out;
  }

  // Grabs every key in every state; on an error gives back those taken and
  // answers its code.
  std::optional<std::uint8_t> grab(const Registration& r) {
    std::vector<std::pair<xcb_keycode_t, std::uint16_t>> grabs;
    for (auto k : r.keycodes)
      for (auto m : r.states) grabs.push_back({k, m});
    std::vector<xcb_void_cookie_t> cookies;
    for (auto [k, m] : grabs)
      cookies.push_back(xcb_grab_key_checked(conn_, 0, root_, m, k, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    std::optional<std::uint8_t> failure;
    std::vector<bool> taken;
    for (auto c : cookies) {
      xcb_generic_error_t* e = xcb_request_check(conn_, c);
      taken.push_back(e == nullptr);
      if (e && !failure) failure = e->error_code;
      free(e);
    }
    if (failure)
      for (std::size_t i = 0; i < grabs.size(); ++i)
        if (taken[i]) xcb_ungrab_key(conn_, grabs[i].first, root_, grabs[i].second);
    xcb_flush(conn_);
    if (!failure && xcb_connection_has_error(conn_)) failure = 0;
    return failure;
  }

  std::optional<std::uint8_t> ungrab(const Registration& r) {
    std::vector<xcb_void_cookie_t> cookies;
    for (auto k : r.keycodes)
      for (auto m : r.states) cookies.push_back(xcb_ungrab_key_checked(conn_, k, root_, m));
    std::optional<std::uint8_t> failure;
    for (auto c : cookies) {
      xcb_generic_error_t* e = xcb_request_check(conn_, c);
      if (e && !failure) failure = e->error_code;
      free(e);
    }
    return failure;
  }

  // Opens the connection and starts the event thread, unless both are up.
  std::optional<std::string> connect() {
    if (conn_ && !xcb_connection_has_error(conn_)) return std::nullopt;
    disconnect();
    const char* display = std::getenv("DISPLAY");
    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(nullptr, &screen_number);
    if (xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      if (!display || !*display) return std::string("no X display is set (DISPLAY is empty)");
      return "cannot connect to the X display \"" + std::string(display) + "\"";
    }
    auto it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      xcb_disconnect(conn);
      return "the X display has no screen " + std::to_string(screen_number);
    }
    conn_ = conn;
    root_ = it.data->root;
    // A window of our own, only to receive the message that ends the event thread.
    wake_window_ = xcb_generate_id(conn_);
    xcb_create_window(conn_, 0, wake_window_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT,
                      0, nullptr);
    xcb_flush(conn_);
    events_ = std::thread(&X11HotkeyFacility::event_loop, this, conn_, wake_window_);
    return std::nullopt;
  }

  void disconnect() {
    if (!conn_) return;
    if (!xcb_connection_has_error(conn_)) {
      xcb_client_message_event_t quit{};
      quit.response_type = XCB_CLIENT_MESSAGE;
      quit.format = 32;
      quit.window = wake_window_;
      quit.data.data32[0] = kQuitMessage;
      xcb_send_event(conn_, 0, wake_window_, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&quit));
      xcb_flush(conn_);
    }
    events_.join();
    xcb_disconnect(conn_);  // the server drops every grab of the connection
    conn_ = nullptr;
    std::lock_guard table(table_mutex_);
    registrations_.clear();
  }

  void event_loop(xcb_connection_t* conn, xcb_window_t wake_window) {
    while (xcb_generic_event_t* event = xcb_wait_for_event(conn)) {
      std::uint8_t type = event->response_type & 0x7f;
      if (type == XCB_CLIENT_MESSAGE) {
        auto* m = reinterpret_cast<xcb_client_message_event_t*>(event);
        bool quit = m->window == wake_window && m->data.data32[0] == kQuitMessage;
        free(event);
        if (quit) return;
        continue;
      }
      if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        deliver(key->detail, key->state, type == XCB_KEY_PRESS ? KeyState::pressed : KeyState::released);
      }
      free(event);
    }
  }

  void deliver(xcb_keycode_t keycode, std::uint16_t state, KeyState key_state) {
    std::function<void()> call;
    {
      std::lock_guard table(table_mutex_);
      const std::uint16_t held = state & 0xff;
      for (auto& r : registrations_)
        if (std::find(r.keycodes.begin(), r.keycodes.end(), keycode) != r.keycodes.end() &&
            std::find(r.states.begin(), r.states.end(), held) != r.states.end()) {
          if (r.handler) call = [handler = r.handler, hotkey = r.hotkey, key_state] { handler(hotkey, key_state); };
          break;
        }
    }
    if (call) post_to_main_(std::move(call));
  }

  std::function<void(std::function<void()>)> post_to_main_;
  // Held by register, unregister and teardown: the connection and the thread.
  // The event thread never takes it, so teardown may join the thread under it.
  std::mutex mutex_;
  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_window_t wake_window_ = 0;
  std::thread events_;
  // Held briefly, also by the event thread: what is registered.
  std::mutex table_mutex_;
  std::vector<Registration> registrations_;
};

}  // namespace

std::unique_ptr<HotkeyFacility> make_hotkey_facility(std::function<void(std::function<void()>)> post_to_main) {
  return std::make_unique<X11HotkeyFacility>(std::move(post_to_main));
}

}  // namespace zelvane
