// The one-instance rule on real sockets: the private folder, the hand-over, and
// a listener of another user that must receive nothing.
#include "app/instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace zelvane;
using namespace zelvane::app;
using Outcome = InstanceClaim::Outcome;

// Giving a folder to this user and switching to it both need the superuser, so the tests that do
// so have to run as root.
constexpr uid_t kOtherUser = 65534;  // "nobody"

// A scratch folder with XDG_RUNTIME_DIR and TMPDIR pointed into it.
class InstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this must be an array and not a literal.
    char pattern[] = "/tmp/zelvane-instance-test-XXXXXX";
    root_ = mkdtemp(pattern);
    runtime_ = root_ / "runtime";
    fs::create_directory(runtime_);
    // Set by chmod because the mode at creation depends on the umask; with group or other bits
    // left, the folder would be passed over.
    chmod(runtime_.c_str(), 0700);
    fs::create_directory(root_ / "tmp");
    setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("TMPDIR");
    fs::remove_all(root_);
  }
  fs::path fallback() const { return root_ / "tmp" / ("zelvane-" + std::to_string(getuid())); }

  fs::path root_, runtime_;
};

// Serves one hand-over on the listener: the line it received; answers `answer`.
std::future<std::string> serve_once(const platform::Socket& listener, std::string answer) {
  // Only the descriptor's number goes to the thread, so the listener must stay open until the
  // future is ready. The accept waits without a limit, so the test has to make a start that
  // connects.
  return std::async(std::launch::async, [fd = listener.fd(), answer] {
    platform::Socket peer(accept(fd, nullptr, nullptr));
    auto line = platform::read_line(peer, kMaxHandOver, std::chrono::seconds(10));
    platform::write_all(peer, answer + "\n", std::chrono::seconds(10));
    return line.value_or("<nothing>");
  });
}

TEST(HandOverLine, RoundTripsFolderAndArguments) {
  const HandOverMessage cases[] = {
      {"/home/a", {"/opt/zelvane/supervisor"}},
      {"/", {"supervisor", "supervisor-app://open/x?token=1", "--flag=\"a\\b\"", ""}},
  };
  for (const auto& c : cases) {
    const std::string line = hand_over_line(c);
    ASSERT_EQ(line.back(), '\n');
    // The newline only marks the end on the socket; the reader wants the line without it.
    auto read = read_hand_over(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->cwd, c.cwd);
    EXPECT_EQ(read->args, c.args);
  }
  // Not JSON, not an object, no arguments, arguments that are no list or hold a number, and text
  // cut short: each must give no message at all, not an empty one.
  for (const char* bad : {"", "null", "{}", R"({"args":"x"})", R"({"args":[1]})", "{\"args\":["})
    EXPECT_FALSE(read_hand_over(bad)) << bad;
}

