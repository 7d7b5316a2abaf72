// SPDX-License-Identifier: Apache-2.0
// Worker and periodic-task registrations on SQLite and PostgreSQL: the
// row texts with absent optional values, the re-registration difference
// between REPLACE and the upsert, the heartbeat split and due tasks.

#include <gtest/gtest.h>

#include <algorithm>

#include "core/storage/statements/periodic_tasks.h"
#include "core/storage/statements/workers.h"
#include "tests/cpp/sql_dialect_fixture.h"

namespace tovrin::sql {
namespace {

using Registries = DialectTest;

workers::WorkerRow bare_worker(std::string id, std::int64_t beat) {
  workers::WorkerRow w;
  w.worker_id = std::move(id);
  w.last_heartbeat = beat;
  w.queues = "default";
  w.threads = 4;
  w.started_at = beat;
  return w;
}

TEST_P(Registries, WorkerRegistrationAndReRegistration) {
  const Statement bare = workers::register_worker(d(), bare_worker("w", 1));
  EXPECT_EQ(bare.binds().size(), pg() ? 6u + 6u : 6u);
  if (!pg()) {
    EXPECT_EQ(bare.text(),
              "REPLACE INTO `workers` (`worker_id`, `last_heartbeat`, "
              "`queues`, `status`, `threads`, `started_at`) VALUES (?, ?, ?, "
              "?, ?, ?)");
  } else {
    // Nine absent optional values: DEFAULT in the row, no assignment.
    std::size_t defaults = 0;
    for (std::size_t p = bare.text().find("DEFAULT"); p != std::string::npos;
         p = bare.text().find("DEFAULT", p + 1)) {
      ++defaults;
    }
    EXPECT_EQ(defaults, 9u);
    EXPECT_NE(bare.text().find("ON CONFLICT (\"worker_id\") DO UPDATE SET "
                               "\"worker_id\" = $7"),
              std::string::npos);
  }
  workers::WorkerRow full = bare_worker("w", 1);
  full.tags = "a,b";
  full.hostname = "host";
  full.pid = 42;
  full.sdk = "python";
  full.registry_fingerprint = "fp";
  exec(workers::register_worker(d(), full));
  exec(workers::register_worker(d(), bare_worker("w", 2)));
  auto rows = query(workers::select_all(d()));
  ASSERT_EQ(rows.size(), 1u);
  // PostgreSQL keeps the stored optional values; SQLite's REPLACE drops them.
  workers::WorkerRow expect = pg() ? full : bare_worker("w", 2);
  expect.last_heartbeat = 2;
  expect.started_at = 2;
  EXPECT_EQ(workers::worker_from_row(rows[0]).value(), expect);

  EXPECT_EQ(exec(workers::update_last_heartbeat_resource_health_by_worker_id(
                d(), "w", 100, std::nullopt)),
            1);
  EXPECT_EQ(exec(workers::update_status_by_worker_id(d(), "w", "draining")), 1);
  auto w = workers::worker_from_row(query(workers::select_all(d()))[0]).value();
  EXPECT_EQ(w.status, "draining");
  EXPECT_EQ(w.resource_health, std::nullopt);
  EXPECT_EQ(w.last_heartbeat, 100);
}

TEST_P(Registries, HeartbeatCutoffSplitsTheWorkers) {
  EXPECT_TRUE(query(workers::select_all(d())).empty());
  for (auto [id, beat] : {std::pair{"old", 10}, {"edge", 100}, {"new", 200}}) {
    exec(workers::register_worker(d(), bare_worker(id, beat)));
  }
  auto before = texts(query(workers::select_ids_heartbeat_before(d(), 100)));
  auto since = texts(query(workers::select_ids_heartbeat_since(d(), 100)));
  std::sort(since.begin(), since.end());
  EXPECT_EQ(before, (std::vector<std::string>{"old"}));
  EXPECT_EQ(since, (std::vector<std::string>{"edge", "new"}));
}

TEST_P(Registries, PeriodicRegistrationScheduleAndDueTasks) {
  PeriodicEntry e;
  e.name = "nightly";
  e.task_name = "t";
  e.cron_expr = "0 0 * * *";
  e.args = Bytes{1, 2};
  e.queue = "q";
  e.next_run = 100;
  e.timezone = "Europe/Oslo";
  exec(periodic_tasks::register_periodic(d(), e));
  EXPECT_EQ(exec(periodic_tasks::update_last_run_next_run_by_name(
                d(), "nightly", 100, 200)),
            1);
  // Registering again without args or timezone.
  PeriodicEntry again = e;
  again.args.reset();
  again.timezone.reset();
  again.next_run = 300;
  exec(periodic_tasks::register_periodic(d(), again));
  auto got = periodic_tasks::periodic_from_row(
                 query(periodic_tasks::select_all(d()))[0])
                 .value();
  // The row is replaced but for its last run: no old args. The old time
  // zone is kept on PostgreSQL only, where the schedule is then unchanged
  // and keeps its next run.
  PeriodicEntry want = again;
  want.last_run = 100;
  if (d() == Dialect::kPostgres) {
    want.timezone = e.timezone;
    want.next_run = 200;
  }
  EXPECT_EQ(got, want);

  EXPECT_TRUE(query(periodic_tasks::select_due(d(), want.next_run - 1)).empty());
  EXPECT_EQ(query(periodic_tasks::select_due(d(), want.next_run)).size(), 1u);
  EXPECT_EQ(exec(periodic_tasks::update_enabled_by_name(d(), "nightly", false)), 1);
  EXPECT_TRUE(query(periodic_tasks::select_due(d(), 1000)).empty());
}

INSTANTIATE_TEST_SUITE_P(Dialects, Registries,
                         ::testing::Values(Dialect::kSqlite, Dialect::kPostgres),
                         dialect_name);

}  // namespace
}  // namespace tovrin::sql
