// SPDX-License-Identifier: Apache-2.0
// Migrations and the connection layer on a real PostgreSQL server (skipped
// without TOVRIN_TEST_PG_URL). Each test works in a schema of its own that is
// dropped afterwards.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "core/storage/postgres/schema_name.h"
#include "core/storage/sql_common/runner.h"
#include "core/storage/storage.h"
#include "tests/cpp/opened_engine.h"
#include "tests/cpp/storage_test_util.h"
#include "tests/cpp/topic_cursors_before_heads.h"

namespace tovrin::storage {
namespace {

using migrations::FunctionMigration;
using migrations::MigrationList;
using migrations::MigrationStatement;
using testing_util::Cell;
using testing_util::OpenedPg;
using testing_util::pg_conn;
using testing_util::pg_url;
using testing_util::PgDirect;
using testing_util::PgSchema;

// Versions in list order. The tests compare this directly with the order of application and with
// ORDER BY version, so the core list itself has to be in ascending order.
std::vector<std::string> core_versions() {
  std::vector<std::string> out;
  for (const auto& m : migrations::core_migrations()) {
    out.emplace_back(m->version());
  }
  return out;
}

// Opens an engine on the given schema without migrating it, so each test decides when migrations
// run. The error text is evaluated only if the check fails, so error() is not called on a good
// result.
OpenedPg open_backend(const std::string& schema, std::uint32_t size = 4) {
  auto b = testing_util::open_pg_engine(pg_url(), size, schema);
  EXPECT_TRUE(b.ok()) << b.error().message();
  return std::move(b).value();
}

TEST(MigrationsPostgres, FreshSchemaReachesCurrentSchemaOnce) {
  TOVRIN_REQUIRE_PG();
  PgSchema schema;
  OpenedPg backend = open_backend(schema.name());
  // The probe creates nothing, not even the schema.
  EXPECT_FALSE(backend.is_migrated().value());
  // Opening a session here is fine although the schema does not exist yet: PostgreSQL accepts a
  // search_path that names a missing schema.
  PgDirect db(schema.name());
  EXPECT_TRUE(db.rows("SELECT 1 FROM pg_namespace WHERE nspname = '" +
                      schema.name() + "'")
                  .empty());

  // The report must list every version in order, which shows that nothing was skipped and that the
  // run created the schema itself.
  auto first = backend.run_migrations();
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->applied, core_versions());
  EXPECT_EQ(first->archived_jobs, 0u);
  EXPECT_FALSE(first->schemaless);
  EXPECT_TRUE(backend.is_migrated().value());

  // A second run finds every version recorded and applies none.
  auto second = backend.run_migrations();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_TRUE(second->applied.empty());

