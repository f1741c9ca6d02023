#include "shell/events.h"

#include <algorithm>

#include "shell/bridge.h"

namespace zelvane::shell {

long long EventBus::listen(std::string event, Listener listener) {
  const long long id = next_id_++;
  native_.push_back({id, std::move(event), std::move(listener)});
  return id;
}

void EventBus::unlisten(long long id) {
  std::erase_if(native_, [id](const Native& n) { return n.id == id; });
}

void EventBus::emit(std::string_view event, const Json& payload) {
  // Copies, so that a listener may add or remove listeners while it runs.
  std::vector<Listener> matching;
  for (const Native& n : native_)
    if (n.event == event) matching.push_back(n.listener);
  for (const Listener& listener : matching) listener(payload);

  if (pages_.empty()) return;
  // Written once for all pages.
  deliver_to_pages(event,
                   std::make_shared<const std::string>(payload.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void EventBus::emit_json(std::string_view event, std::shared_ptr<const std::string> payload_json) {
  std::vector<Listener> matching;
  for (const Native& n : native_)
    if (n.event == event) matching.push_back(n.listener);
  if (!matching.empty()) {
    const Json payload = Json::parse(*payload_json, nullptr, false);
    for (const Listener& listener : matching) listener(payload);
  }
  if (!pages_.empty()) deliver_to_pages(event, payload_json);
}

void EventBus::deliver_to_pages(std::string_view event, const std::shared_ptr<const std::string>& payload_json) {
  const std::string event_text = Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::vector<Bridge*> pages = pages_;
  for (Bridge* page : pages) page->deliver(event, event_text, payload_json);
}

void EventBus::attach(Bridge* page) { pages_.push_back(page); }

void EventBus::detach(Bridge* page) { std::erase(pages_, page); }

}  // namespace zelvane::shell
