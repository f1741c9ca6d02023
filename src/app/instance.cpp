/*
 * Settles which start of the program serves a key and which ones hand over to it. claim_instance
 * turns the message into one line of JSON, then alternates between two tries: connecting to the
 * socket, and taking the lock. Whoever gets the lock clears the path, listens and returns with an
 * InstanceHold; whoever gets neither sleeps and goes round again until a deadline. Failures of the
 * folder, socket or lock become the outcome alone with a text, so the caller can go on without the
 * rule.
 */
#include "app/instance.h"

#include <chrono>
#include <thread>

#include "zelvane/command.h"

namespace zelvane::app {

namespace {

using namespace std::chrono_literals;

// Bounds the wait on a listener that takes the connection but does not read the line.
constexpr auto kWriteTimeout = 10s;
// The running instance answers once its lines are printed.
constexpr auto kAnswerTimeout = 10s;
// How long a start waits for the holder of the instance's lock to listen.
constexpr auto kHolderWait = 5s;
// Within the 5 s of kHolderWait this gives about 100 tries at most.
constexpr auto kHolderPoll = 50ms;

using Outcome = InstanceClaim::Outcome;

InstanceClaim outcome(Outcome o, std::string message = {}) {
  InstanceClaim claim;
  claim.outcome = o;
  claim.message = std::move(message);
  return claim;
}

// One attempt at handing over to a listener at path: nullopt when nobody listens.
std::optional<InstanceClaim> hand_over(const std::filesystem::path& path, const std::string& line) {
  auto connected = platform::connect_local(path);
  // Only a missing listener sends the caller on to the lock. After another failure an instance may
  // still be alive, so the path is left alone.
  if (auto* error = std::get_if<platform::ConnectError>(&connected)) {
    if (error->kind == platform::ConnectFailure::no_listener) return std::nullopt;
    return outcome(Outcome::alone, error->text);
  }
  const platform::Socket& socket = std::get<platform::Socket>(connected);
  const std::optional<unsigned> peer = platform::peer_user(socket.fd());
  // An empty peer is unequal to a user id, so a listener whose user cannot be told is turned away
  // before a byte is written.
  if (peer != platform::current_user()) {
    return outcome(Outcome::alone, "the socket " + path.string() + " is held by " +
                                       (peer ? "user " + std::to_string(*peer) : std::string("an unknown user")) +
                                       "; nothing was handed over");
  }
  if (auto error = platform::write_all(socket, line, kWriteTimeout))
    return outcome(Outcome::alone, "the running instance did not take the hand-over: " + *error);
  // No answer: a first instance that went away meanwhile has still received
  // the hand-over.
  const std::optional<std::string> answer = platform::read_line(socket, 4096, kAnswerTimeout);
  // Must match the prefix that refusal() writes, which is 7 characters long: "error: busy" is
  // reported as "busy". Any other answer counts as taken.
  if (answer && answer->starts_with("error: "))
    return outcome(Outcome::refused, "the running instance refused the hand-over: " + answer->substr(7));
  return outcome(Outcome::handed_over);
}

}  // namespace

std::string hand_over_line(const HandOverMessage& message) {
  const Json json = {{"cwd", message.cwd}, {"args", message.args}};
  // Without indentation, line breaks inside strings come out escaped, so the last newline is the
  // only one and ends the message. The replace handler keeps dump from throwing on arguments that
  // are not UTF-8.
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + '\n';
}

std::optional<HandOverMessage> read_hand_over(std::string_view line) {
  // With exceptions off, bad JSON gives a discarded value. The test for "args" must come before
  // the lookup, since a const object may not be indexed with an absent key.
  const Json json = Json::parse(line, nullptr, false);
  if (json.is_discarded() || !json.is_object() || !json.contains("args") || !json["args"].is_array())
    return std::nullopt;
  HandOverMessage message;
  for (const Json& a : json["args"]) {
    // One argument that is no string rejects the whole message; skipping it would shift the
    // positions of those after it.
    if (!a.is_string()) return std::nullopt;
    message.args.push_back(a.get<std::string>());
  }
  // The folder is optional: if it is absent or no string, cwd stays empty and the message still
  // counts.
  if (json.contains("cwd") && json["cwd"].is_string()) message.cwd = json["cwd"].get<std::string>();
  return message;
}

std::string refusal(std::string_view reason) { return "error: " + std::string(reason); }

std::optional<std::filesystem::path> instance_socket_path(std::string_view key, std::string* error) {
  auto folder = platform::private_folder("zelvane");
  if (auto* why = std::get_if<std::string>(&folder)) {
    if (error) *error = *why;
    return std::nullopt;
  }
  std::string safe;
  // Works byte by byte: "a/b" becomes "a_b", so a key cannot name a subfolder, and a two-byte
  // UTF-8 letter becomes two underscores.
  for (char c : key) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '_';
    safe += plain ? c : '_';
  }
  return std::get<std::filesystem::path>(folder) / (safe + ".sock");
}