  // The row count and the per-version count together show that each version was recorded exactly
  // once, in list order.
  auto rows = db.rows(
      "SELECT version, COUNT(*) FROM schema_migrations GROUP "
      "BY version ORDER BY version");
  ASSERT_EQ(rows.size(), core_versions().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(*rows[i][0], core_versions()[i]);
    EXPECT_EQ(*rows[i][1], "1");
  }
  // Everything landed in the queue's schema, nothing in public.
  EXPECT_EQ(*db.rows("SELECT COUNT(*) FROM information_schema.tables WHERE "
                     "table_schema = '" +
                     schema.name() + "'")[0][0],
            "23");  // 17 core + 5 later tables + the bookkeeping table
  EXPECT_EQ(*db.rows("SELECT COUNT(*) FROM information_schema.columns WHERE "
                     "table_schema = '" +
                     schema.name() + "' AND table_name = 'jobs'")[0][0],
            "27");
  // Reads the stored table options back from the catalog, which shows that the tuning statements
  // took effect and did not merely run without error.
  EXPECT_EQ(*db.rows("SELECT reloptions::text FROM pg_class c JOIN "
                     "pg_namespace n ON n.oid = c.relnamespace WHERE nspname "
                     "= '" +
                     schema.name() + "' AND relname = 'workers'")[0][0],
            "{fillfactor=70}");
}

// Separate processes, not threads, so the only thing they share is the database. Each child sends
// the number of migrations it applied through a pipe as one byte; the parent adds the bytes up and
// compares the sum with the length of the list.
TEST(MigrationsPostgres, FourProcessesMigrateOneFreshSchema) {
  TOVRIN_REQUIRE_PG();
  PgSchema schema;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // The last argument is false so that opening does not migrate; the explicit call below then
      // returns a report that can be counted.
      auto storage = Storage::open_postgres(pg_url(), 2, schema.name(), false);
      int code = 1;
      // Sent if the child fails. It is larger than the whole list of 21, so one failure is enough
      // to spoil the sum.
      unsigned char applied = 255;
      if (storage.ok()) {
        auto report = storage.value()->run_migrations();
        if (report.ok()) {
          code = 0;
          applied = static_cast<unsigned char>(report->applied.size());
        } else {
          std::fprintf(stderr, "child: %s\n", report.error().message().c_str());
        }
      }
      // One byte from each child cannot interleave with another's, and four bytes fit in the pipe,
      // so no child blocks while the parent is still waiting for exits.
      if (write(fds[1], &applied, 1) != 1) code = 2;
      // Leaves at once, without running exit handlers or flushing output buffers copied from the
      // parent. Returning instead would let the child carry on with the rest of the test program.
      _exit(code);
    }
    children.push_back(pid);
  }
  // The parent has to give up its own write end, or the read loop below would never see the end of
  // the pipe.
  close(fds[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // One process doing all the work gives 21 + 0 + 0 + 0 = 21, and a split gives the same sum. Two
  // processes that both applied the list would give 42.
  int total = 0;
  unsigned char n = 0;
  while (read(fds[0], &n, 1) == 1) total += n;
  close(fds[0]);
  // Each migration applied by exactly one process.
  const std::size_t all = migrations::core_migrations().size();
  EXPECT_EQ(total, static_cast<int>(all));
  PgDirect db(schema.name());
  EXPECT_EQ(*db.rows("SELECT COUNT(*) FROM schema_migrations")[0][0],
            std::to_string(all));
}

std::vector<MigrationStatement> good_a(bool) {
  return {{"CREATE TABLE IF NOT EXISTS \"a\" ( \"x\" integer )"}};
}
std::vector<MigrationStatement> good_b(bool) {
  return {{"CREATE TABLE IF NOT EXISTS \"b\" ( \"x\" integer )"}};
}
// The first statement succeeds and the second fails, so the test can tell whether the table made
// by the first is rolled back too.
std::vector<MigrationStatement> bad_c(bool) {
  return {{"CREATE TABLE IF NOT EXISTS \"c\" ( \"x\" integer )"},
          {"INSERT INTO \"c\" VALUES ('not a number')"}};
}
// Carries the same version as bad_c in the second run, standing in for a corrected migration.
std::vector<MigrationStatement> fixed_c(bool) {
  return {{"CREATE TABLE IF NOT EXISTS \"c\" ( \"x\" integer )"},
          {"INSERT INTO \"c\" VALUES (1)"}};
}
std::vector<MigrationStatement> good_d(bool) {
  return {{"CREATE TABLE IF NOT EXISTS \"d\" ( \"x\" integer )"}};
}

// Copies each entry into a shared pointer, so the list does not depend on the argument vector.
MigrationList list_of(std::vector<FunctionMigration> ms) {
  MigrationList out;
  for (auto& m : ms) out.push_back(std::make_shared<FunctionMigration>(m));
  return out;
}

TEST(MigrationsPostgres, FailingMigrationKeepsEarlierOnesAndRerunResumes) {
  TOVRIN_REQUIRE_PG();
  PgSchema schema;
  OpenedPg backend = open_backend(schema.name());
  PgDirect db(schema.name());
  // run_postgres is called directly in this test, so the schema has to be made by hand. PgSchema
  // only supplies a name and the clean-up.
  ASSERT_EQ(db.exec("CREATE SCHEMA \"" + schema.name() + "\""), "");
  auto lease = backend.connection();
  ASSERT_TRUE(lease.ok()) << lease.error().message();

  auto failed = migrations::run_postgres(pg_conn(*lease), "test_migrations",
                                         list_of({{"0001_a", &good_a},
                                                  {"0002_b", &good_b},
                                                  {"0003_c", &bad_c},
                                                  {"0004_d", &good_d}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(),
            "storage error: invalid input syntax for type integer: \"not a "
            "number\"");
  // The failed transaction was rolled back, which leaves the same connection usable for the second
  // run.
  EXPECT_FALSE((*lease)->in_transaction());
  // Only the two migrations before the failure are recorded: 0003_c was undone, and 0004_d was not
  // attempted.
  auto recorded = db.rows("SELECT version FROM test_migrations ORDER BY 1");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(*recorded[1][0], "0002_b");
  // Table c is missing although its CREATE succeeded, so the statements of one migration stand or
  // fall together.
  EXPECT_TRUE(db.rows("SELECT 1 FROM information_schema.tables WHERE "
                      "table_schema = current_schema() AND table_name IN "
                      "('c', 'd')")
                  .empty());

  // The recorded versions are skipped, and the run picks up at the one that failed.
  auto rerun = migrations::run_postgres(pg_conn(*lease), "test_migrations",
                                        list_of({{"0001_a", &good_a},
                                                 {"0002_b", &good_b},
                                                 {"0003_c", &fixed_c},
                                                 {"0004_d", &good_d}}));
  ASSERT_TRUE(rerun.ok()) << rerun.error().message();
  EXPECT_EQ(rerun.value(), (std::vector<std::string>{"0003_c", "0004_d"}));
  // The migration lock was released on both paths: another session can
  // take it at once.
  EXPECT_EQ(*db.rows("SELECT pg_try_advisory_lock(hashtextextended("
                     "'tovrin:migrations:' || current_setting('search_path'), "
                     "0))")[0][0],
            "t");
}

// Tables without later columns such as has_deps, cancel_requested, shed and dlq_retry_count, with
// rows picked for the data steps: pending jobs with and without a dependency, a running job with
// one, a finished job, and three dead letters whose error texts differ in the prefix.
constexpr const char* kLegacySchema = R"sql(
CREATE TABLE jobs (id text NOT NULL PRIMARY KEY, queue text NOT NULL DEFAULT 'default',
  task_name text NOT NULL, payload bytea NOT NULL, status integer NOT NULL DEFAULT 0,
  priority integer NOT NULL DEFAULT 0, created_at bigint NOT NULL,
  scheduled_at bigint NOT NULL, started_at bigint, completed_at bigint,
  retry_count integer NOT NULL DEFAULT 0, max_retries integer NOT NULL DEFAULT 3,
  result bytea, error text, timeout_ms bigint NOT NULL DEFAULT 300000,
  unique_key text, progress integer, metadata text);
CREATE TABLE dead_letter (id text NOT NULL PRIMARY KEY, original_job_id text NOT NULL,
  queue text NOT NULL, task_name text NOT NULL, payload bytea NOT NULL, error text,
  retry_count integer NOT NULL, failed_at bigint NOT NULL, metadata text);
CREATE TABLE job_dependencies (id text NOT NULL PRIMARY KEY, job_id text NOT NULL,
  depends_on_job_id text NOT NULL);
CREATE TABLE job_payloads (job_id text, payload bytea);
INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at)
  VALUES ('pending-dep', 't', '\x01', 0, 1, 1), ('pending-free', 't', '\x01', 0, 1, 1),
         ('running-dep', 't', '\x01', 1, 1, 1);
INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at, completed_at)
  VALUES ('done', 't', '\x01', 4, 1, 1, 5);
INSERT INTO job_dependencies VALUES ('d1', 'pending-dep', 'o'), ('d2', 'running-dep', 'o');
INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at)
  VALUES ('dl-codel', 'j', 'q', 't', '\x01', 'codel: shed', 0, 1),
         ('dl-rate', 'j', 'q', 't', '\x01', 'rate_limit: over', 0, 1),
         ('dl-ratex', 'j', 'q', 't', '\x01', 'rateXlimit: no', 0, 1);
)sql";

