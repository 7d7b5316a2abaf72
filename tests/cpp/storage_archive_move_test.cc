// SPDX-License-Identifier: Apache-2.0
// A completed job left in `jobs`. On PostgreSQL a large job's completion
// marks it Complete where it stands and moves it to the archive after;
// when that move fails, one warning names the jobs and the cause, the jobs
// meanwhile list, count and purge as complete, and a worker's reap pass
// makes the move once the store takes it (and makes no round trip while
// no move is owed). On both SQL engines such a row pages among the
// archived ones and goes with them in a purge.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/scheduler/maintenance.h"
#include "core/scheduler/random_source.h"
#include "core/scheduler/scheduler.h"
#include "core/storage/sql/sql_backend.h"
#include "tests/cpp/log_capture.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin::scheduler {
namespace {

using storage::CompletedJob;
using storage::JobFilter;
using testing_util::FaultMode;
using testing_util::FaultSpec;
using testing_util::LogCapture;

constexpr std::int32_t kComplete = 2;

std::set<std::string> ids_of(const std::vector<Job>& jobs) {
  std::set<std::string> ids;
  for (const Job& j : jobs) ids.insert(j.id);
  return ids;
}

// The records of `target` at `level` whose message names `id`.
std::vector<log::Record> naming(const std::string& target, log::Level level,
                                const std::string& id) {
  std::vector<log::Record> out;
  for (const log::Record& r : LogCapture::get().with_target(target)) {
    if (r.level == level && r.message.find(id) != std::string::npos) {
      out.push_back(r);
    }
  }
  return out;
}

class ArchiveMoveTest : public testing_util::StorageTest {
 protected:
  ArchiveMoveTest() { with_faults_ = true; }

  void SetUp() override {
    StorageTest::SetUp();
    TOVRIN_RETURN_IF_NOT_OPEN();
    LogCapture::get();
    const SchedulerEnv env{open_options().clock,
                           std::make_shared<SteadyMillisClock>(),
                           default_random_source()};
    scheduler_ = std::make_unique<Scheduler>(
        SchedulerStorage::of(storage()), std::vector<std::string>{"default"},
        SchedulerConfig{}, std::nullopt, "w1", env);
    maintenance_ = std::make_unique<Maintenance>(
        *scheduler_, MaintenanceStorage::of(storage()),
        [](const Job&, const std::string&, bool) { return ok_status(); },
        open_options().clock);
  }

  // Claims the next job for "w1": its completion under its fence.
  Result<CompletedJob> claimed() const {
    TOVRIN_ASSIGN_OR_RETURN(auto claim, claim_next("default", "w1"));
    return CompletedJob{claim.first.id, claim.first.task_name, Bytes{1, 2}, 1,
                        storage::ClaimFence{"w1", 0, claim.second}};
  }

  // Every job listed complete, by offset and by keyset (an error when the
  // two differ).
  Result<std::set<std::string>> listed_complete() const {
    JobFilter complete;
    complete.status = kComplete;
    TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> by_offset,
                            db().list_jobs_filtered(complete, 100, 0));
    TOVRIN_ASSIGN_OR_RETURN(
        std::vector<Job> by_keyset,
        db().list_jobs_filtered_after(complete, 100, std::nullopt));
    if (ids_of(by_offset) != ids_of(by_keyset)) {
      return CoreError::plain("offset and keyset listings differ");
    }
    return ids_of(by_offset);
  }

  std::unique_ptr<Scheduler> scheduler_;
  std::unique_ptr<Maintenance> maintenance_;
};

class PostgresArchiveMoveTest : public ArchiveMoveTest {};

