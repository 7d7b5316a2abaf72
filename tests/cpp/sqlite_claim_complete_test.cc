// SPDX-License-Identifier: Apache-2.0
// Claiming, execution claims, completion and retry on the SQLite backend,
// with the fence that keeps a superseded attempt from changing anything.
#include <gtest/gtest.h>

#include "core/storage/statements/jobs.h"
#include "tests/cpp/sqlite_backend_fixture.h"

namespace tovrin {
namespace {

using storage::ClaimFence;
using storage::CompletedJob;
using testing_util::must;

// Drives jobs through the SQLite store from enqueue to a final outcome and checks both the
// returned values and the rows left behind. A dequeue turns a due job into a running one, while a
// claim is a separate row in execution_claims holding an owner and an epoch. Outcomes such as
// complete, retry and cancel may carry a fence of owner, attempt and epoch, which must still match
// that row. Finished and expired jobs leave the jobs table for archived_jobs, so a second outcome
// no longer finds them. Several checks count whole tables, so they hold only while a test's own
// jobs are the sole rows there.
class SqliteClaimTest : public testing_util::SqliteBackendTest {};

// Five jobs differ in due time, priority or namespace, and each dequeue removes one from the
// running. The order of the calls therefore matters: every expectation depends on which jobs the
// earlier calls already took.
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

  // Only q is listed as last-in-first-out, so among equal priorities the later job goes first.
  storage::LifoQueues lifo{{"q", 1}};
  auto first = must(db().dequeue({"q"}, 3000, std::nullopt, lifo));
  // Priority beats due time: the job with priority 5 wins although it falls due last of the three,
  // and being due exactly at the claim time of 3000 is enough.
  EXPECT_EQ(first->id, jh.id);
  EXPECT_EQ(first->status, JobStatus::kRunning);
  EXPECT_EQ(first->started_at, 3000);
  // At equal priority the LIFO setting picks b, due at 2000, before a, due at 1000. The next call
  // passes no LIFO queues and gets the one left, a.
  EXPECT_EQ(must(db().dequeue({"q"}, 3000, std::nullopt, lifo))->id, jb.id);
  EXPECT_EQ(must(db().dequeue({"q"}, 3000, std::nullopt, {}))->id, ja.id);
  // Not yet due; other namespace invisible without one.
  EXPECT_FALSE(must(db().dequeue({"q"}, 4999, std::nullopt, {})));
  EXPECT_EQ(must(db().dequeue({"q"}, 5000, std::nullopt, {}))->id, jl.id);
  // The tenant job was claimable from the start, yet the calls without a namespace passed it by;
  // it comes out only when its namespace is named.
  EXPECT_EQ(must(db().dequeue({"q"}, 5000, "tenant", {}))->id, jn.id);
  // An empty queue list is no error and does not mean every queue; it yields no job.
  EXPECT_FALSE(must(db().dequeue({}, 5000, std::nullopt, {})));
}

TEST_F(SqliteClaimTest, OldestFirstDispatchNeedsNoSort) {
  // Jobs of one batch share a due time; a sort of each such group on every
  // claim would make claiming quadratic in the backlog.
  const auto candidates = sql::jobs::select_dequeue_candidates(
      sql::Dialect::kSqlite, "q", 0, std::nullopt, false, 100);
  // Asks SQLite for its plan instead of timing the query. The last column of each plan row is the
  // readable detail, and a sort step shows up there as "TEMP B-TREE".
  const testing_util::Rows plan = rows("EXPLAIN QUERY PLAN " + candidates.text());
  ASSERT_FALSE(plan.empty());
  for (const auto& step : plan) {
    EXPECT_EQ(step.back()->find("TEMP B-TREE"), std::string::npos) << *step.back();
  }
  // The absence of a sort alone could also come from some other access path, so the first step
  // must name the index that supplies the order.
  EXPECT_NE(plan[0].back()->find("idx_jobs_dequeue"), std::string::npos);
}

// Expiry is strict: at claim time 1000 a job expiring at 999 is dead, while one expiring at 1000
// can still run.
TEST_F(SqliteClaimTest, ExpiryAndDependenciesAtClaimTime) {
  NewJob expired = request("q");
  expired.expires_at = 999;
  NewJob edge = request("q");
  edge.expires_at = 1000;
  const Job je = put(expired), jg = put(edge);
  auto got = must(db().dequeue({"q"}, 1000, std::nullopt, {}));
  EXPECT_EQ(got->id, jg.id);
  // The dequeue that skipped the expired job also archived it, with status 5 and the claim time
  // passed in, 1000, as its completion time.
  EXPECT_EQ(rows("SELECT status, completed_at, error FROM archived_jobs WHERE id='" +
                 je.id + "'"),
            (testing_util::Rows{{"5", "1000", "expired before execution"}}));

  // A dependent waits for its dependency and runs after it completes.
  const Job dep = put(request("d"));
  NewJob child = request("c");
  child.depends_on = {dep.id};
  const Job jc = put(child);
  // The child is due but its dependency is still pending, so the dequeue returns nothing and
  // leaves it in place for the later call.
  EXPECT_FALSE(must(db().dequeue({"c"}, now_ms(), std::nullopt, {})));
  auto [running, epoch] = claim_next("d");
  must(db().complete_job(running.id, std::nullopt, std::nullopt,
                         ClaimFence{"w1", 0, epoch}));
  EXPECT_EQ(must(db().dequeue({"c"}, now_ms(), std::nullopt, {}))->id, jc.id);
}

TEST_F(SqliteClaimTest, BatchTakesQueuesInOrder) {
  for (int i = 0; i < 2; ++i) put(request("A"));
  for (int i = 0; i < 5; ++i) put(request("B"));
  // A limit of 0 is valid and takes nothing, so the next call still finds all seven jobs.
  EXPECT_TRUE(must(db().dequeue_batch({"A", "B"}, now_ms(), std::nullopt, 0, {})).empty());
  // With a limit of 3, queue A gives both of its jobs and B fills the one remaining place.
  auto jobs = must(db().dequeue_batch({"A", "B"}, now_ms(), std::nullopt, 3, {}));
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0].queue, "A");
  EXPECT_EQ(jobs[1].queue, "A");
  EXPECT_EQ(jobs[2].queue, "B");
}