TEST(MigrationsPostgres, LegacySchemaIsBroughtForward) {
  TOVRIN_REQUIRE_PG();
  PgSchema schema;
  PgDirect db(schema.name());
  // The old tables have to be in place before the engine migrates, since CREATE TABLE IF NOT
  // EXISTS then leaves them alone and the new columns must come from ALTER TABLE.
  ASSERT_EQ(db.exec("CREATE SCHEMA \"" + schema.name() + "\""), "");
  ASSERT_EQ(db.exec(kLegacySchema), "");
  OpenedPg backend = open_backend(schema.name());
  auto report = backend.run_migrations();
  ASSERT_TRUE(report.ok()) << report.error().message();
  // The finished job moves to the archive during the run, which is why 'done' is absent from the
  // jobs compared below.
  EXPECT_EQ(report->archived_jobs, 1u);

  std::map<std::string, std::string> has_deps;
  for (const auto& r :
       db.rows("SELECT id, has_deps, cancel_requested FROM jobs")) {
    has_deps[*r[0]] = *r[1];
    EXPECT_EQ(*r[2], "0");
  }
  // running-dep has a dependency and still reads false: the backfill touches only rows with status
  // 0, and this one has status 1.
  EXPECT_EQ(
      has_deps,
      (std::map<std::string, std::string>{
          {"pending-dep", "t"}, {"pending-free", "f"}, {"running-dep", "f"}}));
  std::map<std::string, std::string> shed;
  for (const auto& r :
       db.rows("SELECT id, shed, dlq_retry_count FROM dead_letter")) {
    shed[*r[0]] = *r[1];
    EXPECT_EQ(*r[2], "0");
  }
  // dl-ratex stays false because the underscore in the pattern is escaped; as a wildcard it would
  // have matched the X in 'rateXlimit: no'.
  EXPECT_EQ(shed, (std::map<std::string, std::string>{
                      {"dl-codel", "t"}, {"dl-rate", "t"}, {"dl-ratex", "f"}}));
  EXPECT_TRUE(db.rows("SELECT 1 FROM information_schema.tables WHERE "
                      "table_schema = current_schema() AND table_name = "
                      "'job_payloads'")
                  .empty());
}

