// SPDX-License-Identifier: Apache-2.0
// Cancellation, bulk cancellation and the dead-letter move on the SQLite
// backend, with the cascade to pending dependents in the same transaction.
#include <gtest/gtest.h>

#include "tests/cpp/sqlite_backend_fixture.h"

namespace tovrin {
namespace {

using testing_util::must;

// Cancels, dead-letters, expires, revokes and purges jobs through the backend, then reads the
// tables directly to see where each job ended up. `chain` supplies dependent jobs for checking the
// cascade, and `error_of` reads the reason stored with an archived job. Jobs enter through `put`
// or a batch and start running through `dequeue`. In the strings from `status_of`, live:1 is a
// running job, archived:4 a dead-lettered one and archived:5 a cancelled one.
class SqliteCancelTest : public testing_util::SqliteBackendTest {
 protected:
  // a <- b <- c (c depends on b, b on a), all pending.
  std::vector<Job> chain(const std::string& queue = "default") {
    // Each job must be stored before the next is built, because depends_on needs the id that the
    // stored job carries.
    Job a = put(request(queue));
    NewJob rb = request(queue);
    rb.depends_on = {a.id};
    Job b = put(rb);
    NewJob rc = request(queue);
    rc.depends_on = {b.id};
    Job c = put(rc);
    return {a, b, c};
  }
  std::string error_of(const std::string& id) const {
    return scalar("SELECT error FROM archived_jobs WHERE id='" + id + "'");
  }
};

TEST_F(SqliteCancelTest, CancelCascadesToPendingDependentsOnly) {
  auto jobs = chain();
  // The job has no namespace, so a call for "tenant" does not match it. The success of the next
  // call shows that this one left the job pending.
  EXPECT_FALSE(must(db().cancel_job(jobs[0].id, "tenant")));
  EXPECT_TRUE(must(db().cancel_job(jobs[0].id, std::nullopt)));
  EXPECT_EQ(status_of(jobs[0].id), "archived:5");
  for (int i : {1, 2}) {
    EXPECT_EQ(status_of(jobs[i].id), "archived:5");
    // Both dependents name the job that was cancelled first, even the last one, whose direct
    // dependency is the middle job.
    EXPECT_EQ(error_of(jobs[i].id), "dependency cancelled: " + jobs[0].id);
  }
  EXPECT_FALSE(must(db().cancel_job(jobs[0].id, std::nullopt)));  // archived
  EXPECT_FALSE(must(db().cancel_job("missing", std::nullopt)));

  // A running job in the middle is left alone; the walk goes past it.
  Job a = put(request("m"));
  Job b_src = put(request("m"));
  Job running = *must(db().dequeue({"m"}, now_ms(), std::nullopt, {}));
  ASSERT_EQ(running.id, a.id);
  EXPECT_FALSE(must(db().cancel_job(a.id, std::nullopt)));  // running
  // Edges are written straight into the table because an enqueue can only depend on jobs that
  // already exist, which rules out a cycle.
  const std::string edge =
      "INSERT INTO job_dependencies (id, job_id, depends_on_job_id) VALUES ";
  EXPECT_EQ(testing_util::sqlite_exec(
                path_, edge + "('x1','" + a.id + "','" + b_src.id + "')"),
            "");
  NewJob rc = request("m");
  rc.depends_on = {a.id};
  Job c = put(rc);
  // A cycle between a and b_src, then c below a.
  EXPECT_EQ(testing_util::sqlite_exec(
                path_, edge + "('x2','" + b_src.id + "','" + a.id + "')"),
            "");
  // The walk goes from b_src to a, which is running and stays, then on to c, which is cancelled.
  // The edge from a back to b_src must not make it loop.
  EXPECT_TRUE(must(db().cancel_job(b_src.id, std::nullopt)));
  EXPECT_EQ(status_of(a.id), "live:1");
  EXPECT_EQ(status_of(c.id), "archived:5");
  EXPECT_EQ(error_of(c.id), "dependency cancelled: " + b_src.id);
}

TEST_F(SqliteCancelTest, DeadLetterMoveWritesEntryAndCancelsDependents) {
  // The chain and the solo job use different queues, so the dequeue below can only return a job of
  // the chain.
  auto jobs = chain("q");
  NewJob meta = request("solo");
  meta.metadata = R"({"__dlq_retry_count":2,"__origin_job_id":"origin-1"})";
  meta.notes = R"({"topic":"t","subscription":"s"})";
  Job solo = put(meta);

  Job running = *must(db().dequeue({"q"}, now_ms(), std::nullopt, {}));
  ASSERT_EQ(running.id, jobs[0].id);
  must(db().move_to_dlq(running, "boom", std::nullopt, false));
  EXPECT_EQ(status_of(running.id), "archived:4");
  EXPECT_EQ(error_of(running.id), "boom");
  for (int i : {1, 2}) {
    EXPECT_EQ(error_of(jobs[i].id), "dependency failed: " + running.id);
  }
  // Without metadata the retry count is 0 and the job is its own origin. The query has no WHERE,
  // so it must run before the second move adds a row.
  EXPECT_EQ(rows("SELECT dlq_retry_count, origin_job_id, shed, job_metadata FROM dead_letter"),
            (testing_util::Rows{{"0", running.id, "0", std::nullopt}}));

  // The metadata passed here and the job's own go to separate columns. Retry count and origin come
  // from the job's metadata, topic and subscription from its notes.
  must(db().move_to_dlq(solo, "shed", R"({"shed":true})", true));
  EXPECT_EQ(rows("SELECT dlq_retry_count, origin_job_id, shed, metadata, job_metadata, "
                 "topic, subscription_name FROM dead_letter WHERE original_job_id='" +
                 solo.id + "'"),
            (testing_util::Rows{{"2", "origin-1", "1", R"({"shed":true})",
                                 *meta.metadata, "t", "s"}}));

  // A job that is no longer live gets no second dead letter.
  must(db().move_to_dlq(solo, "again", std::nullopt, false));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM dead_letter"), "2");
}

TEST_F(SqliteCancelTest, MarkCancelledAndBulkCancellation) {
  auto jobs = chain();
  Job running = *must(db().dequeue({"default"}, now_ms(), std::nullopt, {}));
  // A namespace that does not match is no error: the call succeeds and the job keeps running.
  must(db().mark_cancelled(running.id, "tenant"));  // other namespace
  EXPECT_EQ(status_of(running.id), "live:1");
  must(db().mark_cancelled(running.id, std::nullopt));
  EXPECT_EQ(error_of(running.id), "cancelled by request");
  EXPECT_EQ(status_of(jobs[2].id), "archived:5");

  std::vector<NewJob> expiring(1000, request("exp"));
  for (NewJob& r : expiring) r.expires_at = 10;
  must(db().enqueue_batch(expiring));
  // This job has no expiry and no dependency, so it outlives the expiry run and is the single job
  // the first purge counts.
  NewJob dependent = request("exp");
  must(db().enqueue_batch({dependent}));
  EXPECT_EQ(must(db().expire_pending_jobs(11)), 1000u);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM archived_jobs WHERE error='expired'"), "1000");

  for (int i = 0; i < 3; ++i) put(request("p", "task-x"));
  Job busy = *must(db().dequeue({"p"}, now_ms(), std::nullopt, {}));
  // Three jobs were queued and one is running, so only the two pending ones are revoked.
  EXPECT_EQ(must(db().revoke_task("task-x")), 2u);
  EXPECT_EQ(status_of(busy.id), "live:1");
  EXPECT_EQ(must(db().purge_queue("exp")), 1u);
  EXPECT_EQ(must(db().purge_queue("exp")), 0u);
}

}  // namespace
}  // namespace tovrin
