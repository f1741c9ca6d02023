// The program's own command table: the 16 command names, their argument
// extraction and their routing to the component that serves each.
#pragma once

#include <memory>
#include <string>

#include "zelvane/command.h"

namespace zelvane::commands {

// One call of a page, as the shell hands it over on the main thread.
struct Call {
  std::string name;
  Json args;                   // normally an object
  bool bytes_payload = false;  // the page sent a raw byte body instead of JSON
  AppHandle* app = nullptr;
  std::shared_ptr<WindowHandle> window;
  Reply answer;  // called exactly once when the command answers
};

// Routes one call: rows that run at once answer before this returns, the
// others are handed to the app's executor. Returns false when no command has
// this name; the shell then rejects the call with "Command <name> not found".
bool dispatch_command(Call call);

}  // namespace zelvane::commands
