// SPDX-License-Identifier: Apache-2.0
// The storage value: copies share one backend (one pool, one database), the
// same operation reaches each backend through one dispatch, and the Redis
// arm answers a clear error until its operations exist.
#include <gtest/gtest.h>

#include <string>

#include "core/storage/sql/sql_backend.h"
#include "core/storage/sqlite/engine.h"
#include "core/storage/contract_floor.h"
#include "core/storage/sql_common/migration.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_test_util.h"

namespace tovrin::storage {
namespace {

// Both copies are used side by side below, so writing through one and reading through the other
// tests shared data as well as pointer equality.
TEST(StorageValue, CopiesShareTheBackendAndItsData) {
  testing_util::TempDir dir;
  auto opened = Storage::open_sqlite(dir.file("q.db"), true);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const Storage a = opened.value();
  const Storage b = a;  // cheap: shares the pool
  EXPECT_EQ(a.shared().get(), b.shared().get());
  // The casts walk from the storage value to its SQL backend and then to the SQLite engine. They
  // are unchecked, so they are valid only because open_sqlite built this value.
  const auto& pool_a =
      static_cast<const sqlite::SqliteEngine&>(
          static_cast<const sqlops::SqlBackend&>(*a).engine())
          .pool();
  // The copy already exists here and no setting has been read or written, so the count comes from
  // opening alone.
  EXPECT_EQ(pool_a->TEST_open_count(), 8u);

  ASSERT_TRUE(a->set_setting("k", "v1").ok());
  EXPECT_EQ(b->get_setting("k").value(), std::optional<std::string>("v1"));
  ASSERT_TRUE(b->set_setting("k", "v2").ok());  // the upsert path
  EXPECT_EQ(a->get_setting("k").value(), std::optional<std::string>("v2"));
  EXPECT_EQ(a->get_setting("absent").value(), std::nullopt);
  // The table is read by file path rather than through either copy. One row after two writes shows
  // that the second write replaced the value instead of adding a row.
  EXPECT_EQ(testing_util::sqlite_rows(dir.file("q.db"),
                                      "SELECT COUNT(*) FROM dashboard_settings")
                [0][0],
            "1");
}

TEST(StorageValue, OpenWithAutoMigrateArchivesFinishedJobs) {
  testing_util::TempDir dir;
  const std::string path = dir.file("q.db");
  {
    // This first open exists only to create the schema. Its scope ends before the raw insert, so
    // the handle is gone by then.
    auto s = Storage::open_sqlite(path, true);
    ASSERT_TRUE(s.ok());
  }
  // Both rows have status 2 and differ in completed_at: 5 for 'a', NULL for 'b'. The helper
  // returns an empty string on success.
  ASSERT_EQ(testing_util::sqlite_exec(
                path,
                "INSERT INTO jobs (id, task_name, payload, status, created_at, "
                "scheduled_at, completed_at) VALUES ('a', 't', x'00', 2, 1, 1, "
                "5), ('b', 't', x'00', 2, 1, 1, NULL)"),
            "");
  // Passing false leaves migration to the explicit call below, whose report the test needs to
  // inspect.
  auto s = Storage::open_sqlite(path, false);
  ASSERT_TRUE(s.ok());
  auto report = s.value()->run_migrations();
  ASSERT_TRUE(report.ok()) << report.error().message();
  // The first open already applied the migrations, so none are left. Archiving still runs and
  // moves 'a' but keeps 'b', which has no completion time.
  EXPECT_TRUE(report->applied.empty());
  EXPECT_EQ(report->archived_jobs, 1u);
  EXPECT_EQ(*testing_util::sqlite_rows(path, "SELECT id FROM jobs")[0][0], "b");
}

TEST(StorageValue, RedisArmProvesItsServerWhenOpened) {
  OpenOptions options;
  options.kind = BackendKind::kRedis;
  options.db_url = "redis://127.0.0.1:1/0";
  options.key_prefix = "tovrin";
  auto refused = Storage::open(options);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().message().starts_with(
      "config error: Redis connection error: "))
      << refused.error().message();
}

TEST(StorageValue, PostgresArmMigratesAndChecksTheFloor) {
  TOVRIN_REQUIRE_PG();
  // Declared before the store, so it is destroyed after it, and the schema outlives the
  // connections that use it.
  testing_util::PgSchema schema;
  auto s = Storage::open_postgres(testing_util::pg_url(),
                                  10,
                                  schema.name(), false);
  ASSERT_TRUE(s.ok()) << s.error().message();
  const Storage& pg = s.value();
  EXPECT_FALSE(pg->is_migrated().value());
  auto report = pg->run_migrations();
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->applied.size(), migrations::core_migrations().size());
  // A stored floor of 3 makes run_migrations fail even though nothing is left to apply. The floor
  // " 2 " passes with its spaces, and the last check shows that they are stored untrimmed.
  ASSERT_TRUE(pg->set_setting(kContractFloorKey, "3").ok());
  auto refused = pg->run_migrations();
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().is(ErrorKind::kContractTooOld));
  ASSERT_TRUE(pg->set_setting(kContractFloorKey, " 2 ").ok());
  EXPECT_TRUE(pg->run_migrations().ok());
  EXPECT_EQ(pg->get_setting(kContractFloorKey).value(),
            std::optional<std::string>(" 2 "));
}

}  // namespace
}  // namespace tovrin::storage
