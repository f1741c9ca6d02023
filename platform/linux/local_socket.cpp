#include "zelvane/platform/local_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zelvane::platform {

namespace {

std::string os_error(int code) { return std::strerror(code) + std::string(" (os error ") + std::to_string(code) + ")"; }

// Why an existing folder is not private to this user, or nothing when it is.
std::optional<std::string> not_private(const std::filesystem::path& dir) {
  struct stat st {};
  if (lstat(dir.c_str(), &st) != 0) return os_error(errno);
  if (S_ISLNK(st.st_mode)) return std::string("it is a symbolic link");
  if (!S_ISDIR(st.st_mode)) return std::string("it is not a folder");
  if (st.st_uid != getuid()) return "it belongs to user " + std::to_string(st.st_uid);
  if ((st.st_mode & 077) != 0) return std::string("others may enter it");
  return std::nullopt;
}

bool fill_address(const std::filesystem::path& path, sockaddr_un& address) {
  const std::string& text = path.native();
  if (text.size() >= sizeof(address.sun_path)) return false;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
  return true;
}

using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::variant<std::filesystem::path, std::string> private_folder(std::string_view name) {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
    if (!not_private(runtime)) return std::filesystem::path(runtime);
  }
  const char* tmp = std::getenv("TMPDIR");
  const std::filesystem::path base = tmp && tmp[0] == '/' ? tmp : "/tmp";
  const std::filesystem::path dir = base / (std::string(name) + "-" + std::to_string(getuid()));
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return "cannot make " + dir.string() + ": " + os_error(errno);
  if (auto why = not_private(dir)) return dir.string() + " is not private to this user: " + *why;
  return dir;
}

unsigned current_user() { return getuid(); }

std::optional<unsigned> peer_user(int fd) {
  ucred cred{};
  socklen_t size = sizeof(cred);
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof(cred)) return std::nullopt;
  return cred.uid;
}

Socket& Socket::operator=(Socket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) close(fd_);
}

std::variant<Socket, ConnectError> connect_local(const std::filesystem::path& path) {
  sockaddr_un address{};
  if (!fill_address(path, address))
    return ConnectError{ConnectFailure::failed, "socket path too long: " + path.string()};
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return ConnectError{ConnectFailure::failed, "socket: " + os_error(errno)};
  if (connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return socket;
  const int code = errno;
  if (code == ENOENT) return ConnectError{ConnectFailure::no_listener, "no socket at " + path.string()};
  // A socket file that nobody listens on: left by an instance that died, or
  // bound by one that is about to listen. Only the holder of the instance's
  // lock may tell which and remove it.
  if (code == ECONNREFUSED) return ConnectError{ConnectFailure::no_listener, "nobody listens at " + path.string()};
  return ConnectError{ConnectFailure::failed, "cannot connect to " + path.string() + ": " + os_error(code)};
}

std::variant<Socket, ListenError> listen_local(const std::filesystem::path& path) {
  sockaddr_un address{};
  if (!fill_address(path, address)) return ListenError{false, "socket path too long: " + path.string()};
  Socket socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return ListenError{false, "socket: " + os_error(errno)};
  // The file is made by bind with the umask's mode: make it 0600 from the start.
  const mode_t previous = umask(0177);
  const int bound = bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
  const int code = errno;
  umask(previous);
  if (bound != 0) return ListenError{code == EADDRINUSE, "cannot listen at " + path.string() + ": " + os_error(code)};
  if (listen(socket.fd(), 16) != 0) return ListenError{false, "listen at " + path.string() + ": " + os_error(errno)};
  return socket;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);  // closing the only descriptor lets the lock go
}

std::variant<FileLock, LockError> try_lock_file(const std::filesystem::path& path) {
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return LockError{false, "cannot open " + path.string() + ": " + os_error(errno)};
  FileLock lock(fd);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int code = errno;
    return LockError{code == EWOULDBLOCK, "cannot lock " + path.string() + ": " + os_error(code)};
  }
  return lock;
}

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return std::nullopt;
  return FileIdentity{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)};
}

std::optional<std::string> write_all(const Socket& socket, std::string_view data, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!data.empty()) {
    pollfd p{socket.fd(), POLLOUT, 0};
    const int ready = poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return "poll: " + os_error(errno);
    if (ready == 0) return std::string("timed out");
    const ssize_t n = send(socket.fd(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return os_error(errno);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

std::optional<std::string> read_line(const Socket& socket, std::size_t max_bytes, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::string line;
  char buffer[512];
  for (;;) {
    pollfd p{socket.fd(), POLLIN, 0};
    const int ready = poll(&p, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = recv(socket.fd(), buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    line.append(buffer, static_cast<std::size_t>(n));
    if (const auto end = line.find('\n'); end != std::string::npos) return line.substr(0, end);
    if (line.size() > max_bytes) return std::nullopt;
  }
}

}  // namespace zelvane::platform
