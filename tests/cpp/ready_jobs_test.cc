// SPDX-License-Identifier: Apache-2.0
// The in-process pool's ready queue: a batch wakes one sleeping thread and
// each taker wakes the next, so no job may be stranded while a thread
// sleeps; overdue jobs are taken out in order, freeing their slots.
#include "python/worker/ready_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/sync/semaphore.h"
#include "tests/cpp/sync_test_util.h"

namespace tovrin::py::worker {
namespace {

using Clock = std::chrono::steady_clock;

ReadyJob ready_job(const std::string& id, Clock::time_point give_back_at = {}) {
  ReadyJob job;
  job.job.id = id;
  job.give_back_at = give_back_at;
  return job;
}

TEST(ReadyJobs, BatchesReachSleepingThreadsAndEveryJobIsTakenOnce) {
  ReadyJobs ready;
  constexpr int kThreads = 6, kBatches = 200, kPerBatch = 7;
  std::mutex mu;
  std::multiset<std::string> taken;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (std::optional<ReadyJob> job = ready.pop_wait()) {
        std::lock_guard<std::mutex> lock(mu);
        taken.insert(job->job.id);
      }
    });
  }
  std::set<std::string> sent;
  for (int b = 0; b < kBatches; ++b) {
    std::vector<ReadyJob> batch;
    for (int i = 0; i < kPerBatch; ++i) {
      std::string id = std::to_string(b) + "-" + std::to_string(i);
      sent.insert(id);
      batch.push_back(ready_job(id));
    }
    ready.push_many(batch);
    EXPECT_TRUE(batch.empty());
    // Every batch is taken before the next: the threads are asleep again
    // when it arrives, so only the wakes can bring its jobs out.
    ASSERT_TRUE(testing_util::eventually([&] {
      std::lock_guard<std::mutex> lock(mu);
      return taken.size() == sent.size();
    }));
  }
  ready.close();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(taken.begin(), taken.end()), sent);
  EXPECT_EQ(taken.size(), sent.size());  // none twice
}

TEST(ReadyJobs, OverdueJobsAreTakenInOrderAndFreeTheirSlots) {
  sync::Semaphore slots(3);
  ReadyJobs ready;
  const Clock::time_point now = Clock::now();
  const Clock::time_point later = now + std::chrono::hours(1);
  std::vector<ReadyJob> batch;
  for (const auto& [id, at] :
       std::vector<std::pair<std::string, Clock::time_point>>{
           {"a", now}, {"b", later}, {"c", now - std::chrono::seconds(1)}}) {
    ReadyJob job = ready_job(id, at);
    job.permit = slots.acquire();
    batch.push_back(std::move(job));
  }
  ready.push_many(batch);
  EXPECT_EQ(slots.available(), 0u);

  std::vector<ReadyJob> due = ready.take_due(now);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].job.id, "a");  // due at exactly `now` counts
  EXPECT_EQ(due[1].job.id, "c");
  due.clear();
  EXPECT_EQ(slots.available(), 2u);
  EXPECT_TRUE(ready.take_due(now).empty());

  // The job not yet due is still the next one out.
  std::optional<ReadyJob> next = ready.try_pop();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->job.id, "b");
  EXPECT_FALSE(ready.try_pop().has_value());
}

// What the claim-ahead no longer covers: the jobs past the first `keep`
// that have waited long enough, the newer ones left in their places.
TEST(ReadyJobs, JobsBeyondTheFirstFewThatWaitedLongEnoughAreTaken) {
  ReadyJobs ready;
  const Clock::time_point now = Clock::now();
  const Clock::time_point old = now - std::chrono::seconds(1);
  std::vector<ReadyJob> batch;
  for (const auto& [id, at] :
       std::vector<std::pair<std::string, Clock::time_point>>{
           {"a", old}, {"b", old}, {"c", old}, {"d", now}, {"e", old}}) {
    ReadyJob job = ready_job(id);
    job.arrived = at;
    batch.push_back(std::move(job));
  }
  ready.push_many(batch);
  std::vector<ReadyJob> taken = ready.take_beyond(2, old);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].job.id, "c");
  EXPECT_EQ(taken[1].job.id, "e");
  EXPECT_TRUE(ready.take_beyond(3, now).empty());
  for (const char* id : {"a", "b", "d"}) EXPECT_EQ(ready.try_pop()->job.id, id);
}

}  // namespace
}  // namespace tovrin::py::worker
