// SPDX-License-Identifier: Apache-2.0
// Claiming, execution claims, completion and retry on the SQLite backend,
// with the fence that keeps a superseded attempt from changing anything.
#include <gtest/gtest.h>

#include "tests/cpp/sqlite_backend_fixture.h"

namespace tovrin {
namespace {

using storage::ClaimFence;
using storage::CompletedJob;
using testing_util::must;

class SqliteClaimTest : public testing_util::SqliteBackendTest {};

TEST_F(SqliteClaimTest, DispatchOrderDueTimeAndNamespace) {
  NewJob a = request("q");
  a.scheduled_at = 1000;
  NewJob b = request("q");
  b.scheduled_at = 2000;
  NewJob high = request("q");
  high.scheduled_at = 3000;
  high.priority = 5;
  NewJob later = request("q");
  later.scheduled_at = 5000;
  NewJob ns = request("q");
  ns.namespace_ = "tenant";
  const Job ja = put(a), jb = put(b), jh = put(high), jl = put(later);
  const Job jn = put(ns);

  storage::LifoQueues lifo{{"q", 1}};
  auto first = must(db().dequeue({"q"}, 3000, std::nullopt, lifo));
  EXPECT_EQ(first->id, jh.id);
  EXPECT_EQ(first->status, JobStatus::kRunning);
  EXPECT_EQ(first->started_at, 3000);
  EXPECT_EQ(must(db().dequeue({"q"}, 3000, std::nullopt, lifo))->id, jb.id);
  EXPECT_EQ(must(db().dequeue({"q"}, 3000, std::nullopt, {}))->id, ja.id);
  // Not yet due; other namespace invisible without one.
  EXPECT_FALSE(must(db().dequeue({"q"}, 4999, std::nullopt, {})));
  EXPECT_EQ(must(db().dequeue({"q"}, 5000, std::nullopt, {}))->id, jl.id);
  EXPECT_EQ(must(db().dequeue({"q"}, 5000, "tenant", {}))->id, jn.id);
  EXPECT_FALSE(must(db().dequeue({}, 5000, std::nullopt, {})));
}

TEST_F(SqliteClaimTest, ExpiryAndDependenciesAtClaimTime) {
  NewJob expired = request("q");
  expired.expires_at = 999;
  NewJob edge = request("q");
  edge.expires_at = 1000;
  const Job je = put(expired), jg = put(edge);
  auto got = must(db().dequeue({"q"}, 1000, std::nullopt, {}));
  EXPECT_EQ(got->id, jg.id);
  EXPECT_EQ(rows("SELECT status, completed_at, error FROM archived_jobs WHERE id='" +
                 je.id + "'"),
            (testing_util::Rows{{"5", "1000", "expired before execution"}}));

  // A dependent waits for its dependency and runs after it completes.
  const Job dep = put(request("d"));
  NewJob child = request("c");
  child.depends_on = {dep.id};
  const Job jc = put(child);
  EXPECT_FALSE(must(db().dequeue({"c"}, now_ms(), std::nullopt, {})));
  auto [running, epoch] = claim_next("d");
  must(db().complete_job(running.id, std::nullopt, std::nullopt,
                         ClaimFence{"w1", 0, epoch}));
  EXPECT_EQ(must(db().dequeue({"c"}, now_ms(), std::nullopt, {}))->id, jc.id);
}

TEST_F(SqliteClaimTest, BatchTakesQueuesInOrder) {
  for (int i = 0; i < 2; ++i) put(request("A"));
  for (int i = 0; i < 5; ++i) put(request("B"));
  EXPECT_TRUE(must(db().dequeue_batch({"A", "B"}, now_ms(), std::nullopt, 0, {})).empty());
  auto jobs = must(db().dequeue_batch({"A", "B"}, now_ms(), std::nullopt, 3, {}));
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].queue, "A");
  EXPECT_EQ(jobs[1].queue, "A");
  EXPECT_EQ(jobs[2].queue, "B");
}

