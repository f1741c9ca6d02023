#include "shell/scheme_handler.h"

#include <QBuffer>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <memory>

#include "pagetable/page_table.h"
#include "shell/outbox.h"
#include "shell/shell.h"

namespace zelvane::shell {

void register_local_scheme() {
  QWebEngineUrlScheme scheme(kScheme);
  scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
  scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
  QWebEngineUrlScheme::registerScheme(scheme);
}

namespace {

// A reply body over a stored payload's bytes, which it keeps alive: nothing
// is copied before the engine reads it.
class SharedBytesBuffer final : public QBuffer {
 public:
  SharedBytesBuffer(std::shared_ptr<const std::string> bytes, QObject* parent)
      : QBuffer(parent), bytes_(std::move(bytes)) {
    setData(QByteArray::fromRawData(bytes_->data(), static_cast<qsizetype>(bytes_->size())));
    open(QIODevice::ReadOnly);
  }

 private:
  std::shared_ptr<const std::string> bytes_;
};

}  // namespace

void PageSchemeHandler::serve_payload(QWebEngineUrlRequestJob* job, const std::string& path) {
  // Only a page of the program's own origin reads the payloads it was sent.
  if (!Shell::is_local(job->initiator())) {
    job->fail(QWebEngineUrlRequestJob::RequestDenied);
    return;
  }
  EventPayload payload = outbox_.take(path);
  if (!payload) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  job->reply(payload.form == EventPayload::Form::bytes ? QByteArrayLiteral("application/octet-stream")
                                                       : QByteArrayLiteral("application/json"),
             new SharedBytesBuffer(std::move(payload.data), job));
}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job) {
  const QUrl url = job->requestUrl();
  if (url.host() != QLatin1String(kHost)) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  const std::string path = url.path(QUrl::FullyEncoded).toStdString();
  if (path.starts_with(PayloadOutbox::kPathPrefix)) {
    serve_payload(job, path);
    return;
  }
  // The page table's serving rule does its own percent-decoding, so it gets
  // the path as it was sent.
  std::optional<pagetable::Served> served = pages_.serve(path);
  if (!served) {
    job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    return;
  }
  auto* body = new QBuffer(job);
  body->setData(reinterpret_cast<const char*>(served->bytes.data()), static_cast<qsizetype>(served->bytes.size()));
  body->open(QIODevice::ReadOnly);
  job->reply(QByteArray::fromStdString(served->content_type), body);
}

}  // namespace zelvane::shell
