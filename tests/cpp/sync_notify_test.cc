// SPDX-License-Identifier: Apache-2.0
// Notify: one stored permit that never accumulates, wake-ups handed to the
// oldest waiter and never lost to a racing timeout, notify_waiters for
// shutdown; and the saturating deadline every timed wait relies on.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/sync/deadline.h"
#include "core/sync/notify.h"
#include "tests/cpp/sync_test_util.h"

namespace tovrin::sync {
namespace {

using namespace std::chrono_literals;
using testing_util::eventually;

TEST(SyncNotify, PermitIsStoredOnceAndConsumedOnce) {
  Notify n;
  EXPECT_FALSE(n.try_wait());
  n.notify_one();
  n.notify_one();  // does not stack
  n.notify_one();
  EXPECT_TRUE(n.wait_for(0ms));
  EXPECT_FALSE(n.try_wait());
  EXPECT_FALSE(n.wait_for(5ms));

  n.notify_one();
  n.wait();  // returns at once on the stored permit
  EXPECT_FALSE(n.try_wait());
}

TEST(SyncNotify, WakingAWaiterStoresNoPermit) {
  Notify n;
  std::thread waiter([&] { n.wait(); });
  ASSERT_TRUE(eventually([&] { return n.TEST_waiter_count() == 1; }));
  n.notify_one();
  waiter.join();
  EXPECT_FALSE(n.try_wait());
}

TEST(SyncNotify, NotifyOneWakesTheOldestWaiterOnly) {
  Notify n;
  std::atomic<bool> first_done{false}, second_done{false};
  std::thread first([&] {
    n.wait();
    first_done = true;
  });
  ASSERT_TRUE(eventually([&] { return n.TEST_waiter_count() == 1; }));
  std::thread second([&] {
    n.wait();
    second_done = true;
  });
  ASSERT_TRUE(eventually([&] { return n.TEST_waiter_count() == 2; }));

  n.notify_one();
  first.join();
  EXPECT_TRUE(first_done);
  EXPECT_FALSE(second_done);
  EXPECT_EQ(n.TEST_waiter_count(), 1u);
  n.notify_one();
  second.join();
  EXPECT_TRUE(second_done);
}

TEST(SyncNotify, NotifyWaitersWakesEveryoneAndStoresNothing) {
  Notify n;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; ++i) waiters.emplace_back([&] { n.wait(); });
  ASSERT_TRUE(eventually([&] { return n.TEST_waiter_count() == 4; }));
  n.notify_waiters();
  for (auto& t : waiters) t.join();
  EXPECT_FALSE(n.try_wait());
  n.notify_waiters();  // nobody waits: no permit either
  EXPECT_FALSE(n.try_wait());
}

// A notification racing a waiter's timeout is either delivered to it or
// kept as the permit: exactly one of the two, never neither.
TEST(SyncNotify, ATimeoutNeverLosesARacingNotification) {
  for (int i = 0; i < 120; ++i) {
    Notify n;
    bool woke = false;
    std::thread waiter(
        [&] { woke = n.wait_for(std::chrono::microseconds(i % 40)); });
    n.notify_one();
    waiter.join();
    const bool stored = n.try_wait();
    ASSERT_NE(woke, stored) << "iteration " << i;
  }
}

// The usual pattern: producers bump a counter then notify; the consumer
// re-checks the counter after each wake-up and must see every increment.
TEST(SyncNotify, NoWakeUpLostUnderManyNotifiers) {
  Notify n;
  std::atomic<int> produced{0};
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        produced.fetch_add(1);
        n.notify_one();
      }
    });
  }
  while (produced.load() < kThreads * kEach) {
    ASSERT_TRUE(n.wait_for(10s)) << "lost wake-up at " << produced.load();
  }
  for (auto& t : producers) t.join();
}

TEST(SyncDeadline, SaturatesAndClampsToNow) {
  const auto before = SteadyClock::now();
  EXPECT_EQ(deadline_after(std::chrono::hours::max()), Deadline::max());
  EXPECT_EQ(deadline_after(std::chrono::nanoseconds::max()), Deadline::max());
  const auto past = deadline_after(-5s);
  EXPECT_GE(past, before);
  EXPECT_LE(past, SteadyClock::now());
  const auto d = deadline_after(std::chrono::duration<double>(0.5));
  EXPECT_GE(d, before + 500ms);
  EXPECT_LT(d, SteadyClock::now() + 10s);
}

}  // namespace
}  // namespace tovrin::sync