TEST_F(SqliteClaimTest, ExecutionClaimsAndReclaim) {
  const Job a = put(request()), b = put(request()), c = put(request());
  auto first = must(db().claim_execution(a.id, "w1"));
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 0);
  EXPECT_FALSE(must(db().claim_execution(a.id, "w2")));
  auto batch = must(db().claim_executions({b.id, a.id, c.id}, "w1"));
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_TRUE(batch[0] && batch[2]);
  EXPECT_FALSE(batch[1]);
  EXPECT_EQ(scalar("SELECT epoch FROM execution_claims WHERE job_id='" + a.id + "'"),
            std::to_string(*first));
  EXPECT_FALSE(must(db().reclaim_execution(a.id, "nobody", "w3")));
  auto moved = must(db().reclaim_execution(a.id, "w1", "w3"));
  ASSERT_TRUE(moved);
  EXPECT_EQ(scalar("SELECT worker_id FROM execution_claims WHERE job_id='" + a.id + "'"),
            "w3");
  must(db().clear_execution_claim(a.id, "other-ns"));  // not the job's namespace
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "3");
  must(db().clear_execution_claim(a.id, std::nullopt));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "2");
}

TEST_F(SqliteClaimTest, VerifyReportsLostClaims) {
  put(request());
  auto [job, epoch] = claim_next("default");
  struct Case {
    std::string owner;
    std::int32_t attempt;
    std::optional<std::int64_t> epoch;
    std::optional<std::string> ns;
    bool lost;
  };
  const std::vector<Case> cases = {
      {"w1", 0, epoch, std::nullopt, false},
      {"w1", 0, std::nullopt, std::nullopt, false},
      {"w2", 0, epoch, std::nullopt, true},
      {"w1", 1, epoch, std::nullopt, true},
      {"w1", 0, epoch + 1, std::nullopt, true},
      {"w1", 0, epoch, "tenant", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(must(db().verify_execution_claim(job.id, c.owner, c.attempt,
                                               c.epoch, c.ns)),
              c.lost)
        << c.owner << " " << c.attempt;
  }
  // Claim row gone: lost for a caller with an epoch, not for one without.
  must(db().clear_execution_claim(job.id, std::nullopt));
  EXPECT_TRUE(must(db().verify_execution_claim(job.id, "w1", 0, epoch, std::nullopt)));
  EXPECT_FALSE(must(db().verify_execution_claim(job.id, "w1", 0, std::nullopt, std::nullopt)));
  EXPECT_TRUE(must(db().verify_execution_claim("missing", "w1", 0, std::nullopt, std::nullopt)));
}

TEST_F(SqliteClaimTest, CompletionArchivesAndRemovesClaim) {
  const Job pending = put(request());
  auto not_running = db().complete_job(pending.id, std::nullopt, std::nullopt);
  ASSERT_FALSE(not_running.ok());
  EXPECT_EQ(not_running.error().message(), "job not found: " + pending.id);

  auto [job, epoch] = claim_next("default");
  EXPECT_FALSE(db().complete_job(job.id, Bytes{9}, "tenant").ok());
  const std::int64_t before = now_ms();
  must(db().complete_job(job.id, Bytes{9}, std::nullopt, ClaimFence{"w1", 0, epoch}));
  EXPECT_EQ(status_of(job.id), "archived:2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "0");
  auto done = must(db().get_job(job.id, std::nullopt));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result, Bytes{9});
  EXPECT_GE(*done->completed_at, before);
  EXPECT_FALSE(done->has_deps);
  EXPECT_FALSE(db().complete_job(job.id, std::nullopt, std::nullopt).ok());
}

TEST_F(SqliteClaimTest, CompleteBatchIsAllOrNothing) {
  for (int i = 0; i < 3; ++i) put(request());
  auto jobs = must(db().dequeue_batch({"default"}, now_ms(), std::nullopt, 3, {}));
  ASSERT_EQ(jobs.size(), 3u);
  must(db().requeue_job(jobs[1].id, now_ms()));  // no longer running
  std::vector<CompletedJob> batch;
  for (const Job& j : jobs) batch.push_back({j.id, j.task_name, Bytes{1}, 42, {}});
  auto failed = db().complete_batch(batch, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "job not found: " + jobs[1].id);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_metrics"), "0");
  batch.erase(batch.begin() + 1);
  must(db().complete_batch(batch, std::nullopt));
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(wall_time_ns), MIN(succeeded) FROM task_metrics"),
            (testing_util::Rows{{"2", "42", "1"}}));
  must(db().complete_batch({}, std::nullopt));
}