TEST_F(SqliteClaimTest, BatchWindowCountsHeldAndExpiredRows) {
  // limit 2 scans 8 rows. In due order: a claimable job, an expired one,
  // five held back by a pending dependency, then two claimable ones: the
  // window ends at the first of those two.
  const Job blocker = put(request("elsewhere"));
  std::vector<std::string> ids;
  // Appends one job to q and records its id, so ids[i] is the job with due time i + 1. The expiry
  // of 50 has passed by the claim time of 100.
  auto add = [&](std::int64_t due, bool held, bool expired) {
    NewJob r = request("q");
    r.scheduled_at = due;
    if (held) r.depends_on = {blocker.id};
    if (expired) r.expires_at = 50;
    ids.push_back(put(r).id);
  };
  add(1, false, false);
  add(2, false, true);
  for (int i = 0; i < 5; ++i) add(3 + i, true, false);
  add(8, false, false);
  add(9, false, false);
  auto got = must(db().dequeue_batch({"q"}, 100, std::nullopt, 2, {}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, ids[0]);
  // ids[7] is due at 8 and is the eighth and last row of the window. Had the expired row and the
  // held ones not counted, the window would have looked no different here, but ids[8] below shows
  // where it stops.
  EXPECT_EQ(got[1].id, ids[7]);
  EXPECT_EQ(got[1].status, JobStatus::kRunning);
  EXPECT_EQ(got[1].started_at, 100);
  EXPECT_EQ(status_of(ids[1]), "archived:5");
  // The ninth row lies outside the window and is still pending.
  EXPECT_EQ(status_of(ids[8]), "live:0");
  // Now the window holds the five held rows and the last job.
  got = must(db().dequeue_batch({"q"}, 100, std::nullopt, 2, {}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, ids[8]);

  // limit 1 scans 4 rows: three held then a claimable one is within reach,
  // four held are not.
  auto queue = [&](const std::string& name, int held, int free) {
    std::vector<std::string> out;
    for (int i = 0; i < held + free; ++i) {
      NewJob r = request(name);
      r.scheduled_at = i + 1;
      if (i < held) r.depends_on = {blocker.id};
      out.push_back(put(r).id);
    }
    return out;
  };
  const auto reach = queue("r", 3, 2);
  got = must(db().dequeue_batch({"r"}, 100, std::nullopt, 1, {}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].id, reach[3]);
  // Four held jobs use up the whole window, so the free fifth one is not found even though it is
  // due. An empty batch therefore does not prove that the queue has nothing claimable.
  queue("s", 4, 1);
  EXPECT_TRUE(must(db().dequeue_batch({"s"}, 100, std::nullopt, 1, {})).empty());
}

// These jobs are never dequeued: taking an execution claim does not require the job to be running.
TEST_F(SqliteClaimTest, ExecutionClaimsAndReclaim) {
  const Job a = put(request()), b = put(request()), c = put(request());
  auto first = must(db().claim_execution(a.id, "w1"));
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 0);
  EXPECT_FALSE(must(db().claim_execution(a.id, "w2")));
  // Results line up with the ids passed in. The job already claimed gives an empty entry in the
  // middle without stopping the claims on either side of it.
  auto batch = must(db().claim_executions({b.id, a.id, c.id}, "w1"));
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_TRUE(batch[0] && batch[2]);
  EXPECT_FALSE(batch[1]);
  // The two refused attempts on this job left the first claim's epoch as it was.
  EXPECT_EQ(scalar("SELECT epoch FROM execution_claims WHERE job_id='" + a.id + "'"),
            std::to_string(*first));
  // A takeover must name the present owner; a wrong name gives an empty result and moves nothing.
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

// The call answers true when the claim is lost. Each losing case changes just one of owner,
// attempt, epoch or namespace, so each is shown to be checked by itself. Leaving the epoch out
// skips only the epoch comparison.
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
  // A missing job counts as lost even without an epoch, unlike a live job whose claim row is gone.
  EXPECT_TRUE(must(db().verify_execution_claim("missing", "w1", 0, std::nullopt, std::nullopt)));
}

TEST_F(SqliteClaimTest, CompletionArchivesAndRemovesClaim) {
  const Job pending = put(request());
  // Only a running job can be completed; a pending one gets the same "job not found" as an unknown
  // id.
  auto not_running = db().complete_job(pending.id, std::nullopt, std::nullopt);
  ASSERT_FALSE(not_running.ok());
  EXPECT_EQ(not_running.error().message(), "job not found: " + pending.id);

  auto [job, epoch] = claim_next("default");
  // A namespace that is not the job's fails the call and leaves the job running, which the fenced
  // completion below relies on.
  EXPECT_FALSE(db().complete_job(job.id, Bytes{9}, "tenant").ok());
  // Taken just before completing, as a lower bound for the completion time, which the store sets
  // itself.
  const std::int64_t before = now_ms();
  must(db().complete_job(job.id, Bytes{9}, std::nullopt, ClaimFence{"w1", 0, epoch}));
  EXPECT_EQ(status_of(job.id), "archived:2");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "0");
  auto done = must(db().get_job(job.id, std::nullopt));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->result, Bytes{9});
  EXPECT_GE(*done->completed_at, before);
  EXPECT_FALSE(done->has_deps);
  // The job has moved to the archive, so completing it again fails and cannot overwrite the stored
  // result.
  EXPECT_FALSE(db().complete_job(job.id, std::nullopt, std::nullopt).ok());
}

