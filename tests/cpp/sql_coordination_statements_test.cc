// SPDX-License-Identifier: Apache-2.0
// The coordination and flow-control statements on a migrated SQLite file and
// on the PostgreSQL test server: claims and their fence reads, the batch
// claim, dependencies, locks, settings, pauses, token buckets and breakers.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "core/storage/statements/circuit_breakers.h"
#include "core/storage/statements/dashboard_settings.h"
#include "core/storage/statements/distributed_locks.h"
#include "core/storage/statements/execution_claims.h"
#include "core/storage/statements/job_dependencies.h"
#include "core/storage/statements/queue_state.h"
#include "core/storage/statements/rate_limits.h"
#include "tests/cpp/sql_dialect_fixture.h"

namespace tovrin::sql {
namespace {

using Coordination = DialectTest;

// Follows a claim through its life: taken, refused to a second worker, read back as a fence, then
// handed over. Whoever holds the row is identified by the worker and the epoch together.
TEST_P(Coordination, ClaimIsTakenOnceAndFencedByOwnerAndEpoch) {
  namespace ec = execution_claims;
  EXPECT_EQ(exec(ec::insert_claim(d(), "j1", "w1", 100, 7)), 1);
  // A second claim of the same job: PostgreSQL inserts nothing, SQLite
  // reports the unique violation.
  auto again = try_exec(ec::insert_claim(d(), "j1", "w2", 101, 8));
  if (pg()) {
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, 0);
  } else {
    EXPECT_FALSE(again.ok());
  }
  // The refused claim must leave no trace: the row still shows w1 and epoch 7, not w2 and 8.
  auto rows = query(ec::select_worker_epoch_by_job_id(d(), "j1"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text(0).value(), "w1");
  EXPECT_EQ(rows[0].opt_bigint(1).value(), 7);

  // The repair insert without an epoch stores NULL.
  const Statement fence = ec::insert_fence_claim(d(), "j2", "w1", 100, {});
  // PostgreSQL names the epoch column and writes DEFAULT, SQLite drops the column from the insert;
  // the stored result is NULL either way.
  if (pg()) {
    EXPECT_EQ(fence.text(),
              "INSERT INTO \"execution_claims\" (\"job_id\", \"worker_id\", "
              "\"claimed_at\", \"epoch\") VALUES ($1, $2, $3, DEFAULT)");
  } else {
    EXPECT_EQ(fence.text(),
              "INSERT INTO `execution_claims` (`job_id`, `worker_id`, "
              "`claimed_at`) VALUES (?, ?, ?)");
  }
  EXPECT_EQ(exec(fence), 1);
  rows = query(ec::select_worker_epoch_by_job_id(d(), "j2"));
  ASSERT_EQ(rows.size(), 1u);
  // The outer value() says that the column was read without error; the inner optional is empty
  // because the column is NULL.
  EXPECT_EQ(rows[0].opt_bigint(1).value(), std::nullopt);
  EXPECT_TRUE(query(ec::select_worker_epoch_by_job_id(d(), "none")).empty());

  // Reclaim is a compare-and-set on the previous owner.
  EXPECT_EQ(exec(ec::update_worker_id_claimed_at_epoch_by_job_id_worker_id(
                d(), "j1", "w9", "w3", 200, 11)),
            0);
  // The update matches on job and previous owner, so w9 above changed no row while w1 changes one.
  // Callers learn from the row count whether they won, and the epoch moves together with the
  // owner.
  EXPECT_EQ(exec(ec::update_worker_id_claimed_at_epoch_by_job_id_worker_id(
                d(), "j1", "w1", "w3", 200, 11)),
            1);
  rows = query(ec::select_worker_epoch_by_job_id(d(), "j1"));
  EXPECT_EQ(rows[0].text(0).value(), "w3");
  EXPECT_EQ(rows[0].opt_bigint(1).value(), 11);
}

// Checks both set lookups with an empty input, where they act in opposite ways: no job ids select
// nothing, while no workers select each of the three claims.
TEST_P(Coordination, ClaimSetLookups) {
  namespace ec = execution_claims;
  EXPECT_EQ(exec(ec::insert_claim(d(), "a", "w1", 1, 1)), 1);
  EXPECT_EQ(exec(ec::insert_claim(d(), "b", "w2", 1, 2)), 1);
  EXPECT_EQ(exec(ec::insert_claim(d(), "c", "w3", 1, 3)), 1);

  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_TRUE(query(ec::select_job_ids_in(d(), {})).empty());
  EXPECT_EQ(sorted(texts(query(ec::select_job_ids_in(d(), {"c", "x", "a"})))),
            (std::vector<std::string>{"a", "c"}));

  // Claims not held by the given workers; no workers means every claim.
  const Statement none = ec::select_not_held_by_workers(d(), {});
  // With no workers there is nothing to exclude, so the negated condition has to hold for each
  // row. The double space is part of the pinned text.
  EXPECT_NE(none.text().find("WHERE  NOT (("), std::string::npos);
  EXPECT_EQ(query(none).size(), 3u);
  EXPECT_EQ(sorted(texts(query(
                ec::select_not_held_by_workers(d(), {"w2", "w3"})))),
            (std::vector<std::string>{"a"}));
}

// Claims 5,002 rows in one call, of which one repeats an id and two are already owned. The
// returned rows are how the caller learns which jobs it won, so a job held by another worker must
// not appear among them.
TEST_P(Coordination, BatchClaimReturnsOnlyTheClaimsItInserted) {
  namespace ec = execution_claims;
  EXPECT_TRUE(ec::insert_batch(d(), {}, "w", 1, {}).empty());

  std::vector<std::string> ids;
  std::vector<std::int64_t> epochs;
  for (int i = 0; i < 5001; ++i) {
    ids.push_back("job" + std::to_string(i));
    // Each epoch is 1000 plus the index, so a returned epoch shows which input row was stored.
    epochs.push_back(1000 + i);
  }
  ids.push_back("job7");  // named twice: the first mention wins
  epochs.push_back(7);
  // Two jobs already belong to somebody else.
  EXPECT_EQ(exec(ec::insert_claim(d(), "job3", "other", 1, 1)), 1);
  EXPECT_EQ(exec(ec::insert_claim(d(), "job5000", "other", 1, 1)), 1);

  const auto batch = ec::insert_batch(d(), ids, "w", 50, epochs);
  std::size_t binds = 0;
  for (const Statement& st : batch) binds += st.binds().size();
  // Four binds per row for all 5,002 rows: the repeated id is not filtered out beforehand but left
  // to the conflict handling in the database.
  EXPECT_EQ(binds, 4u * ids.size());
  if (pg()) {
    ASSERT_EQ(batch.size(), 2u);
    // 5,000 rows fill the first statement; the remaining two go into the second.
    EXPECT_EQ(batch[0].binds().size(), 20000u);
    // A claim window's 400 rows: power-of-two runs, whose texts repeat.
    const std::vector<std::string> window(ids.begin(), ids.begin() + 400);
    const auto runs = ec::insert_batch(
        d(), window, "w", 50,
        std::vector<std::int64_t>(epochs.begin(), epochs.begin() + 400));
    // 400 rows split into 256 + 128 + 16, so the last run has 16 rows.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[2].binds().size(), 4u * 16);
    for (const Statement& st : runs) EXPECT_TRUE(st.cacheable());
  } else {
    // Blocks of 256 rows, then power-of-two runs: 19 x 256 + 128 + 8 + 2.
    ASSERT_EQ(batch.size(), 22u);
    // Blocks of equal size share one text, which lets a cached statement serve all 19 of them.
    EXPECT_EQ(batch[0].text(), batch[18].text());
    // The last run holds two rows with four binds each.
    EXPECT_EQ(batch[21].binds().size(), 8u);
  }
  for (const Statement& st : batch) EXPECT_TRUE(st.cacheable());
  std::map<std::string, std::int64_t> won;
  raw("BEGIN");
  for (const Statement& st : batch) {
    for (const SqlRow& r : query(st)) {
      // emplace fails on a repeated key, so this also proves that no job is returned twice.
      EXPECT_TRUE(won.emplace(r.text(0).value(), r.bigint(1).value()).second);
    }
  }
  raw("COMMIT");
  // 5,001 distinct ids minus the two that belong to "other".
  EXPECT_EQ(won.size(), 4999u);
  EXPECT_EQ(won.count("job3"), 0u);
  EXPECT_EQ(won.count("job5000"), 0u);
  EXPECT_EQ(won["job4"], 1004);
  // The first mention of job7 carried epoch 1007; the repeat carried 7 and must not replace it.
  EXPECT_EQ(won["job7"], 1007);
}

// The job comes before the one it depends on in the insert: "child" waits for p1, p2 and p3, and
// "other" waits for p1. Results are sorted first because row order is not part of the check.
TEST_P(Coordination, DependenciesReadInBothDirections) {
  namespace jd = job_dependencies;
  for (const char* dep : {"p1", "p2", "p3"}) {
    EXPECT_EQ(exec(jd::insert(d(), std::string("row-") + dep, "child", dep)), 1);
  }
  EXPECT_EQ(exec(jd::insert(d(), "row-x", "other", "p1")), 1);
  auto deps = texts(query(jd::select_dependencies_of(d(), "child")));
  std::sort(deps.begin(), deps.end());
  EXPECT_EQ(deps, (std::vector<std::string>{"p1", "p2", "p3"}));
  auto dependents = texts(query(jd::select_dependents_of(d(), "p1")));
  std::sort(dependents.begin(), dependents.end());
  EXPECT_EQ(dependents, (std::vector<std::string>{"child", "other"}));
  // p1 has dependents but waits for nothing, so a lookup with its two columns swapped would show
  // up here.
  EXPECT_TRUE(query(jd::select_dependencies_of(d(), "p1")).empty());
}

TEST_P(Coordination, LockAcquireExtendAndTakeOver) {
  namespace dl = distributed_locks;
  const dl::LockRow first{"L", "alice", 10, 20};
  EXPECT_EQ(exec(dl::acquire(d(), first)), 1);
  // PostgreSQL leaves a held lock alone; SQLite's REPLACE (run only after
  // the read found the lock free or expired) overwrites it.
  const dl::LockRow second{"L", "bob", 30, 40};
  const std::int64_t changed = exec(dl::acquire(d(), second));
  auto rows = query(dl::select_by_lock_name(d(), "L"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(dl::lock_from_row(rows[0]).value(), pg() ? first : second);
  EXPECT_EQ(changed, pg() ? 0 : 1);

  // The dialects disagree on the owner from this point on, so the extension is tried with
  // whichever one the row now names.
  const std::string holder = pg() ? "alice" : "bob";
  // Extending requires the owner to match: eve changes no row, and the lock keeps its expiry.
  EXPECT_EQ(exec(dl::update_expires_at_by_lock_name_owner_id(d(), "L", "eve", 99)), 0);
  EXPECT_EQ(exec(dl::update_expires_at_by_lock_name_owner_id(d(), "L", holder, 99)), 1);
  // Take-over matches on the lock name alone and replaces owner and times whoever holds it, so the
  // caller has to decide beforehand that the lock may be taken.
  EXPECT_EQ(exec(dl::update_owner_id_acquired_at_expires_at_by_lock_name(
                d(), "L", "carol", 50, 60)),
            1);
  EXPECT_EQ(dl::lock_from_row(query(dl::select_by_lock_name(d(), "L"))[0]).value(),
            (dl::LockRow{"L", "carol", 50, 60}));
  EXPECT_TRUE(query(dl::select_by_lock_name(d(), "M")).empty());
}

// Three ways to write a setting: the upsert overwrites, insert_if_absent leaves an existing value
// alone, and the compare-and-set writes only if the old value still matches.
TEST_P(Coordination, SettingsUpsertInsertIfAbsentAndCompareAndSet) {
  namespace ds = dashboard_settings;
  EXPECT_TRUE(query(ds::select_all(d())).empty());
  EXPECT_EQ(exec(ds::upsert_on_key(d(), "k", "v1", 1)), 1);
  exec(ds::upsert_on_key(d(), "k", "v2", 2));
  auto rows = query(ds::select_by_key(d(), "k"));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text(1).value(), "v2");
  EXPECT_EQ(rows[0].bigint(2).value(), 2);

  // An existing key is reported as 0 changed rows and not as an error, in both dialects.
  EXPECT_EQ(exec(ds::insert_if_absent(d(), "k", "v3", 3)), 0);
  EXPECT_EQ(exec(ds::insert_if_absent(d(), "n", "fresh", 3)), 1);
  // v1 was replaced by v2 above, so a writer still holding v1 changes nothing and its update is
  // not applied.
  EXPECT_EQ(exec(ds::update_value_updated_at_by_key_value(d(), "k", "v1", "x", 4)), 0);
  EXPECT_EQ(exec(ds::update_value_updated_at_by_key_value(d(), "k", "v2", "x", 4)), 1);
  EXPECT_EQ(query(ds::select_by_key(d(), "k"))[0].text(1).value(), "x");
  EXPECT_EQ(query(ds::select_all(d())).size(), 2u);
  EXPECT_TRUE(query(ds::select_by_key(d(), "missing")).empty());
}

TEST_P(Coordination, PauseRowsAndTokenBuckets) {
  EXPECT_TRUE(query(queue_state::select_paused_names(d())).empty());
  exec(queue_state::pause(d(), "q1", 10));
  exec(queue_state::pause(d(), "q1", 20));  // pausing again moves paused_at
  exec(queue_state::pause(d(), "q2", 30));
  auto names = texts(query(queue_state::select_paused_names(d())));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"q1", "q2"}));
  // The paused-names query returns no times, so a select is built by hand to see that the second
  // pause moved paused_at from 10 to 20.
  auto at = query(render(
      Select{.columns = {Expr::column("queue_state", "paused_at")},
             .table = "queue_state",
             .where = eq(Expr::column("queue_state", "queue_name"),
                         Expr::value(SqlValue::text("q1")))},
      d()));
  ASSERT_EQ(at.size(), 1u);
  EXPECT_EQ(at[0].bigint(0).value(), 20);

