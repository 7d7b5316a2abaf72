// SPDX-License-Identifier: Apache-2.0
// The DELETE statements on SQLite and PostgreSQL: set rendering, the
// boundaries of the age tests, the holder-only and namespace filters, the
// claim purge that spares Running jobs and the worker reap that returns
// only what it removed.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage/statements/dashboard_settings.h"
#include "core/storage/statements/dead_letters.h"
#include "core/storage/statements/distributed_locks.h"
#include "core/storage/statements/execution_claims.h"
#include "core/storage/statements/job_dependencies.h"
#include "core/storage/statements/job_errors.h"
#include "core/storage/statements/jobs.h"
#include "core/storage/statements/topic_subscriptions.h"
#include "core/storage/statements/workers.h"
#include "tests/cpp/sql_dialect_fixture.h"

namespace tovrin::sql {
namespace {

using Deletes = DialectTest;

// Exercises the DELETE builders mainly through the number of rows they report, then reads or
// deletes the survivors to prove which rows were spared. The text test needs no database, while
// the others run on a schema the fixture creates afresh for each test. Steps within a test build
// on each other: a later delete often expects exactly the row an earlier one had to leave.
TEST(DeleteText, SetsRenderPerDialect) {
  // An empty set becomes a false condition, so the statement is valid SQL that deletes nothing.
  // Its text has no variable part and stays cacheable, unlike the filled SQLite set below.
  const Statement empty = job_errors::delete_id_in(Dialect::kSqlite, {});
  EXPECT_EQ(empty.text(), "DELETE FROM `job_errors` WHERE (1=0)");
  EXPECT_TRUE(empty.binds().empty());
  EXPECT_TRUE(empty.cacheable());

  // Repeating the heartbeat condition in the DELETE spares a worker that reported again after it
  // was picked as stale. RETURNING tells the caller which ones really went.
  const Statement reap = workers::delete_ids_in_with_heartbeat_before(
      Dialect::kPostgres, {"a", "b"}, 5);
  EXPECT_EQ(reap.text(),
            "DELETE FROM \"workers\" WHERE ((\"workers\".\"worker_id\" = "
            "ANY($1)) AND (\"workers\".\"last_heartbeat\" < $2)) RETURNING "
            "\"workers\".\"worker_id\"");
  // Each id is matched against both sides of a dependency, so three ids need 6 binds on SQLite.
  // PostgreSQL passes an array per side, which makes 2.
  const Statement touching =
      job_dependencies::delete_touching_jobs(Dialect::kSqlite, {"x", "y", "z"});
  EXPECT_EQ(touching.binds().size(), 6u);
  EXPECT_FALSE(touching.cacheable());
  EXPECT_EQ(job_dependencies::delete_touching_jobs(Dialect::kPostgres, {"x"})
                .binds()
                .size(),
            2u);
  // Excluding an empty set of live workers is true for every row, hence (1=1). The IS NOT NULL
  // test still protects subscriptions without an owner.
  const Statement orphans = topic_subscriptions::delete_orphaned_owned_before(
      Dialect::kSqlite, {}, 9);
  EXPECT_EQ(orphans.text(),
            "DELETE FROM `topic_subscriptions` WHERE "
            "((((`topic_subscriptions`.`owner_worker_id` IS NOT NULL) AND "
            "(1=1)) AND (`topic_subscriptions`.`durable` = ?)) AND "
            "(`topic_subscriptions`.`created_at` < ?))");
}

Job job(std::string id, JobStatus status) {
  Job j;
  j.id = std::move(id);
  j.queue = "q";
  j.task_name = "t";
  j.status = status;
  return j;
}

TEST_P(Deletes, ClaimPurgeSparesRunningJobsAndTheCutoff) {
  namespace ec = execution_claims;
  // Only two of the four claims get a job row, so the purge must also handle claims whose job no
  // longer exists.
  exec(jobs::insert(d(), job("running", JobStatus::kRunning)));
  exec(jobs::insert(d(), job("pending", JobStatus::kPending)));
  exec(ec::insert_claim(d(), "running", "w", 10, 1));   // old, job Running
  exec(ec::insert_claim(d(), "pending", "w", 10, 1));   // old, job requeued
  exec(ec::insert_claim(d(), "gone", "w", 10, 1));      // old, job archived
  exec(ec::insert_claim(d(), "at-cutoff", "w", 100, 1));
  // Removes "pending" and "gone". "at-cutoff" was claimed at 100, which is not before 100, and
  // "running" is spared despite its age.
  EXPECT_EQ(exec(ec::delete_claimed_at_before(d(), 100)), 2);
  // With no workers to exclude, this select returns all remaining claims.
  EXPECT_EQ(sorted(texts(query(ec::select_not_held_by_workers(d(), {})))),
            (std::vector<std::string>{"at-cutoff", "running"}));
  // Deleting by job id makes no exception for a Running job.
  EXPECT_EQ(exec(ec::delete_by_job_id(d(), "running")), 1);
}

TEST_P(Deletes, LocksDependenciesAndSingleKeys) {
  namespace dl = distributed_locks;
  exec(dl::acquire(d(), {"a", "alice", 1, 50}));
  exec(dl::acquire(d(), {"b", "bob", 1, 51}));
  // Lock "a" belongs to alice, so a delete in bob's name must leave it alone.
  EXPECT_EQ(exec(dl::delete_by_lock_name_and_owner(d(), "a", "bob")), 0);
  // Only "a" (50) goes; "b" (51) must survive for its owner to release it next.
  EXPECT_EQ(exec(dl::delete_expires_at_until(d(), 50)), 1);  // <= is expired
  EXPECT_EQ(exec(dl::delete_by_lock_name_and_owner(d(), "b", "bob")), 1);

  namespace jd = job_dependencies;
  exec(jd::insert(d(), "1", "purged", "p"));   // the purged job waits
  exec(jd::insert(d(), "2", "child", "purged"));  // others wait for it
  exec(jd::insert(d(), "3", "child", "other"));
  // Removes rows 1 and 2, where "purged" is once the waiting job and once the one waited for. Row
  // 3 remains, so the empty list that follows has something it could wrongly delete.
  EXPECT_EQ(exec(jd::delete_touching_jobs(d(), {"purged"})), 2);
  EXPECT_EQ(exec(jd::delete_touching_jobs(d(), {})), 0);
  EXPECT_EQ(texts(query(jd::select_dependencies_of(d(), "child"))),
            (std::vector<std::string>{"other"}));

  exec(dashboard_settings::upsert_on_key(d(), "k", "v", 1));
  EXPECT_EQ(exec(dashboard_settings::delete_by_key(d(), "k")), 1);
  // Deleting a key that is already gone reports 0 rows and is not an error.
  EXPECT_EQ(exec(dashboard_settings::delete_by_key(d(), "k")), 0);
}

TEST_P(Deletes, DeadLetterFilterHonoursTheNamespace) {
  DeadJobEntry e;
  e.id = "dl";
  e.original_job_id = "j";
  e.queue = "q";
  e.task_name = "t";
  e.failed_at = 1;
  exec(dead_letter::insert(d(), e));  // namespace NULL
  // A namespace filter never matches a row whose namespace is NULL.
  EXPECT_EQ(exec(dead_letter::delete_filtered(d(), "dl", "tenant")), 0);
  EXPECT_EQ(exec(dead_letter::delete_filtered(d(), "dl", std::nullopt)), 1);
  e.namespace_ = "tenant";
  exec(dead_letter::insert(d(), e));
  EXPECT_EQ(exec(dead_letter::delete_filtered(d(), "dl", "other")), 0);
  EXPECT_EQ(exec(dead_letter::delete_filtered(d(), "dl", "tenant")), 1);
  exec(dead_letter::insert(d(), e));
  // This delete takes no namespace, so it removes the "tenant" row by task name alone.
  EXPECT_EQ(exec(dead_letter::delete_by_task_name(d(), "t")), 1);
}

TEST_P(Deletes, WorkerReapReturnsOnlyTheWorkersItRemoved) {
  raw("INSERT INTO workers (worker_id, last_heartbeat, queues, status) "
      "VALUES ('stale', 10, 'q', 'active'), ('revived', 500, 'q', 'active'), "
      "('edge', 100, 'q', 'active')");
  // "revived" was selected as stale but sent a heartbeat since.
  auto rows = query(workers::delete_ids_in_with_heartbeat_before(
      d(), {"stale", "revived", "edge"}, 100));
  // "edge" has its heartbeat exactly at the cutoff of 100 and is kept, which the delete by id
  // below confirms.
  EXPECT_EQ(texts(rows), (std::vector<std::string>{"stale"}));
  EXPECT_EQ(exec(workers::delete_by_worker_id(d(), "edge")), 1);
}

TEST_P(Deletes, OrphanedSubscriptionsKeepUnownedLiveAndYoungOnes) {
  // Each row but "dead-owner" has one reason to survive the first sweep: no owner, a live owner,
  // or a creation time equal to the cutoff.
  raw("INSERT INTO topic_subscriptions (topic, subscription_name, task_name, "
      "queue, active, durable, owner_worker_id, created_at) VALUES "
      "('t', 'durable', 'x', 'q', TRUE, TRUE, NULL, 1), "
      "('t', 'dead-owner', 'x', 'q', TRUE, FALSE, 'w-dead', 1), "
      "('t', 'live-owner', 'x', 'q', TRUE, FALSE, 'w-live', 1), "
      "('t', 'young', 'x', 'q', TRUE, FALSE, 'w-dead', 100)");
  namespace ts = topic_subscriptions;
  EXPECT_EQ(exec(ts::delete_orphaned_owned_before(d(), {"w-live"}, 100)), 1);
  // No live worker at all: every owned subscription before the cutoff.
  EXPECT_EQ(exec(ts::delete_orphaned_owned_before(d(), {}, 100)), 1);
  // Both rows must still exist here, which proves that neither sweep touched them.
  EXPECT_EQ(exec(ts::delete_by_topic_and_subscription_name(d(), "t", "young")), 1);
  EXPECT_EQ(exec(ts::delete_by_topic_and_subscription_name(d(), "t", "durable")), 1);
}

// Without a configured PostgreSQL server the fixture skips that half, or fails it when CI is set.
INSTANTIATE_TEST_SUITE_P(Dialects, Deletes,
                         ::testing::Values(Dialect::kSqlite, Dialect::kPostgres),
                         dialect_name);

}  // namespace
}  // namespace tovrin::sql
