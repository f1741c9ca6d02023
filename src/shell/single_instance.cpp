// "single-instance": one running instance per key, over a local socket in a
// folder only this user can reach (app/instance.h).
//
// Before the GUI exists, a second start hands the first its working folder and
// arguments as one JSON line {"cwd": ..., "args": [...]}, waits for the answer
// "ok" (sent once the first has handled it) and ends with exit code 0. A first
// start keeps the listening socket, which the shell serves once its event loop
// runs, and the instance's lock until it ends. When the rule cannot be kept (no
// private folder, a socket held by another user), the process goes on as an
// instance of its own.
//
// The socket is served through a notifier rather than a QLocalServer: a server
// removes its socket file when it closes, whoever that file belongs to by then,
// and only the instance's hold (app/instance.h) knows.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>

#include "app/instance.h"
#include "shell/facilities.h"
#include "shell/shell.h"
#include "zelvane/platform/local_socket.h"

namespace zelvane::shell {

namespace {

class SingleInstanceFacility final : public Facility {
 public:
  explicit SingleInstanceFacility(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstanceFacility() override {
    notifier_.reset();
    connections_.reset();
    listener_ = platform::Socket();
    hold_.reset();  // removes the socket file while it is still this instance's
  }

  std::string_view name() const override { return "single-instance"; }

  std::optional<int> before_gui(const app::AppContext& context, const std::vector<std::string>& args) override {
    app::InstanceClaim claim =
        app::claim_instance(instance_key(context).toStdString(), {QDir::currentPath().toStdString(), args});
    switch (claim.outcome) {
      case app::InstanceClaim::Outcome::handed_over:
        return 0;
      case app::InstanceClaim::Outcome::refused:
        std::fprintf(stderr, "zelvane: %s\n", claim.message.c_str());
        return 1;
      case app::InstanceClaim::Outcome::alone:
        std::fprintf(stderr, "zelvane: cannot keep to one instance (%s); going on as a new instance\n",
                     claim.message.c_str());
        return std::nullopt;
      case app::InstanceClaim::Outcome::first:
        listener_ = std::move(claim.listener);
        hold_ = std::move(claim.hold);
        return std::nullopt;
    }
    return std::nullopt;
  }

  Start initialise(Shell& shell) override {
    if (!listener_) return Start::go_on;
    ::fcntl(listener_.fd(), F_SETFL, ::fcntl(listener_.fd(), F_GETFL) | O_NONBLOCK);
    connections_ = std::make_unique<QObject>();
    notifier_ = std::make_unique<QSocketNotifier>(static_cast<qintptr>(listener_.fd()), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, connections_.get(), [this, &shell] {
      for (;;) {
        const int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0 && errno == EINTR) continue;
        if (fd < 0) return;
        auto* socket = new QLocalSocket(connections_.get());
        if (!socket->setSocketDescriptor(fd)) {
          ::close(fd);
          delete socket;
          continue;
        }
        accept(shell, socket);
      }
    });
    return Start::go_on;
  }

 private:
  void accept(Shell& shell, QLocalSocket* socket) {
    QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    // Only this user's processes may hand over; the folder already keeps
    // others out, the peer's id is checked all the same.
    const std::optional<unsigned> peer = platform::peer_user(static_cast<int>(socket->socketDescriptor()));
    if (peer != platform::current_user()) {
      std::fprintf(stderr, "zelvane: refused a hand-over from user %s\n",
                   peer ? std::to_string(*peer).c_str() : "unknown");
      socket->abort();
      return;
    }
    auto buffer = std::make_shared<QByteArray>();
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [this, &shell, socket, buffer] {
      *buffer += socket->readAll();
      const qsizetype end = buffer->indexOf('\n');
      if (end < 0 && buffer->size() < static_cast<qsizetype>(app::kMaxHandOver)) return;
      std::string answer(app::kAccepted);
      std::optional<app::HandOverMessage> message;
      if (end < 0 || end + 1 > static_cast<qsizetype>(app::kMaxHandOver))
        answer = app::refusal("the hand-over is larger than " + std::to_string(app::kMaxHandOver) + " bytes");
      else if (!(message = app::read_hand_over(buffer->left(end).toStdString())))
        answer = app::refusal("the hand-over is not a message of this program");
      buffer->clear();
      if (!message) std::fprintf(stderr, "zelvane: %s\n", answer.c_str());
      if (message) {
        shell.second_start(message->args, message->cwd,
                           [this, &shell](const auto& a, const auto& c) { callback_(shell, a, c); });
      }
      socket->write(QByteArray::fromStdString(answer + "\n"));
      socket->flush();
      socket->disconnectFromServer();
    });
  }

  SecondInstanceCallback callback_;
  platform::Socket listener_;
  std::unique_ptr<app::InstanceHold> hold_;
  std::unique_ptr<QObject> connections_;  // parent of the hand-over connections
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace

std::unique_ptr<Facility> make_single_instance_facility(SecondInstanceCallback callback) {
  return std::make_unique<SingleInstanceFacility>(std::move(callback));
}

}  // namespace zelvane::shell
