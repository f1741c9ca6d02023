// The channel object of one page: a bare QObject with one slot the page calls
// and one signal that carries answers and events back (JSON texts; the wire
// format is described in client/client_layer.js).
#pragma once

#include <QObject>
#include <QString>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "shell/outbox.h"
#include "zelvane/command.h"

class QWebEnginePage;

namespace zelvane::shell {

class Shell;

class Bridge : public QObject {
  Q_OBJECT

 public:
  Bridge(Shell& shell, QWebEnginePage* page, std::string label, std::shared_ptr<WindowHandle> window);
  ~Bridge() override;

  const std::string& label() const { return label_; }
  const std::shared_ptr<WindowHandle>& window() const { return window_; }

  // The event listeners of the page's current document, by the page's own
  // handler id.
  void add_listener(long long handler, std::string event);
  bool remove_listener(long long handler);

  // Sends one event to each of the page's listeners for it (the name already
  // written as JSON). A large payload, and any payload of bytes, waits in the
  // shell's outbox and the page gets the path to read it at, once for all
  // its listeners.
  void deliver(std::string_view event, const std::string& event_json, const EventPayload& payload);

  // Answers call `id` of the page's document `generation`; an answer for a
  // document that is gone is dropped. Main thread only.
  void answer(long long id, unsigned long long generation, const CommandResult& result);

  // The page's document is being replaced: its listeners go, and answers to
  // its calls are no longer delivered.
  void new_document();

 public Q_SLOTS:
  // One call: its id, and its packet (JSON text, see client/client_layer.js).
  void invoke(double id, const QString& packet);
  // The client layer kept a frame of the page from showing `url`, an address
  // no navigation request announces (see ShellPage::frame_kept_from).
  void frame_refused(const QString& url);

 Q_SIGNALS:
  void message(const QString& packet);

 private:
  Shell& shell_;
  QWebEnginePage* page_;
  std::string label_;
  std::shared_ptr<WindowHandle> window_;
  std::string document_;                        // the page document the listeners belong to
  std::map<long long, std::string> listeners_;  // handler id -> event name
  unsigned long long generation_ = 0;           // counts the documents replaced
};

}  // namespace zelvane::shell
