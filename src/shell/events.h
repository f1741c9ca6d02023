// Event delivery on the main thread: to the shell's own listeners (the setup
// hook's deep-link listener) and to the listeners of every page.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "shell/outbox.h"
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

  // As emit, for a payload that is the JSON array of these bytes' values:
  // the pages get the bytes as they are (shared, never copied) when they are
  // many, their text when they are few; the array is built only when a native
  // listener wants the event.
  void emit_byte_array(std::string_view event, std::shared_ptr<const std::string> bytes);

  void attach(Bridge* page);
  void detach(Bridge* page);

 private:
  void deliver_to_pages(std::string_view event, const EventPayload& payload);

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
