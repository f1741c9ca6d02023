// What a native command sees of the shell, and how it answers.
//
// Components never include Qt: they reach the shell only through AppHandle
// and WindowHandle, so that they can be exercised in a plain process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zelvane {

// Ordered so that records keep their declaration order when written.
using Json = nlohmann::ordered_json;

class Executor;
class HotkeyFacility;

// A command's answer: its JSON value, or an error text the page receives as
// the rejection of its call.
class CommandResult {
 public:
  static CommandResult value(Json v) { return CommandResult(std::move(v), {}, true); }
  static CommandResult error(std::string text) { return CommandResult({}, std::move(text), false); }

  bool ok() const { return ok_; }
  const Json& value() const { return value_; }
  const std::string& error() const { return error_; }

 private:
  CommandResult(Json v, std::string e, bool ok) : value_(std::move(v)), error_(std::move(e)), ok_(ok) {}
  Json value_;
  std::string error_;
  bool ok_;
};

// Called exactly once with the answer of a command that finishes later.
using Reply = std::function<void(CommandResult)>;

// One display as the window system reports it, in physical pixels.
struct Display {
  std::string name;
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// The application handle a command receives (`app`).
class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Delivers a named event with a JSON payload to every page. Safe from any
  // thread; the delivery itself happens on the main thread.
  virtual void emit(std::string_view event, const Json& payload) = 0;

  // As emit, for a payload that is a JSON array of byte values (0 to 255),
  // given as the bytes themselves ("[137,80,...]" for a PNG file's bytes). A
  // large one, such as a screen picture, travels to the pages as its bytes
  // and becomes that array in the page: no tree is built, copied or written
  // on the main thread, and the engine moves a quarter of the text's size.
  // The bytes are shared, never changed; their writer may take their storage
  // back once nothing holds them any more.
  virtual void emit_byte_array(std::string_view event, std::shared_ptr<const std::string> bytes) {
    emit(event, Json(std::vector<std::uint8_t>(bytes->begin(), bytes->end())));
  }

  // The folder that holds the running program, and the folder of its bundled
  // resources (the same folder on this platform).
  virtual std::filesystem::path program_dir() const = 0;
  virtual std::filesystem::path resource_dir() const = 0;

  // The worker pool with timers on which task commands and loops run.
  virtual Executor& executor() = 0;

  // Runs fn on the main thread (the thread of the window and its event loop).
  virtual void post_to_main(std::function<void()> fn) = 0;

  // The global hot-key facility the shell was built with.
  virtual HotkeyFacility& global_shortcut() = 0;
};

// The window holding the web view that made a call (`window`).
class WindowHandle {
 public:
  virtual ~WindowHandle() = default;

  // The displays known to this window, read on the main thread (the call
  // waits for it when made from another thread). An error text on failure.
  virtual std::variant<std::vector<Display>, std::string> available_monitors() = 0;
};

}  // namespace zelvane

namespace zelvane {
// The engine the shell shows the pages in.
inline constexpr const char* kWebEngineName = "QtWebEngine";
}  // namespace zelvane
