#include "shell/events.h"

#include <algorithm>
#include <cstdint>
#include <span>

#include "shell/bridge.h"
#include "zelvane/json_bytes.h"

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
  deliver_to_pages(event, {EventPayload::Form::json, std::make_shared<const std::string>(payload.dump(
                                                         -1, ' ', false, Json::error_handler_t::replace))});
}

void EventBus::emit_byte_array(std::string_view event, std::shared_ptr<const std::string> bytes) {
  const std::span<const std::uint8_t> values(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  std::vector<Listener> matching;
  for (const Native& n : native_)
    if (n.event == event) matching.push_back(n.listener);
  if (!matching.empty()) {
    const Json payload(std::vector<std::uint8_t>(values.begin(), values.end()));
    for (const Listener& listener : matching) listener(payload);
  }
  if (pages_.empty()) return;
  // A few bytes travel as text inside the channel's message, like any small
  // payload; from the size at which their text would wait in the outbox on,
  // the bytes wait there themselves.
  if (bytes->size() * 4 < PayloadOutbox::kThreshold) {
    auto text = std::make_shared<std::string>();
    write_json_byte_array(values, *text);
    deliver_to_pages(event, {EventPayload::Form::json, std::move(text)});
    return;
  }
  deliver_to_pages(event, {EventPayload::Form::bytes, std::move(bytes)});
}

void EventBus::deliver_to_pages(std::string_view event, const EventPayload& payload) {
  const std::string event_text = Json(std::string(event)).dump(-1, ' ', false, Json::error_handler_t::replace);
  const std::vector<Bridge*> pages = pages_;
  for (Bridge* page : pages) page->deliver(event, event_text, payload);
}

void EventBus::attach(Bridge* page) { pages_.push_back(page); }

void EventBus::detach(Bridge* page) { std::erase(pages_, page); }

}  // namespace zelvane::shell