// Builds the state just before the last three migrations, puts messages, a delivery and cursors
// in, and then applies the rest. The distance of 3 from the end, here and in the loop below, and
// the expected versions must move together when a migration is added.
TEST(MigrationsPostgres, TopicMigrationsBringExistingMessagesForward) {
  TOVRIN_REQUIRE_PG();
  PgSchema schema;
  OpenedPg backend = open_backend(schema.name());
  PgDirect db(schema.name());
  ASSERT_EQ(db.exec("CREATE SCHEMA \"" + schema.name() + "\""), "");
  auto lease = backend.connection();
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  const MigrationList& all = migrations::core_migrations();
  ASSERT_TRUE(migrations::run_postgres(pg_conn(*lease), "schema_migrations",
                                       MigrationList(all.begin(), all.end() - 3))
                  .ok());
  ASSERT_EQ(db.exec("INSERT INTO topic_messages (id, topic, payload, "
                    "created_at) VALUES ('a1', 'a', '\\x00', 1), ('a2', 'a', "
                    "'\\x00', 2), ('b1', 'b', '\\x00', 1); INSERT INTO "
                    "topic_deliveries (topic, subscription_name, message_id, "
                    "lease_expires_at) VALUES ('a', 's', 'a1', 5); " +
                    testing_util::kTopicCursorsBeforeHeadsSql),
            "");
  // The full list goes in with the same bookkeeping table, so the first 18 are skipped and only
  // the last three run.
  auto applied =
      migrations::run_postgres(pg_conn(*lease), "schema_migrations", all);
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(*applied, (std::vector<std::string>{
                          "0019_topic_lease_token", "0020_topic_heads",
                          "0021_topic_heads_from_cursors"}));
  // A delivery that existed before the column was added has no token, so it reads back as null.
  EXPECT_FALSE(db.rows("SELECT lease_token FROM topic_deliveries")[0][0]
                   .has_value());
  // Called before and after the repeated statements. The rows are sorted, so their order in the
  // database does not matter.
  auto heads_and_cursors = [&] {
    return testing_util::sorted_texts(
        db.rows(testing_util::kTopicHeadsAndCursorsSql));
  };
  EXPECT_EQ(heads_and_cursors(), testing_util::kTopicHeadsAndCursorsAfter);
  // Each statement may run again after a crash.
  for (auto m = all.end() - 3; m != all.end(); ++m) {
    // Sent straight to the server, past the runner, whose bookkeeping would otherwise skip them as
    // already applied.
    for (const MigrationStatement& st : (*m)->up(true)) {
      EXPECT_EQ(db.exec(st.sql), "") << st.sql;
    }
  }
  EXPECT_EQ(heads_and_cursors(), testing_util::kTopicHeadsAndCursorsAfter);
}

