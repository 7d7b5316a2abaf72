// SPDX-License-Identifier: Apache-2.0
// The counting semaphore: its limit holds under contention, permits return
// exactly once on every path (destruction, release, move), timeouts and
// closing fail acquires distinguishably, and a permit may outlive the
// semaphore object.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "core/sync/semaphore.h"
#include "tests/cpp/sync_test_util.h"

namespace tovrin::sync {
namespace {

using namespace std::chrono_literals;

TEST(SyncSemaphore, LimitHoldsUnderEightThreads) {
  constexpr std::size_t kLimit = 3;
  Semaphore sem(kLimit);
  std::atomic<int> in_use{0}, peak{0}, done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 400; ++i) {
        Semaphore::Permit p =
            (i + t) % 3 == 0 ? sem.acquire_for(10s) : sem.acquire();
        ASSERT_TRUE(p.held());
        const int now = in_use.fetch_add(1) + 1;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        in_use.fetch_sub(1);
        ++done;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 8 * 400);
  EXPECT_LE(peak.load(), int(kLimit));
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(sem.available(), kLimit);
}

TEST(SyncSemaphore, PermitsReturnExactlyOnce) {
  Semaphore sem(2);
  {
    Semaphore::Permit a = sem.try_acquire();
    Semaphore::Permit b = sem.try_acquire();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(sem.available(), 0u);
    EXPECT_FALSE(sem.try_acquire());

    Semaphore::Permit moved = std::move(a);  // the source gives up its claim
    EXPECT_FALSE(a.held());
    EXPECT_EQ(sem.available(), 0u);
    b.release();
    b.release();  // a second release is a no-op
    EXPECT_EQ(sem.available(), 1u);
    moved = sem.try_acquire();  // assigning over a held permit returns it
    EXPECT_TRUE(moved.held());
    EXPECT_EQ(sem.available(), 1u);
  }
  EXPECT_EQ(sem.available(), 2u);
}

TEST(SyncSemaphore, TimeoutAndCloseFailDistinguishably) {
  Semaphore sem(1);
  Semaphore::Permit held = sem.acquire();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(sem.acquire_for(15ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 15ms);
  EXPECT_FALSE(sem.is_closed());

  std::atomic<int> failed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      Semaphore::Permit p = i == 0 ? sem.acquire() : sem.acquire_for(1h);
      if (!p) ++failed;
    });
  }
  sem.close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(failed.load(), 3);
  EXPECT_TRUE(sem.is_closed());

  held.release();  // a permit held across close still returns
  EXPECT_EQ(sem.available(), 1u);
  EXPECT_FALSE(sem.try_acquire());  // but closed means closed
}

TEST(SyncSemaphore, APermitMayOutliveTheSemaphore) {
  auto sem = std::make_unique<Semaphore>(1);
  Semaphore::Permit p = sem->acquire();
  sem.reset();
  EXPECT_TRUE(p.held());
  p.release();  // the shared state is still alive (ASan checks)
  EXPECT_FALSE(p.held());
}

}  // namespace
}  // namespace tovrin::sync