TEST_F(SqliteClaimTest, CompleteBatchIsAllOrNothing) {
  for (int i = 0; i < 3; ++i) put(request());
  auto jobs = must(db().dequeue_batch({"default"}, now_ms(), std::nullopt, 3, {}));
  ASSERT_EQ(jobs.size(), 3u);
  // Puts the middle job back to pending, so the batch fails after its first job would already have
  // been accepted.
  must(db().requeue_job(jobs[1].id, now_ms()));  // no longer running
  std::vector<CompletedJob> batch;
  for (const Job& j : jobs) batch.push_back({j.id, j.task_name, Bytes{1}, 42, {}});
  auto failed = db().complete_batch(batch, std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "job not found: " + jobs[1].id);
  // Neither the first job's archive row nor its metric may survive the failure, or a repeated
  // batch would meet jobs that are already gone.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM task_metrics"), "0");
  batch.erase(batch.begin() + 1);
  must(db().complete_batch(batch, std::nullopt));
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(wall_time_ns), MIN(succeeded) FROM task_metrics"),
            (testing_util::Rows{{"2", "42", "1"}}));
  // An empty batch succeeds.
  must(db().complete_batch({}, std::nullopt));
}

TEST_F(SqliteClaimTest, CompleteBatchChecksEachJobInOrder) {
  for (int i = 0; i < 3; ++i) put(request());
  auto jobs = must(db().dequeue_batch({"default"}, now_ms(), std::nullopt, 3, {}));
  ASSERT_EQ(jobs.size(), 3u);
  // Dequeuing a batch leaves no claim rows, so jobs 0 and 1 are claimed here and job 2 stays
  // without one on purpose.
  auto epochs = must(db().claim_executions({jobs[0].id, jobs[1].id}, "w1"));
  auto done = [&](std::size_t i, std::optional<ClaimFence> fence) {
    return CompletedJob{jobs[i].id, "task", Bytes{7}, 1, std::move(fence)};
  };
  struct Case {
    std::vector<CompletedJob> batch;
    std::string message;
  };
  const std::vector<Case> cases = {
      // Named twice: the second mention finds the job archived already.
      {{done(0, std::nullopt), done(0, std::nullopt)},
       "job not found: " + jobs[0].id},
      {{done(1, ClaimFence{"w1", 0, epochs[1]}),
        done(1, ClaimFence{"w1", 0, epochs[1]})},
       "execution claim lost for job " + jobs[1].id},
      // No claim row: lost for a fence with an epoch, not without one.
      {{done(0, ClaimFence{"w1", 0, epochs[0]}), done(2, ClaimFence{"w1", 0, 5})},
       "execution claim lost for job " + jobs[2].id},
      {{done(1, ClaimFence{"w2", 0, std::nullopt})},
       "execution claim lost for job " + jobs[1].id},
      {{done(2, std::nullopt)}, "job not found: " + jobs[2].id},
  };
  // Every case must fail and leave nothing changed, because all of them reuse the same three
  // running jobs. The case at index 4 is valid apart from its namespace, so it alone runs under
  // "tenant".
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (i == 4) {
      auto ns = db().complete_batch(cases[i].batch, std::string("tenant"));
      ASSERT_FALSE(ns.ok());
      EXPECT_EQ(ns.error().message(), cases[i].message);
      continue;
    }
    auto failed = db().complete_batch(cases[i].batch, std::nullopt);
    ASSERT_FALSE(failed.ok()) << i;
    EXPECT_EQ(failed.error().message(), cases[i].message);
  }
  // After five failed batches nothing is archived and both claims remain, including those of jobs
  // that came earlier in a batch than the failing one.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "2");
  must(db().complete_batch({done(0, ClaimFence{"w1", 0, epochs[0]}),
                            done(1, ClaimFence{"w1", 0, std::nullopt}),
                            done(2, ClaimFence{"w1", 0, std::nullopt})},
                           std::nullopt));
  EXPECT_EQ(rows("SELECT COUNT(*), MIN(status), MAX(hex(result)) FROM archived_jobs"),
            (testing_util::Rows{{"3", "2", "07"}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM jobs"), "0");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "0");
}

// The first dequeue is capped at 400 rows whatever the limit of 600 asks for, and the second takes
// the other 101. All 501 then go into a single completion, which must archive every job and write
// one metric for each.
TEST_F(SqliteClaimTest, CompleteBatchLargerThanOneRound) {
  std::vector<NewJob> requests(501, request());
  must(db().enqueue_batch(std::move(requests)));
  auto jobs = must(db().dequeue_batch({"default"}, now_ms(), std::nullopt, 600, {}));
  ASSERT_EQ(jobs.size(), 400u);  // the scan window's bound
  auto more = must(db().dequeue_batch({"default"}, now_ms(), std::nullopt, 600, {}));
  for (Job& j : more) jobs.push_back(std::move(j));
  ASSERT_EQ(jobs.size(), 501u);
  std::vector<CompletedJob> batch;
  for (const Job& j : jobs) batch.push_back({j.id, j.task_name, std::nullopt, 1, {}});
  must(db().complete_batch(batch, std::nullopt));
  EXPECT_EQ(rows("SELECT (SELECT COUNT(*) FROM archived_jobs), (SELECT COUNT(*) "
                 "FROM task_metrics), (SELECT COUNT(*) FROM jobs)"),
            (testing_util::Rows{{"501", "501", "0"}}));
}

TEST_F(SqliteClaimTest, LateOutcomeOfSupersededAttemptChangesNothing) {
  put(request());
  auto [job, epoch] = claim_next("default", "w1");
  // The attempt is taken over by another owner (orphan recovery).
  auto taken = must(db().reclaim_execution(job.id, "w1", "w2"));
  ASSERT_TRUE(taken);
  // The old holder's fence, with the owner and epoch from before the takeover.
  const ClaimFence stale{"w1", 0, epoch};
  // The new owner's name with the old epoch. It must fail as well, which shows that a takeover
  // issues a new epoch and that matching the owner is not enough.
  const ClaimFence wrong_epoch{"w2", 0, epoch};
  // Each way of ending an attempt is tried with both fences. None may alter the job, since every
  // later call in the loop expects it to be still running.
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
  // The retry makes the job pending again, raises the count from 0 to 1, clears the start time
  // and, as checked next, drops the claim.
  EXPECT_EQ(rows("SELECT status, retry_count, error, started_at FROM jobs"),
            (testing_util::Rows{{"0", "1", std::nullopt, std::nullopt}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "0");
  EXPECT_TRUE(db().complete_job(job.id, Bytes{1}, std::nullopt).error().is_not_found());
  EXPECT_TRUE(db().retry_job(job.id, 0, std::nullopt).error().is_not_found());
  EXPECT_TRUE(db().reschedule_job(job.id, 0, std::nullopt).error().is_not_found());
  // The unfenced retry above would have made this 2 had it been applied to the pending job.
  EXPECT_EQ(scalar("SELECT retry_count FROM jobs"), "1");
}

TEST_F(SqliteClaimTest, RescheduleRequeueProgressAndErrors) {
  put(request());
  auto [job, epoch] = claim_next("default");
  // Unlike a retry, a reschedule sets a new due time without raising the retry count, and it
  // leaves the claim row in place.
  must(db().reschedule_job(job.id, 777, std::nullopt));
  EXPECT_EQ(rows("SELECT status, scheduled_at, retry_count FROM jobs"),
            (testing_util::Rows{{"0", "777", "0"}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "1");
  // Requeue acts on running jobs only; for this pending one it returns false and keeps the due
  // time of 777.
  EXPECT_FALSE(must(db().requeue_job(job.id, 5)));
  // The row left by the reschedule would block a new claim on this job, so it has to go before
  // claiming again.
  must(db().clear_execution_claim(job.id, std::nullopt));
  auto again = claim_next("default");
  must(db().request_cancel(again.first.id, std::nullopt));
  EXPECT_TRUE(must(db().is_cancel_requested(again.first.id, std::nullopt)));
  EXPECT_FALSE(must(db().is_cancel_requested(again.first.id, "tenant")));
  // Requeuing a running job also clears its cancel request and deletes its claim, so the next
  // attempt does not start out cancelled.
  EXPECT_TRUE(must(db().requeue_job(again.first.id, 5)));
  EXPECT_EQ(rows("SELECT status, scheduled_at, cancel_requested FROM jobs"),
            (testing_util::Rows{{"0", "5", "0"}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM execution_claims"), "0");
  EXPECT_FALSE(must(db().request_cancel(job.id, std::nullopt)));  // pending

  // Progress may run from 0 to 100 inclusive: 101 is rejected, 100 is accepted, even though the
  // job is pending at this point.
  auto bad = db().update_progress(job.id, 101, std::nullopt);
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message().find("progress must be between 0 and 100"),
            std::string::npos);
  must(db().update_progress(job.id, 100, std::nullopt));
  EXPECT_TRUE(db().update_progress("missing", 1, std::nullopt).error().is_not_found());

  // A foreign namespace is no error here; the call succeeds without writing, so only the second
  // call leaves a row.
  must(db().record_error(job.id, 0, "boom", "tenant"));  // not its namespace
  must(db().record_error(job.id, 0, "boom", std::nullopt));
  EXPECT_EQ(rows("SELECT attempt, error FROM job_errors"),
            (testing_util::Rows{{"0", "boom"}}));
}

}  // namespace
}  // namespace tovrin