TEST_F(InstanceTest, PrivateFolderIsTheRuntimeFolderOnlyWhenItIsClosedToOthers) {
  struct Case {
    const char* what;
    uid_t owner;
    mode_t mode;
    bool used;
  } cases[] = {
      {"this user's, 0700", getuid(), 0700, true},
      {"open to everyone", getuid(), 0777, false},
      {"open to the group", getuid(), 0750, false},
      {"another user's", kOtherUser, 0700, false},
  };
  // Each row changes the one runtime folder in place. The last three fall back to the same folder:
  // the first of them has it made, and the next ones must accept it again.
  for (const auto& c : cases) {
    chown(runtime_.c_str(), c.owner, static_cast<gid_t>(-1));
    chmod(runtime_.c_str(), c.mode);
    auto folder = platform::private_folder("zelvane");
    ASSERT_TRUE(std::holds_alternative<fs::path>(folder)) << c.what << ": " << std::get<std::string>(folder);
    EXPECT_EQ(std::get<fs::path>(folder), c.used ? runtime_ : fallback()) << c.what;
  }
  struct stat st {};
  ASSERT_EQ(lstat(fallback().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(InstanceTest, AFallbackFolderMadeByAnotherUserIsRefused) {
  chmod(runtime_.c_str(), 0777);  // the runtime folder is not usable
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
  } cases[] = {
      {"another user's folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         chmod(p.c_str(), 0700);
         chown(p.c_str(), kOtherUser, static_cast<gid_t>(-1));
       }},
      {"a folder open to others",
       [](const fs::path& p) {
         fs::create_directory(p);
         // A separate chmod, since the umask could take bits off at creation and spoil the case.
         chmod(p.c_str(), 0777);
       }},
      {"a symbolic link to a folder of this user",
       [this](const fs::path& p) { fs::create_directory_symlink(runtime_, p); }},
  };
  for (const auto& c : cases) {
    // What the row before left would otherwise still be there, and create_directory would keep it
    // with its old owner.
    fs::remove_all(fallback());
    c.make(fallback());
    auto folder = platform::private_folder("zelvane");
    ASSERT_TRUE(std::holds_alternative<std::string>(folder)) << c.what;
    EXPECT_NE(std::get<std::string>(folder).find("is not private to this user"), std::string::npos) << c.what;
    // With no private folder the start neither becomes the first nor hands over; it ends as alone.
    InstanceClaim claim = claim_instance("k", {"/", {"supervisor"}});
    EXPECT_EQ(claim.outcome, Outcome::alone) << c.what;
  }
}

TEST_F(InstanceTest, ASecondStartHandsOverToTheFirst) {
  InstanceClaim first = claim_instance("com.zelvane", {"/", {"supervisor"}});
  ASSERT_EQ(first.outcome, Outcome::first) << first.message;
  EXPECT_EQ(first.path, runtime_ / "com.zelvane.sock");
  struct stat st {};
  ASSERT_EQ(lstat(first.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The helper has to be started before the second claim, as that claim waits for its answer in
  // this thread.
  auto received = serve_once(first.listener, "ok");
  InstanceClaim second = claim_instance("com.zelvane", {"/work", {"supervisor", "supervisor-app://open/x"}});
  EXPECT_EQ(second.outcome, Outcome::handed_over) << second.message;
  EXPECT_EQ(received.get(), R"({"cwd":"/work","args":["supervisor","supervisor-app://open/x"]})");
}

TEST_F(InstanceTest, RefusedOrTooLargeHandOversEndInAnError) {
  InstanceClaim first = claim_instance("k", {"/", {"supervisor"}});
  ASSERT_EQ(first.outcome, Outcome::first);

  auto received = serve_once(first.listener, refusal("the hand-over is too large"));
  InstanceClaim refused = claim_instance("k", {"/", {"supervisor", "x"}});
  EXPECT_EQ(refused.outcome, Outcome::refused);
  EXPECT_EQ(refused.message, "the running instance refused the hand-over: the hand-over is too large");
  // Waits for the helper to finish. The claim below then has nobody to answer it, so it has to
  // fail by its size alone.
  received.get();

  // Too large for the line: refused before anything is sent.
  InstanceClaim large = claim_instance("k", {"/", {"supervisor", std::string(kMaxHandOver, 'a')}});
  EXPECT_EQ(large.outcome, Outcome::refused);
  EXPECT_NE(large.message.find("too large to hand over"), std::string::npos) << large.message;
}

TEST_F(InstanceTest, ASocketLeftByADeadInstanceIsTakenOver) {
  const fs::path left = *instance_socket_path("k");
  // An instance that dies: no destructor runs, its socket file stays and the
  // system lets its lock go.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceClaim dead = claim_instance("k", {"/", {"supervisor"}});
    // The exit status carries the result to the parent; without it a failed claim here could pass
    // for a takeover later.
    _exit(dead.outcome == Outcome::first ? 0 : 1);
  }
  int status = 0;
  // The lock goes with the child's last descriptor, so the parent waits for its end before it
  // claims.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_TRUE(fs::exists(left));
  InstanceClaim next = claim_instance("k", {"/", {"supervisor"}});
  EXPECT_EQ(next.outcome, Outcome::first) << next.message;
}

// Another start has taken the instance's lock and bound the socket, and
// listens only a little later: the new start waits and hands over to it, and
// never replaces its socket.
TEST_F(InstanceTest, ASocketBoundByAnotherStartIsLeftToIt) {
  const fs::path path = *instance_socket_path("k");
  fs::path lock = path;
  lock.replace_extension(".lock");
  const int lock_fd = open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  // A flock belongs to the open file and not to the process, so it also holds off the claim made
  // below in this same process when that opens the lock file for itself.
  ASSERT_EQ(flock(lock_fd, LOCK_EX), 0);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  struct stat bound {};
  ASSERT_EQ(lstat(path.c_str(), &bound), 0);

  auto other = std::async(std::launch::async, [fd] {
    // Until listen runs, a connection to the bound path is refused, just as with a dead instance's
    // socket; the held lock is what tells the two apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    listen(fd, 4);
    pollfd p{fd, POLLIN, 0};
    // A limit of three seconds turns a claim that never connects into a readable failure instead
    // of a hang.
    if (poll(&p, 1, 3000) != 1) return std::string("<no hand-over>");
    platform::Socket peer(accept(fd, nullptr, nullptr));
    auto line = platform::read_line(peer, kMaxHandOver, std::chrono::seconds(5));
    platform::write_all(peer, "ok\n", std::chrono::seconds(5));
    return line.value_or("<nothing>");
  });
  InstanceClaim claim = claim_instance("k", {"/w", {"supervisor", "x"}});
  EXPECT_EQ(claim.outcome, Outcome::handed_over) << claim.message;
  EXPECT_EQ(other.get(), R"({"cwd":"/w","args":["supervisor","x"]})");
  struct stat now {};
  ASSERT_EQ(lstat(path.c_str(), &now), 0);
  // The same inode shows that the path was not removed and bound again.
  EXPECT_EQ(now.st_ino, bound.st_ino) << "the other start's socket was replaced";
  close(fd);
  close(lock_fd);
}

TEST_F(InstanceTest, AnInstanceRemovesItsSocketOnExitOnlyWhileItIsItsOwn) {
  struct Case {
    const char* what;
    bool replaced;  // the path names another socket when the instance ends
  } cases[] = {{"its own socket", false}, {"a socket someone put in its place", true}};
  for (const auto& c : cases) {
    InstanceClaim first = claim_instance("k", {"/", {"supervisor"}});
    ASSERT_EQ(first.outcome, Outcome::first) << c.what << ": " << first.message;
    ASSERT_TRUE(first.hold) << c.what;
    platform::Socket other;
    if (c.replaced) {
      fs::remove(first.path);
      auto listening = platform::listen_local(first.path);
      ASSERT_TRUE(std::holds_alternative<platform::Socket>(listening)) << c.what;
      // Kept open until the row ends, so the path names a live socket when the first instance
      // goes.
      other = std::move(std::get<platform::Socket>(listening));
    }
    const fs::path path = first.path;
    // Letting go of the hold stands for the instance's exit: this is where its socket is removed.
    first.hold.reset();
    EXPECT_EQ(fs::exists(path), c.replaced) << c.what;
    // Clears the replaced socket for the next row; nothing happens when it is already gone.
    fs::remove(path);
  }
}

TEST_F(InstanceTest, AListenerOfAnotherUserReceivesNothing) {
  // The impostor: binds the instance's socket path, then runs as another user
  // when it starts listening (the kernel reports the listener's credentials).
  const fs::path path = *instance_socket_path("k");
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(report[0]);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) _exit(2);
    // Has to come after bind, since the folder is closed to the other user and binding there would
    // fail.
    if (setresuid(kOtherUser, kOtherUser, kOtherUser) != 0) _exit(3);
    if (listen(fd, 4) != 0) _exit(4);
    char ready = 'r';
    if (write(report[1], &ready, 1) != 1) _exit(5);
    // Whatever a connection brings is passed to the test.
    int peer = accept(fd, nullptr, nullptr);
    char buffer[4096];
    ssize_t n;
    while ((n = read(peer, buffer, sizeof(buffer))) > 0)
      if (write(report[1], buffer, static_cast<size_t>(n)) != n) _exit(6);
    _exit(0);
  }
  // The parent's copy of the write end must go, or the reading at the end would never see the pipe
  // close.
  close(report[1]);
  char ready = 0;
  // A child that failed closes the pipe, so this reads 0 bytes and the test fails rather than
  // waits.
  ASSERT_EQ(read(report[0], &ready, 1), 1);

  InstanceClaim claim = claim_instance("k", {"/", {"supervisor", "supervisor-app://open/secret-token"}});
  EXPECT_EQ(claim.outcome, Outcome::alone);
  EXPECT_NE(claim.message.find("held by user 65534"), std::string::npos) << claim.message;

  // The child may still wait in accept, so it is stopped. Once it is reaped no writer is left, and
  // the rest of the pipe can be read to its end.
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  std::string leaked;
  char buffer[4096];
  ssize_t n;
  while ((n = read(report[0], buffer, sizeof(buffer))) > 0) leaked.append(buffer, static_cast<size_t>(n));
  close(report[0]);
  EXPECT_EQ(leaked, "");
}

}  // namespace
