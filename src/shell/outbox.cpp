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
  drop_expired(now);
  std::string path = std::string(kPathPrefix) + random_name();
  entries_[path] = Entry{std::move(payload), now};
  return path;
}

EventPayload PayloadOutbox::take(std::string_view path, Clock::time_point now) {
  drop_expired(now);
  const auto it = entries_.find(path);
  if (it == entries_.end()) return {};
  EventPayload payload = std::move(it->second.payload);
  entries_.erase(it);
  return payload;
}

void PayloadOutbox::drop_expired(Clock::time_point now) {
  std::erase_if(entries_, [now](const auto& e) { return now - e.second.stored > kLifetime; });
}

}  // namespace zelvane::shell
