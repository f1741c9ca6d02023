#include "shell/outbox.h"

#include <array>
#include <random>

namespace zelvane::shell {

namespace {

// 128 random bits from the system's generator, as hex: a name no other page
// can guess.
std::string random_name() {
  std::random_device source;
  std::array<unsigned int, 4> words{};
  for (unsigned int& w : words) w = source();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (unsigned int w : words)
    for (int shift = 28; shift >= 0; shift -= 4) name += kHex[(w >> shift) & 0xf];
  return name;
}

}  // namespace

std::string PayloadOutbox::put(EventPayload payload, Clock::time_point now) {
  const auto before = next_expiry();
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.stored > lifetime_; });
  std::string path = std::string(kPathPrefix) + random_name();
  entries_[path] = Entry{std::move(payload), now};
  tell_next_expiry(before);
  return path;
}

EventPayload PayloadOutbox::take(std::string_view path, Clock::time_point now) {
  const auto before = next_expiry();
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.stored > lifetime_; });
  EventPayload payload;
  if (const auto it = entries_.find(path); it != entries_.end()) {
    payload = std::move(it->second.payload);
    entries_.erase(it);
  }
  tell_next_expiry(before);
  return payload;
}

void PayloadOutbox::drop_expired(Clock::time_point now) {
  const auto before = next_expiry();
  std::erase_if(entries_, [&](const auto& e) { return now - e.second.stored > lifetime_; });
  tell_next_expiry(before);
}

std::optional<PayloadOutbox::Clock::time_point> PayloadOutbox::next_expiry() const {
  // The entries are few (one per unread event), so a scan is cheap.
  std::optional<Clock::time_point> oldest;
  for (const auto& [path, entry] : entries_)
    if (!oldest || entry.stored < *oldest) oldest = entry.stored;
  if (!oldest) return std::nullopt;
  return *oldest + lifetime_;
}

void PayloadOutbox::tell_next_expiry(std::optional<Clock::time_point> before) {
  const auto after = next_expiry();
  if (wakeup_ && after && after != before) wakeup_(*after);
}

}  // namespace zelvane::shell