// Gives each test a fully migrated schema of its own and a direct session on it. A test that needs
// an engine opens one itself.
class MigratedPostgresSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    if (pg_url() == nullptr) {
      // On CI a missing server is a failure, so these tests cannot be skipped there unnoticed. A
      // fatal failure in SetUp also keeps the test body from running.
      if (std::getenv("CI") != nullptr) FAIL() << "TOVRIN_TEST_PG_URL unset";
      GTEST_SKIP() << "TOVRIN_TEST_PG_URL not set";
    }
    schema_ = std::make_unique<PgSchema>();
    // With true, opening runs the migrations. The storage object goes away at the end of SetUp;
    // the schema stays.
    auto storage = Storage::open_postgres(pg_url(), 2, schema_->name(), true);
    ASSERT_TRUE(storage.ok()) << storage.error().message();
    db_ = std::make_unique<PgDirect>(schema_->name());
  }
  void TearDown() override {
    // The session closes before the schema is dropped, so it cannot hold anything in it. After a
    // skipped SetUp both pointers are null and the resets do nothing.
    db_.reset();
    schema_.reset();
  }
  std::unique_ptr<PgSchema> schema_;
  std::unique_ptr<PgDirect> db_;
};

TEST_F(MigratedPostgresSchema, RequiredColumnsAloneReadBackTheDefaults) {
  ASSERT_EQ(db_->exec("INSERT INTO jobs (id, task_name, payload, created_at, "
                      "scheduled_at) VALUES ('j', 't', '\\x00', 1, 2)"),
            "");
  auto r = db_->rows(
      "SELECT queue, status, priority, retry_count, "
      "max_retries, timeout_ms, cancel_requested, has_deps, "
      "started_at, namespace, unique_key FROM jobs")[0];
  // Cells in the order of the SELECT, as text; an empty one stands for null. Booleans arrive as t
  // or f.
  const std::vector<Cell> want = {"default", "0", "0", "0", "3", "300000",
                                  "0",       "f", {},  {},  {}};
  EXPECT_EQ(r, want);
  ASSERT_EQ(db_->exec("INSERT INTO circuit_breakers (task_name) VALUES ('t')"),
            "");
  const std::vector<Cell> want_cb = {"0", "5", "60000", "300000", "5", "0.8"};
  EXPECT_EQ(db_->rows("SELECT state, threshold, window_ms, cooldown_ms, "
                      "half_open_max_probes, half_open_success_rate FROM "
                      "circuit_breakers")[0],
            want_cb);
}

