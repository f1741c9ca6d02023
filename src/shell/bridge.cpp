#include "shell/bridge.h"

#include <QPointer>
#include <QWebEnginePage>
#include <cstdio>

#include "shell/errors.h"
#include "shell/page.h"
#include "shell/shell.h"

namespace zelvane::shell {

Bridge::Bridge(Shell& shell, QWebEnginePage* page, std::string label, std::shared_ptr<WindowHandle> window)
    : QObject(page), shell_(shell), page_(page), label_(std::move(label)), window_(std::move(window)) {
  shell_.events().attach(this);
}

Bridge::~Bridge() { shell_.events().detach(this); }

void Bridge::add_listener(long long handler, std::string event) { listeners_[handler] = std::move(event); }

bool Bridge::remove_listener(long long handler) { return listeners_.erase(handler) > 0; }

void Bridge::deliver(std::string_view event, const std::string& event_json, const EventPayload& payload) {
  // Events are for the program's own pages only.
  if (!Shell::is_local(page_->url())) return;
  const bool bytes = payload.form == EventPayload::Form::bytes;
  if (bytes || payload.data->size() >= PayloadOutbox::kThreshold) {
    // One packet for all the page's listeners of the event, which reads the
    // payload once.
    std::string handlers;
    for (const auto& [handler, name] : listeners_)
      if (name == event) handlers += (handlers.empty() ? "" : ",") + std::to_string(handler);
    if (handlers.empty()) return;
    const std::string path = shell_.outbox().put(payload);
    Q_EMIT message(QString::fromStdString(R"({"kind":"event","handlers":[)" + handlers + R"(],"event":)" + event_json +
                                          R"(,"payloadAt":)" + Json(path).dump() +
                                          (bytes ? R"(,"payloadBytes":true})" : "}")));
    return;
  }
  const std::string& payload_json = *payload.data;
  for (const auto& [handler, name] : listeners_) {
    if (name != event) continue;
    std::string packet;
    packet.reserve(payload_json.size() + event_json.size() + 64);
    packet += R"({"kind":"event","handler":)";
    packet += std::to_string(handler);
    packet += R"(,"event":)";
    packet += event_json;
    packet += R"(,"payload":)";
    packet += payload_json;
    packet += '}';
    Q_EMIT message(QString::fromStdString(packet));
  }
}

void Bridge::new_document() {
  ++generation_;
  listeners_.clear();
  document_.clear();
}

void Bridge::answer(long long id, unsigned long long generation, const CommandResult& result) {
  if (generation != generation_ || !Shell::is_local(page_->url())) return;
  Json packet = {{"kind", "reply"}, {"id", id}, {"ok", result.ok()}};
  if (result.ok())
    packet["value"] = result.value();
  else
    packet["error"] = result.error();
  Q_EMIT message(QString::fromStdString(packet.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

namespace {

// The reader's words without its "[json.exception.parse_error.101] " prefix.
std::string reason_of(const std::string& what) {
  const auto end = what.find("] ");
  return what.starts_with("[json.exception.") && end != std::string::npos ? what.substr(end + 2) : what;
}

}  // namespace

void Bridge::frame_refused(const QString& url) {
  if (!Shell::is_local(page_->url())) return;
  if (auto* page = qobject_cast<ShellPage*>(page_)) page->frame_kept_from(QUrl(url));
}

void Bridge::invoke(double number, const QString& text) {
  if (!(number >= 1 && number <= 9007199254740991.0) || number != static_cast<double>(static_cast<long long>(number))) {
    std::fprintf(stderr, "zelvane: ignored a call without a valid id from window %s\n", label_.c_str());
    return;
  }
  const long long id = static_cast<long long>(number);
  const unsigned long long generation = generation_;

  // Only the program's own pages reach the native side; a page of another
  // origin shown in the window gets no command and no facility.
  if (!Shell::is_local(page_->url())) {
    std::fprintf(stderr, "zelvane: refused a call from %s\n", page_->url().toDisplayString().toLocal8Bit().constData());
    return;
  }

  // Every call is answered, also one the JSON reader refuses (a lone UTF-16
  // surrogate in a text, which JSON.stringify writes as an escape).
  Json packet;
  try {
    packet = Json::parse(text.toStdString());
  } catch (const Json::exception& e) {
    answer(id, generation, CommandResult::error(errors::unreadable_call(reason_of(e.what()))));
    return;
  }
  if (!packet.is_object()) {
    answer(id, generation, CommandResult::error(errors::malformed_call()));
    return;
  }

  // A new document of this page: the listeners of the previous one are gone.
  const std::string document =
      packet.contains("doc") && packet["doc"].is_string() ? packet["doc"].get<std::string>() : "";
  if (document != document_) {
    document_ = document;
    listeners_.clear();
  }

  if (!packet.contains("cmd") || !packet["cmd"].is_string()) {
    answer(id, generation, CommandResult::error(errors::malformed_call()));
    return;
  }
  std::string name = packet["cmd"].get<std::string>();
  Json args = packet.contains("args") ? packet["args"] : Json::object();
  const bool bytes = packet.contains("bytes") && packet["bytes"].is_boolean() && packet["bytes"].get<bool>();

  // The answer may come from a worker thread: it is carried to the main
  // thread and dropped when the page or its document is gone by then.
  Reply reply = [self = QPointer<Bridge>(this), gate = shell_.gate(), id, generation](CommandResult result) {
    auto send = [self, id, generation, result = std::move(result)] {
      if (self) self->answer(id, generation, result);
    };
    if (std::this_thread::get_id() == gate->main_thread) {
      send();
      return;
    }
    std::lock_guard lock(gate->mutex);
    if (!gate->closed) QMetaObject::invokeMethod(gate->anchor, std::move(send), Qt::QueuedConnection);
  };
  shell_.handle_call(*this, std::move(name), std::move(args), bytes, std::move(reply));
}

}  // namespace zelvane::shell
