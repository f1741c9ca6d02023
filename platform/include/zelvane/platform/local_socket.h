// Local stream sockets that only this user's processes may use: the private
// folder they live in, connecting and listening, and the peer's user id.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace zelvane::platform {

// A folder that only this user can enter: $XDG_RUNTIME_DIR when it is a folder
// of this user closed to everyone else, else "<temporary folder>/<name>-<uid>",
// made with mode 0700 when missing. A folder that exists but is a link, belongs
// to another user or is open to others is never used: the error text says
// which folder and why.
std::variant<std::filesystem::path, std::string> private_folder(std::string_view name);

// The user id of this process.
unsigned current_user();

// The user id of the process at the other end of a connected local socket, as
// the kernel saw it when the connection was made; nullopt when unknown.
std::optional<unsigned> peer_user(int fd);

// An open socket descriptor, closed with the object.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept;
  ~Socket();
  int fd() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

enum class ConnectFailure {
  no_listener,  // nothing at the path, or a socket file nobody listens on (removed)
  failed,       // anything else; see the text
};

struct ConnectError {
  ConnectFailure kind;
  std::string text;
};

// Connects to the socket at path.
std::variant<Socket, ConnectError> connect_local(const std::filesystem::path& path);

// Binds and listens at path (the socket file is made with mode 0600). The
// error text names the path; `in_use` tells that another process listens there.
struct ListenError {
  bool in_use = false;
  std::string text;
};
std::variant<Socket, ListenError> listen_local(const std::filesystem::path& path);

// Writes all of data, waiting at most `timeout` in all. An error text on failure.
std::optional<std::string> write_all(const Socket& socket, std::string_view data, std::chrono::milliseconds timeout);

// Reads up to and without the first newline, at most max_bytes, waiting at
// most `timeout` in all. nullopt when the other end closed or the time ran out
// before a newline came.
std::optional<std::string> read_line(const Socket& socket, std::size_t max_bytes, std::chrono::milliseconds timeout);

}  // namespace zelvane::platform