// The cases share one database and run in order. The repeated ('t', 'a') fails because the case
// before it inserted that pair. u1 to u5 fit together: their namespaces differ, null and '' count
// as different, and u5 has status 2, outside the index. Then u6 clashes with u1, and u7, which
// gives no namespace, clashes with u3. 3000000000 is above the 32-bit limit of 2147483647.
TEST_F(MigratedPostgresSchema, ConstraintsRefuseBadRows) {
  struct Case {
    const char* sql;
    const char* error;  // substring; "" when the statement must succeed
  } cases[] = {
      {"INSERT INTO dead_letter (id, original_job_id, task_name, payload, "
       "retry_count, failed_at) VALUES ('d', 'j', 't', '\\x00', 0, 1)",
       "null value in column \"queue\""},
      {"INSERT INTO dead_letter (id, original_job_id, queue, task_name, "
       "payload, failed_at) VALUES ('d', 'j', 'q', 't', '\\x00', 1)",
       "null value in column \"retry_count\""},
      {"INSERT INTO topic_subscriptions (topic, subscription_name, task_name, "
       "created_at) VALUES ('t', 'a', 'k', 1), ('t', 'b', 'k', 1)",
       ""},
      {"INSERT INTO topic_subscriptions (topic, subscription_name, task_name, "
       "created_at) VALUES ('t', 'a', 'k', 1)",
       "duplicate key value violates unique constraint"},
      // bigint columns take values past 32 bits; integer columns do not.
      {"INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, "
       "timeout_ms) VALUES ('big', 't', '\\x00', 1, 1, 3000000000)",
       ""},
      {"INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, "
       "priority) VALUES ('big2', 't', '\\x00', 1, 1, 3000000000)",
       "integer out of range"},
      {"INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, "
       "unique_key, namespace, status) VALUES ('u1', 't', '\\x00', 1, 1, 'k', "
       "'n', 0), ('u2', 't', '\\x00', 1, 1, 'k', 'm', 0), ('u3', 't', '\\x00', "
       "1, 1, 'k', NULL, 1), ('u4', 't', '\\x00', 1, 1, 'k', '', 0), ('u5', "
       "'t', '\\x00', 1, 1, 'k', 'n', 2)",
       ""},
      {"INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, "
       "unique_key, namespace, status) VALUES ('u6', 't', '\\x00', 1, 1, 'k', "
       "'n', 1)",
       "idx_jobs_unique_key"},
      {"INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, "
       "unique_key, status) VALUES ('u7', 't', '\\x00', 1, 1, 'k', 0)",
       "idx_jobs_unique_key"},
  };
  for (const Case& c : cases) {
    const std::string err = db_->exec(c.sql);
    // An empty string from exec means success, so this case is compared exactly; the others only
    // need the expected part of the server's message.
    if (*c.error == '\0') {
      EXPECT_EQ(err, "") << c.sql;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.sql << " -> " << err;
    }
  }
}

TEST_F(MigratedPostgresSchema, WorkflowListHasItsOwnBookkeeping) {
  OpenedPg backend = open_backend(schema_->name(), 1);
  auto lease = backend.connection();
  ASSERT_TRUE(lease.ok());
  // The workflow list runs on top of the core schema, with its own table for applied versions.
  auto applied = migrations::run_postgres(pg_conn(*lease),
                                          migrations::kWorkflowBookkeepingTable,
                                          migrations::workflow_migrations());
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(applied->size(), 4u);
  // The column is gone at the end because the last workflow migration drops it.
  EXPECT_TRUE(db_->rows("SELECT 1 FROM information_schema.columns WHERE "
                        "table_schema = current_schema() AND table_name = "
                        "'workflow_nodes' AND column_name = 'fan_in_data'")
                  .empty());
  // The count also proves that the table exists, since the query would fail without it.
  EXPECT_EQ(*db_->rows("SELECT COUNT(*) FROM workflow_nodes")[0][0], "0");
  EXPECT_EQ(*db_->rows("SELECT COUNT(*) FROM schema_migrations WHERE version "
                       "LIKE '%workflow%'")[0][0],
            "0");
}

