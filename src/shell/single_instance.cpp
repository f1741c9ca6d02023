// "single-instance": one running instance per key, over a local socket.
//
// The first instance listens on a socket named after the key (and the user).
// A second start connects, sends one JSON line {"cwd": ..., "args": [...]},
// waits for the first to answer "ok" once it has handled the hand-over, and
// ends with exit code 0. When no instance answers, the process listens itself;
// when the socket cannot be reached or made, it goes on as an instance of its
// own without the one-instance rule.
#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <cstdio>

#include "shell/facilities.h"
#include "shell/shell.h"

#if defined(Q_OS_UNIX)
#include <unistd.h>
#endif

namespace zelvane::shell {

namespace {

constexpr int kConnectMs = 1000;
constexpr int kAnswerMs = 10000;
constexpr qsizetype kMaxHandOver = 1 << 20;

// The socket's name: the key with anything but letters, digits, ".", "-" and
// "_" replaced, per user, in the temporary folder.
QString socket_name(const QString& key) {
  QString safe;
  for (QChar c : key) safe += (c.isLetterOrNumber() && c.unicode() < 128) || c == '.' || c == '-' || c == '_' ? c : '_';
#if defined(Q_OS_UNIX)
  safe += QStringLiteral("-") + QString::number(getuid());
#endif
  return QDir::tempPath() + QStringLiteral("/") + safe + QStringLiteral(".sock");
}

enum class HandOver { done, no_instance, unreachable };

HandOver hand_over(const QString& name, const std::vector<std::string>& args) {
  QLocalSocket socket;
  socket.connectToServer(name);
  if (!socket.waitForConnected(kConnectMs)) {
    switch (socket.error()) {
      case QLocalSocket::ServerNotFoundError:
        return HandOver::no_instance;
      case QLocalSocket::ConnectionRefusedError:
        // A socket file that nobody listens on: left by an instance that died.
        QLocalServer::removeServer(name);
        return HandOver::no_instance;
      default:
        return HandOver::unreachable;
    }
  }
  Json message = {{"cwd", QDir::currentPath().toStdString()}, {"args", args}};
  const QByteArray line =
      QByteArray::fromStdString(message.dump(-1, ' ', false, Json::error_handler_t::replace)) + '\n';
  socket.write(line);
  if (!socket.waitForBytesWritten(kAnswerMs)) return HandOver::unreachable;
  // The first instance answers once it has printed its lines; a first instance
  // that goes away meanwhile has still received the hand-over.
  QByteArray answer;
  while (!answer.contains('\n') && socket.waitForReadyRead(kAnswerMs)) answer += socket.readAll();
  socket.disconnectFromServer();
  return HandOver::done;
}

class SingleInstanceFacility final : public Facility {
 public:
  explicit SingleInstanceFacility(SecondInstanceCallback callback) : callback_(std::move(callback)) {}

  std::string_view name() const override { return "single-instance"; }

  Start initialise(Shell& shell) override {
    const QString name = socket_name(instance_key(shell.context()));
    for (int attempt = 0; attempt < 2; ++attempt) {
      switch (hand_over(name, shell.arguments())) {
        case HandOver::done:
          return Start::exit_now;
        case HandOver::unreachable:
          std::fprintf(stderr,
                       "zelvane: the running instance did not take the hand-over; going on as a new instance\n");
          return Start::go_on;
        case HandOver::no_instance:
          break;
      }
      if (listen(shell, name)) return Start::go_on;
      // Another first start won the race for the socket: hand over to it.
      if (server_->serverError() != QAbstractSocket::AddressInUseError) break;
    }
    std::fprintf(stderr, "zelvane: cannot keep to one instance (%s); going on as a new instance\n",
                 server_ ? server_->errorString().toLocal8Bit().constData() : "no socket");
    server_.reset();
    return Start::go_on;
  }

 private:
  bool listen(Shell& shell, const QString& name) {
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name)) return false;
    QObject::connect(server_.get(), &QLocalServer::newConnection, server_.get(), [this, &shell] {
      while (QLocalSocket* socket = server_->nextPendingConnection()) accept(shell, socket);
    });
    return true;
  }

  void accept(Shell& shell, QLocalSocket* socket) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, &shell, socket, buffer] {
      *buffer += socket->readAll();
      const qsizetype end = buffer->indexOf('\n');
      if (end < 0) {
        if (buffer->size() > kMaxHandOver) socket->abort();
        return;
      }
      const Json message = Json::parse(buffer->left(end).toStdString(), nullptr, false);
      buffer->clear();
      std::vector<std::string> args;
      std::string cwd;
      if (read(message, args, cwd))
        shell.second_start(args, cwd, [this, &shell](const auto& a, const auto& c) { callback_(shell, a, c); });
      socket->write("ok\n");
      socket->flush();
      socket->disconnectFromServer();
    });
  }

  static bool read(const Json& message, std::vector<std::string>& args, std::string& cwd) {
    if (!message.is_object() || !message.contains("args") || !message["args"].is_array()) return false;
    for (const Json& a : message["args"]) {
      if (!a.is_string()) return false;
      args.push_back(a.get<std::string>());
    }
    if (message.contains("cwd") && message["cwd"].is_string()) cwd = message["cwd"].get<std::string>();
    return true;
  }

  SecondInstanceCallback callback_;
  std::unique_ptr<QLocalServer> server_;
};

}  // namespace

std::unique_ptr<Facility> make_single_instance_facility(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstanceFacility>(std::move(callback));
}

}  // namespace zelvane::shell
