// Event delivery on the main thread: to the shell's own listeners (the setup
// hook's deep-link listener) and to the listeners of every page.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvane/command.h"

namespace zelvane::shell {

class Bridge;

class EventBus {
 public:
  using Listener = std::function<void(const Json& payload)>;

  // A native listener; called on the main thread while an event is sent.
  long long listen(std::string event, Listener listener);
  void unlisten(long long id);

  // Sends a named event to every listener: the native ones first, in the
  // order they were added, then each page's. Main thread only.
  void emit(std::string_view event, const Json& payload);

  void attach(Bridge* page);
  void detach(Bridge* page);

 private:
  struct Native {
    long long id;
    std::string event;
    Listener listener;
  };
  std::vector<Native> native_;
  std::vector<Bridge*> pages_;
  long long next_id_ = 1;
};

}  // namespace zelvane::shell