// With a cutoff of 100, c and x have archivable states and finished at 10, so they move. f stays
// because of its status 3, edge because finishing exactly at the cutoff is not old enough, and
// clash because the archive already holds its id.
TEST_F(MigratedPostgresSchema, ArchiveNeverDropsARowItDidNotArchive) {
  ASSERT_EQ(db_->exec(R"sql(
    INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at, completed_at) VALUES
      ('c', 't', '\x01', 2, 1, 1, 10), ('x', 't', '\x01', 5, 1, 1, 10),
      ('f', 't', '\x01', 3, 1, 1, 10), ('edge', 't', '\x01', 2, 1, 1, 100),
      ('clash', 't', '\x02', 2, 1, 1, 10);
    INSERT INTO archived_jobs (id, task_name, payload, status, created_at, scheduled_at, completed_at)
      VALUES ('clash', 't', '\xff', 2, 1, 1, 10);
  )sql"),
            "");
  OpenedPg backend = open_backend(schema_->name(), 1);
  auto moved = backend.archive_old_jobs(100);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  // clash is not counted: its archive row was there before, so nothing was written for it.
  EXPECT_EQ(moved.value(), 2u);
  std::vector<std::string> ids;
  for (const auto& r : db_->rows("SELECT id FROM jobs ORDER BY id")) {
    ids.push_back(*r[0]);
  }
  // clash has to survive in jobs. Its payload differs from the archived one, so deleting it would
  // lose data.
  EXPECT_EQ(ids, (std::vector<std::string>{"clash", "edge", "f"}));
}

TEST(StoragePostgres, SchemaNamesAreCheckedBeforeConnecting) {
  // No server is needed: every refusal happens first.
  struct Case {
    std::string name;
    // A null message means that only the common part of the refusal is checked.
    const char* message;
  } cases[] = {
      {"", "config error: Schema name cannot be empty"},
      {"my-queue",
       "config error: Invalid schema name 'my-queue': only alphanumeric "
       "characters and underscores are allowed"},
      {"a b", nullptr},
      {"a.b", nullptr},
      {"a\"b", nullptr},
      {"caf\xc3\xa9", nullptr},
      {std::string(64, 'a'),
       "config error: Invalid schema name "
       "'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa': at "
       "most 63 characters are allowed"},
  };
  for (const Case& c : cases) {
    // Nothing is expected to listen at this address, so a name that passed the check would end in
    // a connection error with another text. The non-ASCII letter in the list is refused as well:
    // alphanumeric means ASCII here.
    auto b = postgres::PgEngine::open("postgresql://nobody@127.0.0.1:1/x", 1,
                                      c.name);
    ASSERT_FALSE(b.ok()) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(b.error().message(), c.message);
    } else {
      EXPECT_TRUE(b.error().message().find("only alphanumeric") !=
                  std::string::npos)
          << b.error().message();
    }
  }
  // The longest accepted name, one below the refused 64. PostgreSQL cuts identifiers at 63 bytes
  // by default, so a longer name would be silently shortened.
  EXPECT_TRUE(postgres::validate_schema_name(std::string(63, 'Q')).ok());
  EXPECT_TRUE(postgres::validate_schema_name("Queue_1").ok());
}

TEST(StoragePostgres, ThePasswordNeverReachesAnErrorText) {
  // Contains a percent escape, so the password has two spellings: the one in the URL and the
  // decoded one, where %3E becomes '>'.
  const std::string secret = "s3cr%3Et-pw";
  EXPECT_EQ(
      postgres::redact_password("failed for postgresql://u:" + secret + "@h/db",
                                "postgresql://u:" + secret + "@h/db"),
      "failed for postgresql://u:***@h/db");
  // The decoded spelling has to go as well, since a message may quote the password after the URL
  // was parsed.
  EXPECT_EQ(postgres::redact_password("x s3cr>t-pw y",
                                      "postgresql://u:" + secret + "@h/db"),
            "x *** y");
  // A port out of range and an unknown parameter make this fail without a server.
  auto bad = postgres::PgEngine::open("postgresql://u:" + secret +
                                          "@h:99999999/db?"
                                          "nonsense=1",
                                      1, "s");
  ASSERT_FALSE(bad.ok());
  // The searched part comes before the escape, so it finds either spelling.
  EXPECT_EQ(bad.error().message().find("s3cr"), std::string::npos)
      << bad.error().message();

  // Placed here so that the checks above also run where no server is configured.
  TOVRIN_REQUIRE_PG();
  // A real refusal from the server, reached with a password in the URL.
  std::string url = pg_url();
  const std::size_t at = url.find('@');
  ASSERT_NE(at, std::string::npos);
  // Puts the password between the user name and the '@'.
  url.insert(at, ":" + secret);
  // Replaces what follows the last slash with a database name that has a random suffix, so that
  // the server refuses the connection.
  url = url.substr(0, url.rfind('/')) + "/no_such_database_" +
        testing_util::random_hex(4);
  auto conn = postgres::PgConnection::connect(url);
  ASSERT_FALSE(conn.ok());
  // This text shows that the refusal came from the server and not from parsing the URL.
  EXPECT_NE(conn.error().message().find("does not exist"), std::string::npos)
      << conn.error().message();
  EXPECT_EQ(conn.error().message().find("s3cr"), std::string::npos);
}

