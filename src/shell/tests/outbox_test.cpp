/*
 * Checks that a payload is stored under a fresh path, can be taken once, and is dropped when its
 * lifetime has passed. The tests of expiry never sleep: they pass time points counted from one
 * start to put, take and drop_expired. The callback for the next expiry is what lets an owner free
 * payloads when no further event arrives.
 */
#include "shell/outbox.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

using zelvane::shell::EventPayload;
using zelvane::shell::PayloadOutbox;

TEST(PayloadOutbox, APayloadIsReadOnceAtAPathNoOneCanGuess) {
  PayloadOutbox outbox;
  auto text = std::make_shared<const std::string>("[1,2,3]");
  std::set<std::string> paths;
  for (int i = 0; i < 100; ++i) {
    const std::string path = outbox.put({EventPayload::Form::json, text});
    ASSERT_TRUE(path.starts_with(PayloadOutbox::kPathPrefix)) << path;
    EXPECT_EQ(path.size(), PayloadOutbox::kPathPrefix.size() + 32) << path;
    paths.insert(path);
  }
  // A set drops duplicates, so 100 entries mean that no path was given twice, though the text was
  // the same each time.
  EXPECT_EQ(paths.size(), 100u);

  const std::string path = *paths.begin();
  const auto read = outbox.take(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(read.data.get(), text.get());  // the stored text itself, not a copy
  EXPECT_FALSE(outbox.take(path));         // a second read finds nothing
  // This path has the right prefix and 32 characters after it but was never handed out; the next
  // lacks the prefix. Neither changes the count: 100 put, one taken, 99 left.
  EXPECT_FALSE(outbox.take(std::string(PayloadOutbox::kPathPrefix) + "0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(outbox.take("/index.html"));
  EXPECT_EQ(outbox.size(), 99u);
}

TEST(PayloadOutbox, APayloadNobodyReadsIsDroppedAfterItsLifetime) {
  PayloadOutbox outbox;
  const auto start = PayloadOutbox::Clock::now();
  const std::string old_path =
      outbox.put({EventPayload::Form::json, std::make_shared<const std::string>("[1]")}, start);
  const std::string kept = outbox.put({EventPayload::Form::bytes, std::make_shared<const std::string>("\x02")},
                                      start + PayloadOutbox::kLifetime);
  // Still there at the end of its lifetime, gone after it (also for what is put meanwhile).
  EXPECT_EQ(outbox.size(), 2u);
  EXPECT_FALSE(outbox.take(old_path, start + PayloadOutbox::kLifetime + std::chrono::milliseconds(1)));
  // Put one lifetime after the first payload, this one is only 1 ms old here.
  const auto read = outbox.take(kept, start + PayloadOutbox::kLifetime + std::chrono::milliseconds(1));
  ASSERT_TRUE(read);
  EXPECT_EQ(read.form, EventPayload::Form::bytes);
}

TEST(PayloadOutbox, TellsWhenItsOldestPayloadExpiresAndFreesItThenWithoutAnotherEvent) {
  using namespace std::chrono_literals;
  PayloadOutbox outbox;
  std::vector<PayloadOutbox::Clock::time_point> wakeups;
  outbox.on_next_expiry([&](PayloadOutbox::Clock::time_point at) { wakeups.push_back(at); });
  const auto start = PayloadOutbox::Clock::now();
  // 25 unread payloads over five seconds; then no event at all.
  auto big = std::make_shared<const std::string>(4 << 20, 'x');
  for (int i = 0; i < 25; ++i) outbox.put({EventPayload::Form::bytes, big}, start + i * 200ms);
  // One call for 25 puts: the later payloads expire after the first, so the earliest expiry stays
  // the same.
  ASSERT_EQ(wakeups, std::vector{start + PayloadOutbox::kLifetime});

  outbox.drop_expired(start + PayloadOutbox::kLifetime + 1ms);
  EXPECT_EQ(outbox.size(), 24u);
  // Payload 0 is gone, and payload 1, put at 200 ms, is now the oldest, so its expiry is
  // announced.
  EXPECT_EQ(wakeups.back(), start + 200ms + PayloadOutbox::kLifetime);
  // The last payload was put at 24 * 200 ms = 4.8 s, so all have expired by this time.
  outbox.drop_expired(start + 5s + PayloadOutbox::kLifetime);
  EXPECT_EQ(outbox.size(), 0u);
  EXPECT_EQ(big.use_count(), 1);  // the bytes are freed
  EXPECT_FALSE(outbox.next_expiry());
}
