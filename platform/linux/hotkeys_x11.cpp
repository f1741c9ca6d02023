// Global hot keys on X11, over a connection and an event thread of their own.
//
// A combination is taken with a passive key grab on the root window: the X
// server then delivers its presses to this connection and to no other client.
// Grabs match the modifier state exactly, so each combination is grabbed with
// every set of the lock modifiers on (Caps Lock, and Num Lock and Scroll Lock
// where the keymap makes them modifiers), on every key that gives its key
// (keycodes_for(), hotkey_text.cpp).
//
// XCB rather than Xlib: its checked requests give each grab's error to the
// caller, where Xlib would send it to a process-wide error handler.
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
// Error texts of the registration (the pages receive them unchanged).

namespace {
namespace hotkey_errors {

std::string unable_to_register(std::string_view reason) { return "Unable to register hotkey: " + std::string(reason); }
std::string already_registered(const Hotkey& hotkey) { return "HotKey already registered: " + hotkey.name(); }
std::string failed_to_unregister(std::string_view reason) {
  return "Failed to unregister hotkey: " + std::string(reason);
}

}  // namespace hotkey_errors
}  // namespace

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
    mapping_.min_keycode = setup->min_keycode;
    mapping_.max_keycode = setup->max_keycode;
    auto count = static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1);
    auto* reply =
        xcb_get_keyboard_mapping_reply(conn, xcb_get_keyboard_mapping(conn, setup->min_keycode, count), nullptr);
    if (reply) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
      mapping_.per_keycode = reply->keysyms_per_keycode;
      mapping_.keysyms.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
      free(reply);
      ok_ = true;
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

  bool ok() const { return ok_; }

  // Every key that gives the key of a code name.
  std::vector<xcb_keycode_t> keycodes(const std::string& code) const { return keycodes_for(code, mapping_); }

  // The modifier bit that the first key giving keysym (unshifted) sets, or
  // fallback when none does.
  std::uint16_t modifier_mask(std::uint32_t keysym, std::uint16_t fallback) const {
    const auto per = static_cast<std::size_t>(mapping_.per_keycode);
    for (std::size_t i = 0; per && i + per <= mapping_.keysyms.size(); i += per)
      if (mapping_.keysyms[i] == keysym) {
        const unsigned bits = modifier_of_[mapping_.min_keycode + i / per];
        return bits ? static_cast<std::uint16_t>(bits) : fallback;
      }
    return fallback;
  }

 private:
  KeyboardMapping mapping_;
  bool ok_ = false;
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
      auto keycodes = keymap.keycodes(hotkey.code);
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