TEST(StoragePostgres, CheckoutSetsTheSearchPathAndReplacesDeadConnections) {
  TOVRIN_REQUIRE_PG();
  PgSchema schema;
  OpenedPg backend = open_backend(schema.name(), 2);
  std::string pid;
  {
    auto lease = backend.connection();
    ASSERT_TRUE(lease.ok());
    auto res = pg_conn(*lease).query("SHOW search_path");
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->text(0, 0), schema.name());
    // The server process id identifies the connection, so a different id later means a different
    // connection.
    pid = std::to_string(PQbackendPID(pg_conn(*lease).handle()));
  }
  // The lease ended with the block above, and its connection went back to the pool.
  EXPECT_EQ(backend.pool()->TEST_idle_count(), 1u);
  PgDirect admin("public");
  ASSERT_EQ(admin.exec("SELECT pg_terminate_backend(" + pid + ")"), "");
  // The signal is sent; the backend ends (and closes its end) a moment later.
  for (int i = 0; i < 500; ++i) {
    // Polls up to 500 times with 10 ms between tries, about five seconds in all. Going on too
    // early could find the old connection still alive.
    if (admin.rows("SELECT 1 FROM pg_stat_activity WHERE pid = " + pid)
            .empty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The idle connection is dead now; checkout finds out and opens another.
  auto lease = backend.connection();
  ASSERT_TRUE(lease.ok()) << lease.error().message();
  // The caller gets a working connection with no error from the dead one.
  EXPECT_NE(std::to_string(PQbackendPID(pg_conn(*lease).handle())), pid);
}

TEST(StoragePostgres, AnUnknownCommitOutcomeDiscardsTheConnection) {
  TOVRIN_REQUIRE_PG();
  PgSchema schema;
  OpenedPg backend = open_backend(schema.name(), 2);
  {
    auto lease = backend.connection();
    ASSERT_TRUE(lease.ok());
    postgres::PgConnection& conn = pg_conn(*lease);
    PgDirect admin("public");
    // The body itself succeeds and returns ok, so the failure can only come from the commit that
    // follows on a connection the server has closed.
    Status result =
        sqlops::with_transaction(conn, sqlops::TxKind::kWrite, [&]() -> Status {
          TOVRIN_TRY(conn.exec("SELECT 1"));
          // The server goes away under the open transaction.
          admin.exec("SELECT pg_terminate_backend(" +
                     std::to_string(PQbackendPID(conn.handle())) + ")");
          return ok_status();
        });
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().is_storage());
    EXPECT_TRUE(result.error().retryable());
    // The mark is what keeps the connection out of the pool when the lease ends.
    EXPECT_TRUE(conn.broken());
  }
  // The lease has ended by now. Zero open connections, not just zero idle ones, shows that this
  // one was closed and its place in the pool given back.
  EXPECT_EQ(backend.pool()->TEST_open_count(), 0u);
  EXPECT_EQ(backend.pool()->TEST_idle_count(), 0u);
}

}  // namespace
}  // namespace tovrin::storage
