// SPDX-License-Identifier: Apache-2.0
// The shared queue of the concurrency tests: a backlog enqueued at once,
// drained by claimers that claim, record claims and complete in batches,
// and the checks that every job was claimed once and ended complete.
#pragma once

#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/cpp/storage_fixture.h"

namespace tovrin::testing_util {

// Sanitizer builds run many times slower; a smaller queue keeps the same
// contention without making one writer wait out the lock patience.
#ifdef TOVRIN_SANITIZED_BUILD
inline constexpr int kSharedJobs = 4'000;
#else
inline constexpr int kSharedJobs = 20'000;
#endif
inline constexpr std::uint64_t kSharedBatch = 64;

inline Result<std::vector<std::string>> enqueue_shared_queue(
    const storage::Backend& db) {
  std::vector<NewJob> requests(kSharedJobs);
  for (NewJob& r : requests) {
    r.queue = "shared";
    r.task_name = "t";
    r.timeout_ms = 60'000;
  }
  TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> jobs,
                          db.enqueue_batch(std::move(requests)));
  std::vector<std::string> ids;
  for (const Job& j : jobs) ids.push_back(j.id);
  return ids;
}

// Claims and completes until the queue is empty; returns the ids it
// completed, or the first error.
inline Result<std::vector<std::string>> drain_shared_queue(
    const storage::Backend& db, const std::string& owner) {
  std::vector<std::string> done;
  for (;;) {
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<Job> jobs,
        db.dequeue_batch({"shared"}, now_ms(), std::nullopt, kSharedBatch, {}));
    if (jobs.empty()) return done;
    std::vector<std::string> ids;
    for (const Job& j : jobs) ids.push_back(j.id);
    TOVRIN_ASSIGN_OR_RETURN(auto epochs, db.claim_executions(ids, owner));
    std::vector<storage::CompletedJob> batch;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      if (!epochs[i]) return CoreError::storage("claimed twice: " + ids[i]);
      batch.push_back({ids[i], "t", Bytes{1}, 1,
                       storage::ClaimFence{owner, jobs[i].retry_count, epochs[i]}});
    }
    // A completion whose rows another claimer held past the outcome's
    // lock patience (a loaded machine) is refused as busy: a worker holds
    // it and tries again, as this does.
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (;;) {
      Status completed = db.complete_batch(batch, std::nullopt);
      if (completed.ok()) break;
      if (completed.error().cause() != StorageCause::kBusy ||
          std::chrono::steady_clock::now() > until) {
        return completed.error();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (auto& id : ids) done.push_back(std::move(id));
  }
}

template <class Fixture>
class SharedQueueTest : public Fixture {
 protected:
  // Every enqueued job completed exactly once, archived as complete, with
  // no claim left behind.
  Status expect_all_complete(const std::vector<std::string>& enqueued,
                             const std::vector<std::string>& completed) const {
    EXPECT_EQ(completed.size(), enqueued.size());
    const std::set<std::string> unique(completed.begin(), completed.end());
    EXPECT_EQ(unique.size(), completed.size()) << "a job was claimed twice";
    EXPECT_EQ(unique, std::set<std::string>(enqueued.begin(), enqueued.end()));
    TOVRIN_ASSIGN_OR_RETURN(storage::QueueStats stats,
                            this->db().stats(std::nullopt));
    EXPECT_EQ(stats, (storage::QueueStats{0, 0, kSharedJobs, 0, 0, 0}));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> archived,
                            this->db().list_archived(kSharedJobs + 1, 0,
                                                     std::nullopt));
    EXPECT_EQ(archived.size(), static_cast<std::size_t>(kSharedJobs));
    if (this->has_sql()) {
      EXPECT_EQ(this->peek_scalar("SELECT COUNT(*) FROM jobs"), "0");
      EXPECT_EQ(this->peek_scalar("SELECT COUNT(*) FROM execution_claims"), "0");
    }
    return ok_status();
  }
};

}  // namespace tovrin::testing_util
