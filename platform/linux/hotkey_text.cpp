// Combination texts and the keys they name: parsing, the text form written
// back, and which keycodes of a keyboard mapping give a key.
//
// Key names are W3C UI Events key codes (physical positions). X grabs work on
// keycodes, which the server's keymap relates to keysyms: a code is turned into
// the symbols its key gives on a US layout, and those into every keycode that
// gives one of them on any level or group, plus the key's keycode on the
// standard keymap where that gives another symbol or none.
#include <X11/Sunkeysym.h>
#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "zelvane/platform/hotkeys.h"

namespace zelvane {

// ---------------------------------------------------------------------------
// Error texts of the combination texts (the pages receive them unchanged).

namespace {
namespace hotkey_text_errors {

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

}  // namespace hotkey_text_errors
}  // namespace

// ---------------------------------------------------------------------------
// Combination texts.

namespace {

struct KeyName {
  const char* code;      // the W3C code name
  std::uint32_t keysym;  // what the key carries on a US layout, or 0
  std::uint8_t keycode;  // the key's X keycode on the standard (evdev) keymap, or 0
  const char* aliases[4];
  std::uint32_t other_keysym = 0;  // a second symbol the same key gives on common keymaps
};

// Letters, digits and F1-F24 are built in code_for(); the rest is this table:
// every other code of the W3C UI Events list, and the media codes that
// keyboards commonly add. A key is found by the symbols it gives and, where a
// keycode is named, also by its keycode on the standard keymap (evdev code + 8):
// that covers keys that give no symbol of their own (IntlRo) and keys whose
// symbol the standard keymap names otherwise (the Stop key gives Cancel). Codes
// with neither stand for keys that X cannot deliver (no keycode up to 255).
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
    {"Lang5", XK_Zenkaku_Hankaku, 93, {}},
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
    {"BrowserRefresh", XF86XK_Refresh, 181, {}, XF86XK_Reload},
    {"BrowserSearch", XF86XK_Search, 0, {}},
    {"BrowserStop", XF86XK_Stop, 136, {}},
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
    // The Cancel key. The standard keymap gives Cancel to the Stop key as well,
    // which is BrowserStop's: Abort is this key alone.
    {"Abort", 0, 231, {}},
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

// What identifies the key of a code name that code_for() gave: the symbols it
// gives, and its keycode on the standard keymap where the table names one.
struct KeyIdentity {
  std::uint32_t keysyms[2] = {};
  std::uint8_t keycode = 0;
  bool gives(std::uint32_t keysym) const { return keysym && (keysym == keysyms[0] || keysym == keysyms[1]); }
};

// F13-F24 on the standard keymap: keycodes 191-202, which give XF86Tools,
// XF86Launch5, ... there rather than F13, F14, ...
constexpr std::uint8_t kF13Keycode = 191;

KeyIdentity key_for(const std::string& code) {
  if (code.starts_with("Key") && code.size() == 4) return {{static_cast<std::uint32_t>(XK_a + (code[3] - 'A'))}};
  if (code.starts_with("Digit")) return {{static_cast<std::uint32_t>(XK_0 + (code[5] - '0'))}};
  if (code[0] == 'F' && code.size() <= 3 && std::isdigit(static_cast<unsigned char>(code[1]))) {
    const int n = std::atoi(code.c_str() + 1);
    return {{static_cast<std::uint32_t>(XK_F1 + (n - 1))},
            static_cast<std::uint8_t>(n >= 13 ? kF13Keycode + (n - 13) : 0)};
  }
  for (auto& k : kKeys)
    if (code == k.code) return {{k.keysym, k.other_keysym}, k.keycode};
  return {};
}

// Whether keysym is what some code name's key gives: such a key is that
// code's, whatever it gives on its other levels.
bool named_keysym(std::uint32_t keysym) {
  if (!keysym) return false;
  if ((keysym >= XK_a && keysym <= XK_z) || (keysym >= XK_0 && keysym <= XK_9) || (keysym >= XK_F1 && keysym <= XK_F24))
    return true;
  for (auto& k : kKeys)
    if (keysym == k.keysym || keysym == k.other_keysym) return true;
  return false;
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
    if (trim(tokens[0]).empty()) return hotkey_text_errors::empty_token(text);
    code = code_for(upper(trim(tokens[0])));
    if (!code) return hotkey_text_errors::unknown_key(trim(tokens[0]));
  } else {
    for (auto raw : tokens) {
      auto token = trim(raw);
      if (token.empty()) return hotkey_text_errors::empty_token(text);
      // Anything after the key: a second key, or a modifier out of place.
      if (code) return hotkey_text_errors::invalid_format(text);
      auto up = upper(token);
      if (auto m = modifier_for(up)) {
        hotkey.modifiers |= *m;
        continue;
      }
      code = code_for(up);
      if (!code) return hotkey_text_errors::unknown_key(token);
    }
    if (!code) return hotkey_text_errors::invalid_format(text);
  }
  hotkey.code = *code;
  hotkey.id = stable_id(hotkey.name());
  return hotkey;
}

std::vector<std::string> hotkey_code_names() {
  std::vector<std::string> out;
  for (char c = 'A'; c <= 'Z'; ++c) out.push_back(std::string("Key") + c);
  for (char c = '0'; c <= '9'; ++c) out.push_back(std::string("Digit") + c);
  for (int n = 1; n <= 24; ++n) out.push_back("F" + std::to_string(n));
  for (auto& k : kKeys) out.push_back(k.code);
  return out;
}

std::vector<std::uint8_t> keycodes_for(std::string_view code, const KeyboardMapping& mapping) {
  const KeyIdentity key = key_for(std::string(code));
  std::vector<std::uint8_t> out;
  const auto per = static_cast<std::size_t>(std::max(mapping.per_keycode, 0));
  for (std::size_t i = 0; per && i + per <= mapping.keysyms.size(); i += per) {
    const std::uint32_t* syms = &mapping.keysyms[i];
    if (std::none_of(syms, syms + per, [&](std::uint32_t s) { return key.gives(s); })) continue;
    // A key whose first symbol belongs to another code is that code's key:
    // the comma key gives "less" when shifted, and stays Comma's.
    if (!key.gives(syms[0]) && named_keysym(syms[0])) continue;
    const auto keycode = static_cast<unsigned>(mapping.min_keycode) + i / per;
    if (keycode <= mapping.max_keycode) out.push_back(static_cast<std::uint8_t>(keycode));
  }
  if (key.keycode && key.keycode >= mapping.min_keycode && key.keycode <= mapping.max_keycode &&
      std::find(out.begin(), out.end(), key.keycode) == out.end())
    out.push_back(key.keycode);
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zelvane