TEST_F(SqliteClaimTest, LateOutcomeOfSupersededAttemptChangesNothing) {
  put(request());
  auto [job, epoch] = claim_next("default", "w1");
  // The attempt is taken over by another owner (orphan recovery).
  auto taken = must(db().reclaim_execution(job.id, "w1", "w2"));
  ASSERT_TRUE(taken);
  const ClaimFence stale{"w1", 0, epoch};
  const ClaimFence wrong_epoch{"w2", 0, epoch};
  for (const ClaimFence& f : {stale, wrong_epoch}) {
    auto c = db().complete_job(job.id, Bytes{1}, std::nullopt, f);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "execution claim lost for job " + job.id);
    EXPECT_TRUE(db().retry_job(job.id, 0, std::nullopt, f).error().is_claim_lost());
    EXPECT_TRUE(db().mark_cancelled(job.id, std::nullopt, f).error().is_claim_lost());
    EXPECT_TRUE(db().move_to_dlq(job, "boom", std::nullopt, false, f).error().is_claim_lost());
    std::vector<CompletedJob> batch{{job.id, job.task_name, Bytes{1}, 1, f}};
    EXPECT_TRUE(db().complete_batch(batch, std::nullopt).error().is_claim_lost());
  }
  EXPECT_EQ(status_of(job.id), "live:1");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dead_letter"), "0");

  // The current attempt retries; a late completion of attempt 0 changes
  // nothing even without a fence once the job is no longer running.
  must(db().retry_job(job.id, 0, std::nullopt, ClaimFence{"w2", 0, *taken}));
  EXPECT_EQ(rows("SELECT status, retry_count, error, started_at FROM jobs"),
            (testing_util::Rows{{"0", "1", std::nullopt, std::nullopt}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "0");
  EXPECT_TRUE(db().complete_job(job.id, Bytes{1}, std::nullopt).error().is_not_found());
  EXPECT_TRUE(db().retry_job(job.id, 0, std::nullopt).error().is_not_found());
  EXPECT_TRUE(db().reschedule_job(job.id, 0, std::nullopt).error().is_not_found());
  EXPECT_EQ(scalar("SELECT retry_count FROM jobs"), "1");
}

TEST_F(SqliteClaimTest, RescheduleRequeueProgressAndErrors) {
  put(request());
  auto [job, epoch] = claim_next("default");
  must(db().reschedule_job(job.id, 777, std::nullopt));
  EXPECT_EQ(rows("SELECT status, scheduled_at, retry_count FROM jobs"),
            (testing_util::Rows{{"0", "777", "0"}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "1");
  EXPECT_FALSE(must(db().requeue_job(job.id, 5)));
  must(db().clear_execution_claim(job.id, std::nullopt));
  auto again = claim_next("default");
  must(db().request_cancel(again.first.id, std::nullopt));
  EXPECT_TRUE(must(db().is_cancel_requested(again.first.id, std::nullopt)));
  EXPECT_FALSE(must(db().is_cancel_requested(again.first.id, "tenant")));
  EXPECT_TRUE(must(db().requeue_job(again.first.id, 5)));
  EXPECT_EQ(rows("SELECT status, scheduled_at, cancel_requested FROM jobs"),
            (testing_util::Rows{{"0", "5", "0"}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "0");
  EXPECT_FALSE(must(db().request_cancel(job.id, std::nullopt)));  // pending

  auto bad = db().update_progress(job.id, 101, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("progress must be between 0 and 100"),
            std::string::npos);
  must(db().update_progress(job.id, 100, std::nullopt));
  EXPECT_TRUE(db().update_progress("missing", 1, std::nullopt).error().is_not_found());

  must(db().record_error(job.id, 0, "boom", "tenant"));  // not its namespace
  must(db().record_error(job.id, 0, "boom", std::nullopt));
  EXPECT_EQ(rows("SELECT attempt, error FROM job_errors"),
            (testing_util::Rows{{"0", "boom"}}));
}

}  // namespace
}  // namespace tovrin
