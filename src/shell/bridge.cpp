#include "shell/bridge.h"

#include <QPointer>
#include <QWebEnginePage>
#include <cstdio>

#include "shell/errors.h"
#include "shell/shell.h"

namespace zelvane::shell {

Bridge::Bridge(Shell& shell, QWebEnginePage* page, std::string label, std::shared_ptr<WindowHandle> window)
    : QObject(page), shell_(shell), page_(page), label_(std::move(label)), window_(std::move(window)) {
  shell_.events().attach(this);
}

Bridge::~Bridge() { shell_.events().detach(this); }

void Bridge::add_listener(long long handler, std::string event) { listeners_[handler] = std::move(event); }

bool Bridge::remove_listener(long long handler) { return listeners_.erase(handler) > 0; }

void Bridge::deliver(std::string_view event, const std::string& event_json, const std::string& payload_json) {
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

void Bridge::answer(long long id, const CommandResult& result) {
  Json packet = {{"kind", "reply"}, {"id", id}, {"ok", result.ok()}};
  if (result.ok())
    packet["value"] = result.value();
  else
    packet["error"] = result.error();
  Q_EMIT message(QString::fromStdString(packet.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void Bridge::invoke(const QString& text) {
  const Json packet = Json::parse(text.toStdString(), nullptr, false);
  if (packet.is_discarded() || !packet.is_object() || !packet.contains("id") || !packet["id"].is_number_integer()) {
    std::fprintf(stderr, "zelvane: ignored a malformed call from window %s\n", label_.c_str());
    return;
  }
  const long long id = packet["id"].get<long long>();

  // Only the program's own pages reach the native side; a page of another
  // origin shown in the window gets no command and no facility.
  if (!Shell::is_local(page_->url())) {
    answer(id, CommandResult::error(errors::foreign_origin(page_->url().toString().toStdString())));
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
    answer(id, CommandResult::error(errors::malformed_call()));
    return;
  }
  std::string name = packet["cmd"].get<std::string>();
  Json args = packet.contains("args") ? packet["args"] : Json::object();
  const bool bytes = packet.contains("bytes") && packet["bytes"].is_boolean() && packet["bytes"].get<bool>();

  // The answer may come from a worker thread: it is carried to the main
  // thread and dropped when the page is gone by then.
  Reply reply = [self = QPointer<Bridge>(this), gate = shell_.gate(), id](CommandResult result) {
    auto send = [self, id, result = std::move(result)] {
      if (self) self->answer(id, result);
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
