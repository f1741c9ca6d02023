// Local stream sockets that only this user's processes may use: the private
// folder they live in, connecting and listening, and the peer's user id.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  no_listener,  // nothing at the path, or a socket file nobody listens on (left as it is)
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

// An exclusive lock (flock) on a file, held until the object goes or the
// process ends, whichever comes first.
class FileLock {
 public:
  FileLock() = default;
  explicit FileLock(int fd) : fd_(fd) {}
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&& o) noexcept;
  ~FileLock();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct LockError {
  bool held = false;  // another holder has it (else: see the text)
  std::string text;
};

// Takes the lock on path without waiting; the file is made with mode 0600
// when missing and is never removed (a removed lock file would let two
// holders lock two different files).
std::variant<FileLock, LockError> try_lock_file(const std::filesystem::path& path);

// Which file a path names (device and inode, without following a link);
// nullopt when there is none.
struct FileIdentity {
  unsigned long long device = 0;
  unsigned long long inode = 0;
  bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

// Writes all of data, waiting at most `timeout` in all. An error text on failure.
std::optional<std::string> write_all(const Socket& socket, std::string_view data, std::chrono::milliseconds timeout);

// Reads up to and without the first newline, at most max_bytes, waiting at
// most `timeout` in all. nullopt when the other end closed or the time ran out
// before a newline came.
std::optional<std::string> read_line(const Socket& socket, std::size_t max_bytes, std::chrono::milliseconds timeout);

}  // namespace zelvane::platform