std::filesystem::path instance_lock_path(const std::filesystem::path& socket_path) {
  std::filesystem::path lock = socket_path;
  // Replaces only the last extension: "com.zelvane.sock" gives "com.zelvane.lock".
  lock.replace_extension(".lock");
  return lock;
}

// made_ is read through path_, so path_ must stay declared before it. The socket file must already
// exist here, or there is no identity to compare at the end.
InstanceHold::InstanceHold(platform::FileLock lock, std::filesystem::path socket_path)
    : lock_(std::move(lock)), path_(std::move(socket_path)), made_(platform::file_identity(path_)) {}

InstanceHold::~InstanceHold() {
  // The lock is still held here, so no other start touches the path meanwhile.
  if (made_ && platform::file_identity(path_) == made_) {
    // The error code form keeps remove from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

InstanceClaim claim_instance(std::string_view key, const HandOverMessage& message) {
  const std::string line = hand_over_line(message);
  // Checked before anything is known about a running instance, so a first start is refused too. A
  // line of exactly 1048576 bytes still passes.
  if (line.size() > kMaxHandOver) {
    return outcome(Outcome::refused, "the arguments are too large to hand over to the running instance (" +
                                         std::to_string(line.size()) + " bytes; at most " +
                                         std::to_string(kMaxHandOver) + ")");
  }
  std::string why;
  const std::optional<std::filesystem::path> path = instance_socket_path(key, &why);
  if (!path) return outcome(Outcome::alone, why);
  const std::filesystem::path lock_path = instance_lock_path(*path);

  const auto deadline = std::chrono::steady_clock::now() + kHolderWait;
  for (;;) {
    // Tried again on each pass, because the lock's holder may have begun to listen since the last
    // one.
    if (std::optional<InstanceClaim> handed = hand_over(*path, line)) return std::move(*handed);
    auto locked = platform::try_lock_file(lock_path);
    if (auto* lock = std::get_if<platform::FileLock>(&locked)) {
      // The lock's holder is the only one at the path: a socket file there was
      // left by an instance that ended without removing it.
      std::error_code ignored;
      // Binding fails while a file exists at the path. The result is ignored because usually there
      // is none, and a file that stays shows up as a listen error.
      std::filesystem::remove(*path, ignored);
      auto listening = platform::listen_local(*path);
      if (auto* error = std::get_if<platform::ListenError>(&listening)) return outcome(Outcome::alone, error->text);
      InstanceClaim claim = outcome(Outcome::first);
      claim.listener = std::move(std::get<platform::Socket>(listening));
      claim.path = *path;
      // Made only after listening has created the socket file, whose identity the constructor
      // records.
      claim.hold = std::make_unique<InstanceHold>(std::move(*lock), *path);
      return claim;
    }
    const auto& error = std::get<platform::LockError>(locked);
    // Waiting helps only when another start holds the lock; other lock errors end the attempt at
    // once.
    if (!error.held) return outcome(Outcome::alone, error.text);
    // Another start holds the lock and is about to listen (or hangs).
    if (std::chrono::steady_clock::now() >= deadline) {
      return outcome(Outcome::alone,
                     "another start holds " + lock_path.string() + " but nobody answers at " + path->string());
    }
    std::this_thread::sleep_for(kHolderPoll);
  }
}

}  // namespace zelvane::app