TEST_P(PostgresArchiveMoveTest, AFailedMoveIsToldOnceAndMadeByALaterReapPass) {
  const Bytes large(storage::kPayloadClaimBytes + 1, 7);
  for (int i = 0; i < 3; ++i) {
    NewJob big = request();
    big.payload = large;
    MUST(put(big));
  }
  const CompletedJob a = MUST(claimed()), b = MUST(claimed()),
                     c = MUST(claimed());
  FaultSpec refused;
  refused.contains = "INSERT INTO archived_jobs";
  refused.mode = FaultMode::kPersistent;
  faults().arm(refused);

  // Two completions, one job and then two: each move fails.
  const std::int64_t t1 = now();
  clock().set(t1);
  MUST(db().complete_batch({a}, std::nullopt));
  clock().set(t1 + 1000);
  MUST(db().complete_batch({b, c}, std::nullopt));
  EXPECT_EQ(faults().injected(), 3u);

  // One warning a completion, naming its jobs and the cause.
  const auto warned = [](const std::string& id) {
    return naming(storage::sqlops::kArchiveMoveTarget, log::Level::kWarn, id);
  };
  ASSERT_EQ(warned(a.job_id).size(), 1u);
  EXPECT_NE(warned(a.job_id)[0].message.find("injected fault"),
            std::string::npos);
  ASSERT_EQ(warned(b.job_id).size(), 1u);
  EXPECT_NE(warned(b.job_id)[0].message.find(c.job_id), std::string::npos);
  EXPECT_EQ(warned(a.job_id)[0].message.find(b.job_id), std::string::npos);

  // Meanwhile they read, list and count as complete.
  for (const CompletedJob& j : {a, b, c}) {
    EXPECT_EQ(MUST(status_of(j.job_id)), "live:2");
  }
  EXPECT_EQ(MUST(listed_complete()),
            (std::set<std::string>{a.job_id, b.job_id, c.job_id}));
  EXPECT_EQ(MUST(db().stats(std::nullopt)).completed, 3);
  EXPECT_TRUE(MUST(db().list_archived(10, 0, std::nullopt)).empty());

  // A purge takes the one completed before its cutoff, with its metric.
  EXPECT_EQ(MUST(db().purge_completed(t1 + 1)), 1u);
  EXPECT_EQ(MUST(status_of(a.job_id)), "none");
  EXPECT_EQ(peek_scalar("SELECT COUNT(*) FROM task_metrics WHERE job_id = '" +
                        a.job_id + "'"),
            "0");
  EXPECT_EQ(peek_scalar("SELECT COUNT(*) FROM task_metrics WHERE job_id = '" +
                        b.job_id + "'"),
            "1");
  EXPECT_EQ(MUST(listed_complete()), (std::set<std::string>{b.job_id, c.job_id}));

  // A reap pass while the store still refuses: tried, not told again.
  const std::uint64_t refusals = faults().injected();
  maintenance_->reap();
  EXPECT_GT(faults().injected(), refusals);
  EXPECT_EQ(warned(b.job_id).size(), 1u);
  EXPECT_EQ(MUST(status_of(b.job_id)), "live:2");

  // Once it takes them, the next pass moves them, payloads whole.
  faults().disarm();
  maintenance_->reap();
  for (const CompletedJob& j : {b, c}) {
    EXPECT_EQ(MUST(status_of(j.job_id)), "archived:2");
    EXPECT_EQ(MUST(db().get_job(j.job_id, std::nullopt))->payload, large);
  }
  EXPECT_EQ(peek_scalar("SELECT COUNT(*) FROM jobs"), "0");
  EXPECT_EQ(MUST(listed_complete()), (std::set<std::string>{b.job_id, c.job_id}));
  EXPECT_EQ(MUST(db().stats(std::nullopt)).completed, 2);
  EXPECT_EQ(warned(b.job_id).size(), 1u);

  // Nothing owed now: no round trip.
  FaultSpec count_only;
  count_only.nth = std::uint64_t{1} << 60;
  faults().arm(count_only);
  EXPECT_EQ(MUST(db().archive_owed_moves()), 0u);
  EXPECT_EQ(faults().statements(), 0u);
  faults().disarm();
}

