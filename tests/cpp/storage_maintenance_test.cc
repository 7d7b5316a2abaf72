// SPDX-License-Identifier: Apache-2.0
// The maintenance queries on every backend: job errors by namespace, the
// strict timeout test, orphaned claims and the admission counts.
#include "tests/cpp/storage_fixture.h"

namespace tovrin::storage {
namespace {

class StorageMaintenanceTest : public testing_util::StorageTest {
 protected:
  // Pending jobs are due only at this instant, so that running() claims
  // exactly the job it enqueues.
  static constexpr std::int64_t kPendingDue = 1'000'000;

  Result<Job> enqueue(const std::string& task, const std::string& queue,
                      std::optional<std::string> ns,
                      std::int64_t scheduled_at) const {
    NewJob req;
    req.queue = queue;
    req.task_name = task;
    req.namespace_ = std::move(ns);
    req.timeout_ms = 500;
    req.scheduled_at = scheduled_at;
    return db().enqueue(req);
  }
  Result<std::string> pending(const std::string& task, const std::string& queue,
                              std::optional<std::string> ns) const {
    TOVRIN_ASSIGN_OR_RETURN(Job job, enqueue(task, queue, std::move(ns), kPendingDue));
    return job.id;
  }
  // A job of the queue running since `started_at`, or running without a
  // start time when none is given (a state no operation makes).
  Result<std::string> running(const std::string& task, const std::string& queue,
                              std::optional<std::string> ns,
                              std::optional<std::int64_t> started_at) const {
    TOVRIN_ASSIGN_OR_RETURN(Job job, enqueue(task, queue, ns, 0));
    if (!started_at) {
      TOVRIN_TRY(arrange("UPDATE jobs SET status = 1 WHERE id = '" + job.id + "'"));
      return job.id;
    }
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> claimed,
                            db().dequeue({queue}, *started_at, ns, {}));
    if (!claimed || claimed->id != job.id) {
      return CoreError::plain("could not claim " + job.id);
    }
    return job.id;
  }
  // An execution claim of the owner, claimed at 0.
  Status claim(const std::string& id, const std::string& owner) {
    clock().set(0);
    TOVRIN_ASSIGN_OR_RETURN(std::optional<std::int64_t> epoch,
                            db().claim_execution(id, owner));
    if (!epoch) return CoreError::plain(id + " was claimed already");
    return ok_status();
  }
};

// These tests arrange with raw SQL a Running job without a start time, which no
// operation writes; they run on the SQL kinds.
class StorageMaintenanceSqlTest : public StorageMaintenanceTest {};

TEST_P(StorageMaintenanceSqlTest, TimeoutIsStrictAndNeedsAStartTime) {
  const std::string due = MUST(running("t", "q", std::nullopt, 1000));
  MUST(running("t", "q", "ns", 1000));
  EXPECT_TRUE(MUST(db().list_timed_out_jobs(1500, std::nullopt)).empty());
  auto listed = MUST(db().list_timed_out_jobs(1501, std::nullopt));
  EXPECT_EQ(listed.size(), 2u);
  auto in_ns = MUST(db().list_timed_out_jobs(1501, std::string("ns")));
  ASSERT_EQ(in_ns.size(), 1u);
  EXPECT_TRUE(in_ns[0].payload.empty());
  EXPECT_NE(in_ns[0].id, due);
  // Running without started_at: never timed out.
  MUST(running("t", "q", std::nullopt, std::nullopt));
  EXPECT_EQ(MUST(db().list_timed_out_jobs(1501, std::nullopt)).size(), 2u);
}

TEST_P(StorageMaintenanceTest, OrphansAreRunningJobsClaimedByDeadOwners) {
  const std::string orphan = MUST(running("t", "q", std::nullopt, 1));
  const std::string mine = MUST(running("t", "q", std::nullopt, 1));
  const std::string finished = MUST(pending("t", "q", std::nullopt));
  MUST(claim(orphan, "w2"));
  MUST(claim(mine, "w1"));
  MUST(claim(finished, "w2"));
  auto got = MUST(db().recover_orphaned_jobs({"w1"}, 0, std::nullopt));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first.id, orphan);
  EXPECT_EQ(got[0].second, "w2");
  EXPECT_TRUE(MUST(db().recover_orphaned_jobs({}, 0, std::nullopt)).empty());
  EXPECT_TRUE(MUST(db().recover_orphaned_jobs({"w1"}, 0, std::string("ns"))).empty());
  // The owners of jobs' claims, in the order asked; none without a claim.
  const std::string unclaimed = MUST(running("t", "q", std::nullopt, 1));
  EXPECT_EQ(MUST(db().claim_owners({mine, unclaimed, orphan, "no-such-job"})),
            (std::vector<std::optional<std::string>>{"w1", std::nullopt, "w2",
                                                     std::nullopt}));
  EXPECT_TRUE(MUST(db().claim_owners({})).empty());
}

TEST_P(StorageMaintenanceTest, CountsAndErrors) {
  MUST(running("t", "q", "a", 1));
  MUST(running("t", "q", "b", 1));
  MUST(pending("t", "q", "a"));
  MUST(pending("t", "p", std::nullopt));
  EXPECT_EQ(MUST(db().count_running_by_task("t", std::string("a"))), 1);
  EXPECT_EQ(MUST(db().count_running_by_task("t", std::nullopt)), 2);
  EXPECT_EQ(MUST(db().count_pending_by_queue("q")), 1);
  EXPECT_EQ(MUST(db().count_pending_by_queue("none")), 0);

  const std::string id = MUST(running("t", "q", "a", 1));
  MUST(db().record_error(id, 1, "second", std::string("a")));
  MUST(db().record_error(id, 0, "first", std::string("a")));
  auto errors = MUST(db().get_job_errors(id, std::nullopt));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].error, "first");
  EXPECT_EQ(MUST(db().get_job_errors(id, std::string("a"))).size(), 2u);
  EXPECT_TRUE(MUST(db().get_job_errors(id, std::string("b"))).empty());
}

TOVRIN_ALL_BACKENDS(StorageMaintenanceTest);
TOVRIN_SQL_BACKENDS(StorageMaintenanceSqlTest);

}  // namespace
}  // namespace tovrin::storage
