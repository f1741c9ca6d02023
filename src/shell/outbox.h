// Large event payloads wait here until the page reads them through the
// program's own scheme, instead of crossing the command channel. The channel
// writes each message as a JSON object of its own and converts the text
// several times on the main thread: a screen picture's 2 MB payload cost that
// thread about 80 ms on its way through it, while a read through the scheme
// hands the stored bytes over as they are. The engine still forwards every
// 64 KiB of a read on the main thread, so a JSON array of byte values waits
// here as its bytes, a quarter of its text's size.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zelvane::shell {

// An event's payload on its way to the pages: JSON text, or the bytes of a
// JSON array of byte values, which the page turns into that array.
struct EventPayload {
  enum class Form { json, bytes };
  Form form = Form::json;
  std::shared_ptr<const std::string> data;

  explicit operator bool() const { return data != nullptr; }
};

class PayloadOutbox {
 public:
  using Clock = std::chrono::steady_clock;
  // Payloads from this size on go through the outbox.
  static constexpr std::size_t kThreshold = 64 * 1024;
  // Where the page reads them: this path and a random name.
  static constexpr std::string_view kPathPrefix = "/__zelvane/payload/";
  // A payload that is not read within this time is dropped.
  static constexpr std::chrono::seconds kLifetime{60};

  // Called with the time at which the oldest stored payload expires, each
  // time that time changes; the owner calls drop_expired then, so that
  // payloads nobody reads are freed also when no further event comes.
  using Wakeup = std::function<void(Clock::time_point)>;

  explicit PayloadOutbox(Clock::duration lifetime = kLifetime) : lifetime_(lifetime) {}

  void on_next_expiry(Wakeup wakeup) { wakeup_ = std::move(wakeup); }

  // Keeps a payload for one read; answers the path to read it at. Main
  // thread only, like the other members.
  std::string put(EventPayload payload, Clock::time_point now = Clock::now());
  // The payload at `path`, which is dropped; empty for a path that is
  // unknown, already read or expired.
  EventPayload take(std::string_view path, Clock::time_point now = Clock::now());
  // Drops every payload older than the lifetime.
  void drop_expired(Clock::time_point now = Clock::now());
  // When the oldest stored payload expires; none when nothing is stored.
  std::optional<Clock::time_point> next_expiry() const;
  std::size_t size() const { return entries_.size(); }

 private:
  void tell_next_expiry(std::optional<Clock::time_point> before);

  struct Entry {
    EventPayload payload;
    Clock::time_point stored;
  };
  Clock::duration lifetime_;
  Wakeup wakeup_;
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace zelvane::shell