// More owed moves than one reap pass makes are made by the passes after
// it; the warning names the first ten jobs and counts the rest.
TEST_P(PostgresArchiveMoveTest, OwedMovesBeyondOnePassAreMadeByTheNextOnes) {
  const Bytes large(storage::kPayloadClaimBytes + 1, 3);
  constexpr int kJobs = 20;  // more than one pass's window
  std::vector<CompletedJob> done;
  for (int i = 0; i < kJobs; ++i) {
    NewJob big = request();
    big.payload = large;
    MUST(put(big));
  }
  for (int i = 0; i < kJobs; ++i) done.push_back(MUST(claimed()));
  faults().fail_nth_matching("INSERT INTO archived_jobs", 1,
                             FaultMode::kPersistent);
  MUST(db().complete_batch(done, std::nullopt));
  faults().disarm();
  ASSERT_EQ(peek_scalar("SELECT COUNT(*) FROM jobs"), std::to_string(kJobs));
  for (int pass = 0; pass < 3; ++pass) maintenance_->reap();
  EXPECT_EQ(peek_scalar("SELECT COUNT(*) FROM jobs"), "0");
  EXPECT_EQ(MUST(db().list_archived(100, 0, std::nullopt)).size(),
            static_cast<std::size_t>(kJobs));
  // The warning names the first jobs and counts the rest.
  const auto warned = naming(storage::sqlops::kArchiveMoveTarget,
                             log::Level::kWarn, done[0].job_id);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].message.find("and 10 more"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Postgres, PostgresArchiveMoveTest,
                         ::testing::Values(storage::BackendKind::kPostgres),
                         testing_util::backend_name);

// A Complete row in `jobs` (as a failed move leaves it) pages among the
// archived jobs of its status, newest first, and a purge takes it with
// them; the live statuses still list from `jobs` alone.
TEST_P(ArchiveMoveTest, ACompleteRowInJobsPagesAndPurgesWithTheArchive) {
  clock().set(1'000'000);
  MUST(put(request()));
  const CompletedJob archived = MUST(claimed());
  MUST(db().complete_job(archived.job_id, Bytes{1}, std::nullopt,
                         archived.fence));
  clock().set(2'000'000);
  const Job left = MUST(put(request()));
  MUST(arrange("UPDATE jobs SET status = 2, completed_at = 2000001 WHERE id = '" +
               left.id + "'"));
  clock().set(3'000'000);
  const Job pending = MUST(put(request()));

  JobFilter complete;
  complete.status = kComplete;
  // One job a page, by offset.
  EXPECT_EQ(ids_of(MUST(db().list_jobs_filtered(complete, 1, 0))),
            std::set<std::string>{left.id});
  EXPECT_EQ(ids_of(MUST(db().list_jobs_filtered(complete, 1, 1))),
            std::set<std::string>{archived.job_id});
  EXPECT_TRUE(MUST(db().list_jobs_filtered(complete, 1, 2)).empty());
  const std::vector<Job> first =
      MUST(db().list_jobs_filtered_after(complete, 1, std::nullopt));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, left.id);
  EXPECT_EQ(first[0].status, JobStatus::kComplete);
  const std::vector<Job> second = MUST(db().list_jobs_filtered_after(
      complete, 5, JobCursor{first[0].created_at, first[0].id}));
  EXPECT_EQ(ids_of(second), std::set<std::string>{archived.job_id});
  JobFilter waiting;
  waiting.status = 0;
  EXPECT_EQ(ids_of(MUST(db().list_jobs_filtered(waiting, 10, 0))),
            std::set<std::string>{pending.id});

  EXPECT_EQ(MUST(db().purge_completed(3'000'000)), 2u);
  EXPECT_EQ(MUST(listed_complete()), std::set<std::string>{});
  EXPECT_EQ(MUST(status_of(pending.id)), "live:0");
}

TOVRIN_SQL_BACKENDS(ArchiveMoveTest);

}  // namespace
}  // namespace tovrin::scheduler