  namespace rl = rate_limits;
  // 4.5, 3.25 and 0.5 are exact in binary floating point, so the row can be compared for equality
  // after the round trip.
  exec(rl::write_bucket(d(), {"b", 4.5, 10, 0.5, 100}));
  const rl::BucketRow later{"b", 3.25, 10, 0.5, 200};
  exec(rl::write_bucket(d(), later));
  const Statement read = rl::select_by_key_sqlite("b");
  // The read used here is written for SQLite only; on PostgreSQL this part checks just that both
  // writes run.
  if (!pg()) {
    auto rows = query(read);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rl::bucket_from_row(rows[0]).value(), later);
    EXPECT_TRUE(query(rl::select_by_key_sqlite("nope")).empty());
  }
}

// Saves a breaker twice under one task name, first with its instants set and then with them
// cleared, and compares the whole state each time.
TEST_P(Coordination, SavedBreakerReadsBackAsSaved) {
  namespace cb = circuit_breakers;
  EXPECT_TRUE(query(cb::select_all(d())).empty());
  CircuitBreakerState open;
  open.task_name = "t";
  open.state = 1;
  open.failure_count = 5;
  open.last_failure_at = 90;
  open.opened_at = 100;
  open.half_open_at = 150;
  open.threshold = 5;
  open.window_ms = 60000;
  open.cooldown_ms = 1000;
  open.half_open_success_rate = 0.75;
  open.half_open_probe_count = 2;
  exec(cb::save(d(), open));
  EXPECT_EQ(cb::breaker_from_row(query(cb::select_by_task_name(d(), "t"))[0]).value(),
            open);

  // Closing clears the instants; they must not survive the save.
  CircuitBreakerState closed = open;
  closed.state = 0;
  closed.failure_count = 0;
  closed.last_failure_at.reset();
  closed.opened_at.reset();
  closed.half_open_at.reset();
  // The second save has to write NULL over 90, 100 and 150; an update that skipped unset fields
  // would leave the old instants behind.
  exec(cb::save(d(), closed));
  auto rows = query(cb::select_all(d()));
  // Still one row, so saving again replaced the breaker of that task and did not add another.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(cb::breaker_from_row(rows[0]).value(), closed);
  EXPECT_TRUE(query(cb::select_by_task_name(d(), "other")).empty());
}

// Runs each Coordination test on SQLite and on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Dialects, Coordination,
                         ::testing::Values(Dialect::kSqlite, Dialect::kPostgres),
                         dialect_name);

}  // namespace
}  // namespace tovrin::sql
