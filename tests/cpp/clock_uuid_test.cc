// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/uuid7.h"

namespace tovrin {
namespace {

// Checks the millisecond clock, its saturating arithmetic and the version 7 ids built on that
// clock. The id tests cover the text form, the time prefix, order within a thread, uniqueness
// across threads and independence after a fork; a last test covers the sign of random_epoch.
TEST(Clock, MillisecondRule) {
  EXPECT_EQ(millis_from_timespec(-1, 999'999'999), 0);  // before 1970
  EXPECT_EQ(millis_from_timespec(0, 0), 0);
  EXPECT_EQ(millis_from_timespec(1, 999'999'999), 1999);  // truncates
  // A hundredth of the limit in seconds is ten times the limit in milliseconds, so the result is
  // held at the maximum instead of wrapping.
  EXPECT_EQ(millis_from_timespec(kMaxMillis / 100, 0), kMaxMillis);
  EXPECT_GT(now_ms(), 1'700'000'000'000);
}

TEST(Clock, SaturatingArithmetic) {
  EXPECT_EQ(sat_add(kMaxMillis, 1), kMaxMillis);
  EXPECT_EQ(sat_add(kMinMillis, -1), kMinMillis);
  EXPECT_EQ(sat_sub(kMinMillis, 1), kMinMillis);
  // The minimum's magnitude is one more than the maximum, so even 0 minus it overflows and
  // saturates high.
  EXPECT_EQ(sat_sub(0, kMinMillis), kMaxMillis);
  EXPECT_EQ(sat_mul(kMaxMillis, 2), kMaxMillis);
  EXPECT_EQ(sat_mul(kMaxMillis, -2), kMinMillis);
  EXPECT_EQ(sat_mul(-3, 4), -12);
}

TEST(UuidV7, TextFormVersionAndVariant) {
  static const std::regex kForm(
      "^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  for (int i = 0; i < 100; ++i) {
    std::string id = new_uuid_v7();
    ASSERT_EQ(id.size(), 36u);
    EXPECT_TRUE(std::regex_match(id, kForm)) << id;
  }
}

TEST(UuidV7, TimestampPrefixIsTheClock) {
  std::int64_t before = now_ms();
  std::string id = new_uuid_v7();
  std::int64_t after = now_ms();
  // The first 12 hex digits, skipping the dash at index 8, are the 48-bit millisecond timestamp.
  std::string hex = id.substr(0, 8) + id.substr(9, 4);
  std::int64_t ms = std::stoll(hex, nullptr, 16);
  EXPECT_GE(ms, before);
  EXPECT_LE(ms, after + 1);  // a full counter may borrow the next millisecond
}

TEST(UuidV7, IdsFromManyThreadsAreUniqueAndOrderedPerThread) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  // Sized before the threads start, and each thread appends only to its own list, so no lock is
  // needed.
  std::vector<std::vector<std::string>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&ids, t] {
      for (int i = 0; i < kPerThread; ++i) ids[t].push_back(new_uuid_v7());
    });
  }
  for (auto& th : threads) th.join();
  std::set<std::string> all;
  for (const auto& list : ids) {
    for (std::size_t i = 1; i < list.size(); ++i) {
      // Plain string order works because the ids have one length and use lowercase hex. Across
      // threads only uniqueness is checked, not order.
      ASSERT_LT(list[i - 1], list[i]) << "ids must grow within a thread";
    }
    all.insert(list.begin(), list.end());
  }
  // The set drops duplicates, so fewer than 20000 entries would mean a repeated id.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

TEST(UuidV7, ForkedChildDrawsOtherRandomBits) {
  // Random bits are drawn a block at a time; a child must not reuse the
  // parent's block, or both would make the same ids in one millisecond.
  new_uuid_v7();  // the parent's block is filled
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string id = new_uuid_v7();
    const ssize_t n = write(fds[1], id.data(), id.size());
    // _exit keeps the child from running the test program's exit handlers or flushing inherited
    // output buffers a second time.
    _exit(n == static_cast<ssize_t>(id.size()) ? 0 : 1);
  }
  // With the parent's write end closed, a child that dies before writing gives end of file here
  // instead of a read that blocks forever.
  close(fds[1]);
  const std::string mine = new_uuid_v7();
  char buf[64] = {};
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(n, 36);
  // The last 16 characters are random in both (the variant nibble aside).
  EXPECT_NE(std::string(buf, 36).substr(20), mine.substr(20));
}

TEST(RandomEpoch, IsNonNegative) {
  // If the sign bit were left random, about half of the draws would be negative, so 1000 draws
  // would show it.
  for (int i = 0; i < 1000; ++i) ASSERT_GE(random_epoch(), 0);
}

}  // namespace
}  // namespace tovrin
