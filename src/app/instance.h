// The one-instance rule, before any window exists: a second start hands its
// working folder and arguments to the running instance over a local socket in
// a folder private to the user, and ends; a first start keeps the listening
// socket for the shell.
//
// Beside the socket lies a lock file that the first instance holds for its
// whole life. Only the lock's holder removes, binds or listens at the socket
// path: a start that finds a socket nobody listens on cannot tell a dead
// instance's file from one that another start has just bound, and waits for
// the lock instead of removing it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelvane/platform/local_socket.h"

namespace zelvane::app {

// The largest hand-over line, newline included.
inline constexpr std::size_t kMaxHandOver = 1 << 20;

struct HandOverMessage {
  std::string cwd;
  std::vector<std::string> args;
};

// {"cwd": ..., "args": [...]} and a newline; bytes that are not UTF-8 read as U+FFFD.
std::string hand_over_line(const HandOverMessage& message);

// The message of one line (without its newline); nullopt when it is not one.
std::optional<HandOverMessage> read_hand_over(std::string_view line);

// The running instance's answers.
inline constexpr std::string_view kAccepted = "ok";
std::string refusal(std::string_view reason);  // "error: " + reason

// The socket's path for a key: the key with anything but ASCII letters,
// digits, ".", "-" and "_" replaced by "_", in the user's private folder.
std::optional<std::filesystem::path> instance_socket_path(std::string_view key, std::string* error = nullptr);

// The lock file for a socket path: the same name, ending in ".lock".
std::filesystem::path instance_lock_path(const std::filesystem::path& socket_path);

// What a first instance holds for its life: the instance's lock and the socket
// file it made. Ending the hold removes that file while it is still the one
// this instance made, then lets the lock go.
class InstanceHold {
 public:
  InstanceHold(platform::FileLock lock, std::filesystem::path socket_path);
  ~InstanceHold();
  InstanceHold(const InstanceHold&) = delete;
  InstanceHold& operator=(const InstanceHold&) = delete;

  const std::filesystem::path& socket_path() const { return path_; }

 private:
  platform::FileLock lock_;
  std::filesystem::path path_;
  std::optional<platform::FileIdentity> made_;
};

struct InstanceClaim {
  enum class Outcome {
    first,        // no instance runs: `listener` listens at `path`
    handed_over,  // the running instance took the hand-over
    alone,        // the rule cannot be kept (see `message`): go on without it
    refused,      // the hand-over cannot be made (see `message`): end with an error
  };
  Outcome outcome = Outcome::alone;
  platform::Socket listener;
  std::filesystem::path path;
  std::unique_ptr<InstanceHold> hold;  // `first` only: keep it while the instance runs
  std::string message;
};

// Applies the one-instance rule for key. A listener that runs as another user
// is never handed anything. While another start holds the lock and does not
// listen yet, the hand-over is tried again for a few seconds.
InstanceClaim claim_instance(std::string_view key, const HandOverMessage& message);

}  // namespace zelvane::app
