// SPDX-License-Identifier: Apache-2.0
// The prefork pool's payload reads, off the pool's thread: a read done is
// handed over in order with a wake-up, a stop's close waits for no read,
// and a read that ends after the close gives its job back and wakes
// nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/sync/lingering_pools.h"
#include "core/sync/notify.h"
#include "core/worker/prefork/payload_reads.h"
#include "tests/cpp/sync_test_util.h"

namespace tovrin::worker::prefork {
namespace {

using tovrin::testing_util::eventually;

Job stored(std::string id) {
  Job job;
  job.id = std::move(id);
  job.payload_in_store = true;
  return job;
}

// A load that holds each read until let go, then fills in the payload
// (or refuses the job named `refused`).
struct HeldLoads {
  std::mutex mu;
  bool open = false;
  std::string refused;
  std::atomic<int> reading{0};
  std::vector<std::string> given_back;

  PayloadReads::Load load() {
    return [this](Job& job) {
      ++reading;
      for (;;) {
        {
          std::lock_guard<std::mutex> lock(mu);
          if (open) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      --reading;
      if (job.id == refused) return false;
      job.payload = {1, 2, 3};
      job.payload_in_store = false;
      return true;
    };
  }
  PayloadReads::GiveBack give_back() {
    return [this](const std::string& id) {
      std::lock_guard<std::mutex> lock(mu);
      given_back.push_back(id);
    };
  }
  void let_go() {
    std::lock_guard<std::mutex> lock(mu);
    open = true;
  }
};

TEST(PayloadReadsTest, ReadsAreHandedOverInOrderWithAWakeUp) {
  HeldLoads loads;
  loads.refused = "b";
  sync::Notify wake;
  PayloadReads reads(loads.load(), loads.give_back(), wake);
  for (const char* id : {"a", "b", "c"}) {
    Job job = stored(id);
    RelayedDispatch dispatch;
    dispatch.lease = std::string("lease-") + id;
    ASSERT_TRUE(reads.start(job, dispatch));
  }
  EXPECT_TRUE(reads.busy());
  EXPECT_FALSE(wake.try_wait());
  loads.let_go();
  std::vector<PayloadReads::Read> done;
  ASSERT_TRUE(eventually([&] {
    wake.wait_for(std::chrono::milliseconds(10));
    for (PayloadReads::Read& r : reads.take_done())
      done.push_back(std::move(r));
    return !reads.busy();
  }));
  // The refused job was settled by its read: nothing to hand over.
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].job.id, "a");
  EXPECT_EQ(done[0].dispatch.lease, "lease-a");
  EXPECT_FALSE(done[0].job.payload_in_store);
  EXPECT_EQ(done[1].job.id, "c");
  EXPECT_TRUE(loads.given_back.empty());
  reads.close(true);
}

TEST(PayloadReadsTest, AStopsCloseWaitsForNoReadAndALateReadGoesBack) {
  HeldLoads loads;
  auto wake = std::make_unique<sync::Notify>();
  auto reads =
      std::make_unique<PayloadReads>(loads.load(), loads.give_back(), *wake);
  Job job = stored("large");
  RelayedDispatch dispatch;
  ASSERT_TRUE(reads->start(job, dispatch));
  ASSERT_TRUE(eventually([&] { return loads.reading.load() == 1; }));
  const auto before = std::chrono::steady_clock::now();
  reads->close(false);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  // Nothing may start after the close, and the pool (its wake-up among
  // it) may be gone before the read ends.
  Job later = stored("later");
  EXPECT_FALSE(reads->start(later, dispatch));
  EXPECT_EQ(later.id, "later");
  reads.reset();
  wake.reset();
  loads.let_go();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard<std::mutex> lock(loads.mu);
    return !loads.given_back.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(loads.mu);
    EXPECT_EQ(loads.given_back, std::vector<std::string>{"large"});
  }
  // The read's thread, let go at the close, is joined once it has ended.
  EXPECT_TRUE(eventually([] { return sync::reap_let_go() == 0; }));
}

}  // namespace
}  // namespace tovrin::worker::prefork
