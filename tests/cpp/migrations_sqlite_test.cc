// SPDX-License-Identifier: Apache-2.0
// Migrations on real SQLite files: a fresh file reaches the current schema
// once, concurrent processes migrate one file without collisions, a failing
// migration leaves the earlier ones recorded, an older database is brought
// forward, and the schema's defaults and constraints hold on real rows.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "core/storage/sql_common/runner.h"
#include "core/storage/sql_common/schema.h"
#include "tests/cpp/opened_engine.h"
#include "core/storage/storage.h"
#include "tests/cpp/storage_test_util.h"
#include "tests/cpp/topic_cursors_before_heads.h"

namespace tovrin::storage {
namespace {

using migrations::FunctionMigration;
using migrations::MigrationList;
using migrations::MigrationStatement;
using migrations::StatementTolerance;
using testing_util::OpenedSqlite;
using testing_util::sqlite_conn;
using testing_util::sqlite_exec;
using testing_util::sqlite_rows;
using testing_util::TempDir;

// Collects the versions in the order the list holds them. Tests compare whole vectors with this
// result, so they check which migrations ran and also in what order, and a new core migration
// needs no edit to those comparisons.
std::vector<std::string> core_versions() {
  std::vector<std::string> out;
  for (const auto& m : migrations::core_migrations()) {
    out.emplace_back(m->version());
  }
  return out;
}

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros return without a value, which a
// function that returns an engine cannot do. Opening runs no migrations, so callers start from the
// file as it stands.
OpenedSqlite open_backend(const std::string& path) {
  auto b = testing_util::open_sqlite_engine(path);
  EXPECT_TRUE(b.ok()) << b.error().message();
  return std::move(b).value();
}

// Lists columns in table order, which callers rely on when they index the result or take its last
// entry. The table name is spliced into the SQL text, so pass a plain literal. A table that does
// not exist gives an empty vector, not an error.
std::vector<std::string> columns_of(const std::string& path,
                                    const std::string& table) {
  std::vector<std::string> out;
  for (const auto& row :
       sqlite_rows(path, "SELECT name FROM pragma_table_info('" + table + "')")) {
    out.push_back(*row[0]);
  }
  return out;
}

// Claims and completions share one connection of their own, so its page
// cache stays warm; it still reads what the pooled connections commit
// (SQLite drops a stale cache when it finds the log changed).
TEST(MigrationsSqlite, WriteSessionIsOneConnectionThatSeesOtherWrites) {
  TempDir dir;
  OpenedSqlite backend = open_backend(dir.file("queue.db"));
  // Takes the lease as a parameter so that the query runs on exactly the connection under test.
  // Reading by path would not show what this connection's own cache returns.
  auto count = [](sqlops::SessionLease& lease) {
    auto stmt = testing_util::sqlite_conn(lease).prepare("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(stmt.ok());
    EXPECT_TRUE(stmt->step().value());
    return stmt->column_int64(0);
  };
  // Kept past the end of the lease only to compare addresses; it is not dereferenced after the
  // block below.
  const sqlite::SqliteConnection* first = nullptr;
  {
    sqlops::SessionLease writer = backend.engine->write_session().value();
    first = &testing_util::sqlite_conn(writer);
    ASSERT_TRUE(testing_util::sqlite_conn(writer)
                    .exec("CREATE TABLE t (x INTEGER)").ok());
    // Every pooled connection stays free while the write session is held.
    std::vector<sqlops::SessionLease> pooled;
    // The leases stay in the vector so that the whole pool is out at once. Were each given back
    // before the next was taken, the loop might look at one connection again and again.
    for (std::uint32_t i = 0; i < sqlite::SqliteEngine::kPoolSize; ++i) {
      pooled.push_back(backend.connection().value());
      EXPECT_NE(&testing_util::sqlite_conn(pooled.back()), first);
    }
    // This read comes before the insert on purpose: it brings the empty table's page into the
    // writer's cache. The count of 2 at the end then shows that the stale page was dropped, not
    // merely that a first read works.
    EXPECT_EQ(count(writer), 0);
    // Commits on a pooled connection while the write session is still leased, so the change
    // reaches the log behind the writer's back.
    ASSERT_TRUE(testing_util::sqlite_conn(pooled[0])
                    .exec("INSERT INTO t VALUES (1), (2)").ok());
  }
  // The block above has ended, so the first write lease is already returned when the session is
  // asked for again. The same address must come back, and it must see both rows.
  sqlops::SessionLease again = backend.engine->write_session().value();
  EXPECT_EQ(&testing_util::sqlite_conn(again), first);
  EXPECT_EQ(count(again), 2);
}

TEST(MigrationsSqlite, FreshFileReachesCurrentSchemaOnce) {
  TempDir dir;
  // The directory that holds the file does not exist yet.
  const std::string path = dir.file("nested/deeper/queue.db");
  // Opening has to create the missing parent directories itself, as SQLite creates a database file
  // but not the directories above it.
  OpenedSqlite backend = open_backend(path);
  // Counted before any lease is taken, so the pool opens its connections when the engine opens,
  // not on first use.
  EXPECT_EQ(backend.pool()->TEST_open_count(), 8u);
  EXPECT_FALSE(backend.is_migrated().value());

  auto first = backend.run_migrations();
  ASSERT_TRUE(first.ok()) << first.error().message();
  // Compares the whole vector, so a skipped, repeated or reordered migration fails here. The
  // workflow list is reported separately and stays empty in a plain core run.
  EXPECT_EQ(first->applied, core_versions());
  EXPECT_TRUE(first->workflow_applied.empty());
  EXPECT_EQ(first->archived_jobs, 0u);
  EXPECT_FALSE(first->schemaless);
  EXPECT_TRUE(backend.is_migrated().value());

  // A second run on a current file must succeed and report nothing, since each version is already
  // in the bookkeeping table.
  auto second = backend.run_migrations();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_TRUE(second->applied.empty());

  // Grouping by version with a count shows a version recorded twice, which a plain select compared
  // by position would show less clearly. The order is textual, so matching it index by index with
  // the list also requires that the zero-padded versions sort as text in list order.
  auto rows = sqlite_rows(path,
                          "SELECT version, COUNT(*), MIN(applied_at) FROM "
                          "schema_migrations GROUP BY version ORDER BY version");
  ASSERT_EQ(rows.size(), core_versions().size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(*rows[i][0], core_versions()[i]);
    EXPECT_EQ(*rows[i][1], "1");
    // A Unix time in seconds has about ten digits and would fail this bound, so the column has to
    // hold a finer unit such as milliseconds.
    EXPECT_GT(std::stoll(*rows[i][2]), 1'600'000'000'000);
  }

  // The shape the later migrations leave, spot-checked per table.
  const std::vector<std::string> jobs = columns_of(path, "jobs");
  // Positions are checked as well as names. SQLite appends a column added by ALTER TABLE, so a new
  // column shifts nothing before it but does change the count, here and in the legacy test where
  // that table is counted too.
  ASSERT_EQ(jobs.size(), 27u);
  EXPECT_EQ(jobs[22], "has_deps");
  EXPECT_EQ(jobs[23], "namespace");
  EXPECT_EQ(jobs[26], "debounce_key");
  // 0018: the dequeue index ends in the id, the last key of the order.
  EXPECT_EQ(*sqlite_rows(path, "SELECT group_concat(name, ',') FROM (SELECT "
                               "name FROM pragma_index_info('idx_jobs_dequeue') "
                               "ORDER BY seqno)")[0][0],
            "queue,status,priority,scheduled_at,id");
  EXPECT_EQ(columns_of(path, "dead_letter").size(), 21u);
  EXPECT_EQ(columns_of(path, "workers").size(), 15u);
  EXPECT_EQ(columns_of(path, "archived_jobs").size(), 23u);
  EXPECT_EQ(columns_of(path, "execution_claims").back(), "epoch");
  EXPECT_EQ(columns_of(path, "job_steps").size(), 10u);
  // Read by path and not through a lease. WAL mode is stored in the database file, so it holds for
  // connections that did not set it themselves.
  EXPECT_EQ(*sqlite_rows(path, "PRAGMA journal_mode")[0][0], "wal");
}

TEST(MigrationsSqlite, EveryPooledConnectionHasThePragmas) {
  TempDir dir;
  OpenedSqlite backend = open_backend(dir.file("q.db"));
  std::vector<sqlops::SessionLease> leases;
  for (int i = 0; i < 8; ++i) {
    auto lease = backend.connection();
    ASSERT_TRUE(lease.ok());
    leases.push_back(std::move(lease).value());
  }
  for (auto& lease : leases) {
    sqlite3* db = sqlite_conn(lease).handle();
    // Goes through the C API on the raw handle so that the answer comes from this very connection.
    // The text is copied into a string before the statement is finalized, because SQLite's pointer
    // is no longer valid after that. Integer settings come back as text too, hence the quoted
    // numbers below.
    auto pragma = [db](const char* name) {
      sqlite3_stmt* s = nullptr;
      sqlite3_prepare_v2(db, (std::string("PRAGMA ") + name).c_str(), -1, &s,
                         nullptr);
      sqlite3_step(s);
      std::string v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      sqlite3_finalize(s);
      return v;
    };
    EXPECT_EQ(pragma("journal_mode"), "wal");
    // The pragma's 5 s timeout is replaced by our own wait for locks
    // (wait_for_lock), which SQLite reports as no timeout.
    EXPECT_EQ(pragma("busy_timeout"), "0");
    // 64 * 1024 * 1024 bytes, that is 64 MiB.
    EXPECT_EQ(pragma("journal_size_limit"), "67108864");
    EXPECT_EQ(pragma("synchronous"), "1");  // NORMAL
  }
}

TEST(MigrationsSqlite, UnopenableFileIsThePoolError) {
  TempDir dir;
  const std::string path = dir.file("not-a-db");
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the engine opens the file.
  std::ofstream(path) << "a file that is not an SQLite database, and longer "
                         "than the 100 bytes of a database's header, so that "
                         "SQLite reads it as one and refuses it";
  auto b = testing_util::open_sqlite_engine(path);
  ASSERT_FALSE(b.ok());
  // Reported at once, with SQLite's own reason and the file's name.
  EXPECT_EQ(b.error().message(),
            "connection pool error: file is not a database (db_path '" + path +
                "')");
  // A directory where the file should be is named before SQLite tries it.
  const std::string folder = dir.file("folder");
  // The directory has to exist for this case: a path that is merely absent would be created as a
  // new database instead of being refused.
  std::filesystem::create_directories(folder);
  auto d = testing_util::open_sqlite_engine(folder);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(),
            "config error: db_path '" + folder +
                "' is a directory, not a SQLite database file; name a file in "
                "it, such as '" + folder + "/tovrin.db'");
}

// Forked before this process starts any thread; each child migrates through
// its own pool and reports how many versions it applied.
TEST(MigrationsSqlite, FourProcessesMigrateOneFreshFile) {
  TempDir dir;
  const std::string path = dir.file("shared.db");
  // The pipe carries one byte from each child, since a forked child cannot hand its report back
  // through memory.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < 4; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      // Opened without migrating, so that the explicit run below does the work and its report can
      // be counted. All four children may reach that run at the same time.
      auto storage = Storage::open_sqlite(path, false);
      // The values for failure are set first and replaced only after a successful run. A child
      // that fails exits with 1 and sends 255, which upsets the parent's sum as well as its exit
      // check.
      int code = 1;
      unsigned char applied = 255;
      if (storage.ok()) {
        auto report = storage.value()->run_migrations();
        if (report.ok()) {
          code = 0;
          // The count travels as one byte, which holds up to 255 versions.
          applied = static_cast<unsigned char>(report->applied.size());
        } else {
          std::fprintf(stderr, "child: %s\n", report.error().message().c_str());
        }
      } else {
        std::fprintf(stderr, "child: %s\n", storage.error().message().c_str());
      }
      // Four single bytes fit in the pipe's buffer with no reader, so no child blocks here while
      // the parent is still waiting for the children to exit.
      if (write(fds[1], &applied, 1) != 1) code = 2;
      // Ends the child at once, without running destructors or exit handlers. A plain return would
      // let the child carry on inside gtest and destroy its copy of the parent's objects, the
      // temporary directory among them.
      _exit(code);
    }
    children.push_back(pid);
  }
  // The parent must drop its own write end. While it stays open, the read loop below gets no end
  // of file and would block forever after the last byte.
  close(fds[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // How the work is split does not matter: one child may apply the whole list and the others
  // nothing, or they may share it. Only the sum is fixed; a larger one would mean that two
  // processes applied the same version.
  int total = 0;
  unsigned char n = 0;
  while (read(fds[0], &n, 1) == 1) total += n;
  close(fds[0]);
  // Each migration applied by exactly one process.
  const std::size_t all = migrations::core_migrations().size();
  EXPECT_EQ(total, static_cast<int>(all));
  // The first check counts distinct versions and the next one counts rows. Both equal the list's
  // size only if no version is missing and none is recorded twice.
  EXPECT_EQ(*sqlite_rows(path, "SELECT COUNT(DISTINCT version), COUNT(*) FROM "
                               "schema_migrations")[0][0],
            std::to_string(all));
  EXPECT_EQ(*sqlite_rows(path, "SELECT COUNT(*) FROM schema_migrations")[0][0],
            std::to_string(all));
}

// The runner calls this with a flag that these test migrations ignore, so the SQL is the same
// either way.
std::vector<MigrationStatement> good_a(bool) {
  return {{"CREATE TABLE IF NOT EXISTS \"a\" ( \"x\" integer )"}};
}
// The second statement is bound to fail with a duplicate column, since the table was just created
// with x. The migration succeeds only because the runner applies the tolerance given with that
// statement.
std::vector<MigrationStatement> good_b(bool) {
  return {{"CREATE TABLE IF NOT EXISTS \"b\" ( \"x\" integer )"},
          {"ALTER TABLE \"b\" ADD COLUMN \"x\" integer",
           StatementTolerance::kDuplicateColumn}};
}
// Two valid statements come before the broken one, so the failure leaves a table and a row to be
// rolled back. With the bad statement first, the test could not tell a rollback from having done
// nothing.
std::vector<MigrationStatement> bad_c(bool) {
  return {{"CREATE TABLE IF NOT EXISTS \"c\" ( \"x\" integer )"},
          {"INSERT INTO \"c\" VALUES (1)"},
          {"THIS IS NOT SQL"}};
}
// The same version with its broken statement removed. The insert is not repeatable, so a row left
// over from the failed attempt would show up as a second one.
std::vector<MigrationStatement> fixed_c(bool) {
  return {{"CREATE TABLE IF NOT EXISTS \"c\" ( \"x\" integer )"},
          {"INSERT INTO \"c\" VALUES (1)"}};
}
std::vector<MigrationStatement> good_d(bool) {
  return {{"CREATE TABLE IF NOT EXISTS \"d\" ( \"x\" integer )"}};
}

// Keeps the order of its input, so a test can hand the runner a list that is out of order.
MigrationList list_of(std::vector<FunctionMigration> ms) {
  MigrationList out;
  for (auto& m : ms) out.push_back(std::make_shared<FunctionMigration>(m));
  return out;
}

TEST(MigrationsSqlite, FailingMigrationKeepsEarlierOnesAndRerunResumes) {
  TempDir dir;
  const std::string path = dir.file("q.db");
  OpenedSqlite backend = open_backend(path);
  auto lease = backend.connection();
  ASSERT_TRUE(lease.ok());

  // The list is shuffled on purpose. The runner goes by version: 0001_a and 0002_b are applied,
  // 0003_c fails and 0004_d is not reached. In list order, 0004_d would have been created and
  // recorded first.
  auto failed = migrations::run_sqlite(
      sqlite_conn(*lease), "test_migrations",
      list_of({{"0004_d", &good_d}, {"0003_c", &bad_c}, {"0001_a", &good_a},
               {"0002_b", &good_b}}));
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().message().starts_with("storage error: "))
      << failed.error().message();
  EXPECT_NE(failed.error().message().find("syntax error"), std::string::npos);
  // The same connection is used for the rerun below, so the failed migration must not leave its
  // transaction open on it.
  EXPECT_FALSE(sqlite_conn(*lease).in_transaction());
  auto recorded = sqlite_rows(path, "SELECT version FROM test_migrations "
                                    "ORDER BY version");
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(*recorded[0][0], "0001_a");
  EXPECT_EQ(*recorded[1][0], "0002_b");
  // Nothing of the failed migration stayed, and the later one was not tried.
  EXPECT_TRUE(sqlite_rows(path, "SELECT name FROM sqlite_master WHERE name IN "
                                "('c', 'd')")
                  .empty());

  auto rerun = migrations::run_sqlite(
      sqlite_conn(*lease), "test_migrations",
      list_of({{"0001_a", &good_a}, {"0002_b", &good_b},
               {"0003_c", &fixed_c}, {"0004_d", &good_d}}));
  ASSERT_TRUE(rerun.ok()) << rerun.error().message();
  // Only the versions applied by this call are returned, so the two recorded earlier are absent.
  EXPECT_EQ(rerun.value(), (std::vector<std::string>{"0003_c", "0004_d"}));
  // A count of 2 would mean that the row inserted by the failed attempt had survived.
  EXPECT_EQ(*sqlite_rows(path, "SELECT COUNT(*) FROM c")[0][0], "1");
}

TEST(MigrationsSqlite, TopicMigrationsBringExistingMessagesForward) {
  TempDir dir;
  const std::string path = dir.file("q.db");
  OpenedSqlite backend = open_backend(path);
  auto lease = backend.connection();
  ASSERT_TRUE(lease.ok());
  const MigrationList& all = migrations::core_migrations();
  // Stops three migrations short of the end to build the older schema. The 3 is tied to the three
  // versions named below and to the replay loop, so a core migration appended to the list calls
  // for changes in all of these places.
  ASSERT_TRUE(migrations::run_sqlite(sqlite_conn(*lease), "schema_migrations",
                                     MigrationList(all.begin(), all.end() - 3))
                  .ok());
  // Seeds topic a with two messages and topic b with one, plus a delivery that is leased already.
  // The rows must go in at this point, as the last three migrations have to find data to convert.
  ASSERT_EQ(sqlite_exec(path,
                        "INSERT INTO topic_messages (id, topic, payload, "
                        "created_at) VALUES ('a1', 'a', x'00', 1), ('a2', 'a', "
                        "x'00', 2), ('b1', 'b', x'00', 1); INSERT INTO "
                        "topic_deliveries (topic, subscription_name, "
                        "message_id, lease_expires_at) VALUES ('a', 's', "
                        "'a1', 5); " +
                            testing_util::kTopicCursorsBeforeHeadsSql),
            "");
  // Runs the full list against the same bookkeeping table, so the earlier versions are skipped and
  // only the last three are returned.
  auto applied =
      migrations::run_sqlite(sqlite_conn(*lease), "schema_migrations", all);
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(*applied, (std::vector<std::string>{
                          "0019_topic_lease_token", "0020_topic_heads",
                          "0021_topic_heads_from_cursors"}));
  // A lease taken before has no token.
  EXPECT_FALSE(sqlite_rows(path, "SELECT lease_token FROM topic_deliveries")[0][0]
                   .has_value());
  // Sorted before comparing, so the result does not depend on the order in which SQLite returns
  // the rows. The same reading is taken before and after the replay.
  auto heads_and_cursors = [&] {
    return testing_util::sorted_texts(
        sqlite_rows(path, testing_util::kTopicHeadsAndCursorsSql));
  };
  EXPECT_EQ(heads_and_cursors(), testing_util::kTopicHeadsAndCursorsAfter);
  // Each statement may run again after a crash (the runner forgives the
  // duplicate column).
  for (auto m = all.end() - 3; m != all.end(); ++m) {
    // The replay bypasses the runner and its bookkeeping, which would skip versions already
    // recorded. Statements with a tolerance are left out because a plain exec would report the
    // very error that the runner forgives.
    for (const MigrationStatement& st : (*m)->up(false)) {
      if (st.tolerance == StatementTolerance::kStrict) {
        EXPECT_EQ(sqlite_exec(path, st.sql), "") << st.sql;
      }
    }
  }
  // The replayed statements must also leave the data unchanged: one that succeeds but moves a head
  // or cursor a second time fails here.
  EXPECT_EQ(heads_and_cursors(), testing_util::kTopicHeadsAndCursorsAfter);
}

TEST(MigrationsSqlite, TolerancesForgiveOnlyTheirOwnError) {
  TempDir dir;
  const std::string path = dir.file("q.db");
  ASSERT_EQ(sqlite_exec(path, "CREATE TABLE t (a integer)"), "");
  OpenedSqlite backend = open_backend(path);
  auto lease = backend.connection();
  ASSERT_TRUE(lease.ok());
  using Tol = StatementTolerance;
  // Pairs each error with the matching tolerance and with wrong ones. The last case matters most:
  // adding a column to a missing table fails with another error, so the duplicate column tolerance
  // must not hide it.
  struct Case {
    const char* sql;
    Tol tolerance;
    bool ok;
  } cases[] = {
      {"ALTER TABLE \"t\" ADD COLUMN \"a\" integer", Tol::kDuplicateColumn, true},
      {"ALTER TABLE \"t\" ADD COLUMN \"a\" integer", Tol::kStrict, false},
      {"ALTER TABLE \"t\" ADD COLUMN \"a\" integer", Tol::kNoSuchColumn, false},
      {"ALTER TABLE \"t\" DROP COLUMN \"zz\"", Tol::kNoSuchColumn, true},
      {"ALTER TABLE \"t\" DROP COLUMN \"zz\"", Tol::kDuplicateColumn, false},
      {"ALTER TABLE \"missing\" ADD COLUMN \"a\" integer", Tol::kDuplicateColumn,
       false},
  };
  // SQLite rejects each of these statements, forgiven or not, so the table stays as it was and the
  // cases do not depend on their order.
  for (const Case& c : cases) {
    Status s = sqlite::SqliteEngine::execute_migration_sql(sqlite_conn(*lease), c.sql, c.tolerance);
    EXPECT_EQ(s.ok(), c.ok) << c.sql;
  }
}

// An older database: tables created before most columns existed, rows in
// them, and the obsolete `job_payloads` table.
constexpr const char* kLegacySchema = R"sql(
CREATE TABLE jobs (id text NOT NULL PRIMARY KEY, queue text NOT NULL DEFAULT 'default',
  task_name text NOT NULL, payload blob NOT NULL, status integer NOT NULL DEFAULT 0,
  priority integer NOT NULL DEFAULT 0, created_at integer NOT NULL,
  scheduled_at integer NOT NULL, started_at integer, completed_at integer,
  retry_count integer NOT NULL DEFAULT 0, max_retries integer NOT NULL DEFAULT 3,
  result blob, error text, timeout_ms integer NOT NULL DEFAULT 300000,
  unique_key text, progress integer, metadata text);
CREATE TABLE dead_letter (id text NOT NULL PRIMARY KEY, original_job_id text NOT NULL,
  queue text NOT NULL, task_name text NOT NULL, payload blob NOT NULL, error text,
  retry_count integer NOT NULL, failed_at integer NOT NULL, metadata text);
CREATE TABLE job_dependencies (id text NOT NULL PRIMARY KEY, job_id text NOT NULL,
  depends_on_job_id text NOT NULL);
CREATE TABLE workers (worker_id text NOT NULL PRIMARY KEY, last_heartbeat integer NOT NULL,
  queues text NOT NULL DEFAULT 'default', status text NOT NULL DEFAULT 'active');
CREATE TABLE archived_jobs (id text NOT NULL PRIMARY KEY, queue text NOT NULL DEFAULT 'default',
  task_name text NOT NULL, payload blob NOT NULL, status integer NOT NULL DEFAULT 0,
  priority integer NOT NULL DEFAULT 0, created_at integer NOT NULL,
  scheduled_at integer NOT NULL, started_at integer, completed_at integer,
  retry_count integer NOT NULL DEFAULT 0, max_retries integer NOT NULL DEFAULT 3,
  result blob, error text, timeout_ms integer NOT NULL DEFAULT 300000,
  unique_key text, progress integer, metadata text,
  cancel_requested integer NOT NULL DEFAULT 0, expires_at integer, result_ttl_ms integer);
CREATE TABLE job_payloads (job_id text, payload blob);
INSERT INTO job_payloads VALUES ('x', x'00');
INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at)
  VALUES ('pending-dep', 't', x'01', 0, 1, 1), ('pending-free', 't', x'01', 0, 1, 1),
         ('running-dep', 't', x'01', 1, 1, 1);
INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at, completed_at)
  VALUES ('done', 't', x'01', 2, 1, 1, 5), ('failed', 't', x'01', 3, 1, 1, 5);
INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at)
  VALUES ('done-no-time', 't', x'01', 2, 1, 1);
INSERT INTO job_dependencies VALUES ('d1', 'pending-dep', 'other'), ('d2', 'running-dep', 'other');
INSERT INTO dead_letter (id, original_job_id, queue, task_name, payload, error, retry_count, failed_at)
  VALUES ('dl-codel', 'j', 'q', 't', x'01', 'codel: shed', 0, 1),
         ('dl-rate', 'j', 'q', 't', x'01', 'rate_limit: over', 0, 1),
         ('dl-ratex', 'j', 'q', 't', x'01', 'rateXlimit: no', 0, 1),
         ('dl-null', 'j', 'q', 't', x'01', NULL, 0, 1);
INSERT INTO workers (worker_id, last_heartbeat) VALUES ('w1', 1);
)sql";

TEST(MigrationsSqlite, LegacyDatabaseIsBroughtForward) {
  TempDir dir;
  const std::string path = dir.file("old.db");
  // The tables are made with plain SQL and there is no bookkeeping table, so the runner takes the
  // file for one with nothing applied. Each core migration then runs against tables that already
  // exist and hold rows.
  ASSERT_EQ(sqlite_exec(path, kLegacySchema), "");
  OpenedSqlite backend = open_backend(path);
  auto report = backend.run_migrations();
  ASSERT_TRUE(report.ok()) << report.error().message();
  EXPECT_EQ(report->applied, core_versions());
  // The complete job with a completion time; the failed one and the one
  // without a time stay live.
  EXPECT_EQ(report->archived_jobs, 1u);

  auto jobs = sqlite_rows(path, "SELECT id, has_deps, cancel_requested, "
                                "namespace, notes FROM jobs ORDER BY id");
  // Six jobs were inserted and one was archived, which leaves five.
  ASSERT_EQ(jobs.size(), 5u);
  std::map<std::string, std::string> has_deps;
  for (const auto& r : jobs) {
    // Dependencies are backfilled from job_dependencies, while the other new columns take their
    // defaults on old rows: 0 for the cancel flag and NULL for namespace and notes.
    has_deps[*r[0]] = *r[1];
    EXPECT_EQ(*r[2], "0");
    EXPECT_FALSE(r[3].has_value());
  }
  EXPECT_EQ(has_deps["pending-dep"], "1");
  EXPECT_EQ(has_deps["pending-free"], "0");
  EXPECT_EQ(has_deps["running-dep"], "0");  // not pending: keeps its value
  // Uses count, because indexing the map would insert an empty entry for the missing job.
  EXPECT_EQ(has_deps.count("done"), 0u);
  EXPECT_EQ(*sqlite_rows(path, "SELECT id, status FROM archived_jobs")[0][0],
            "done");

  // Old rows have no shed flag, so it is derived from the prefix of the error text. In a LIKE
  // pattern a bare underscore matches any one character, so the rateXlimit row checks that the one
  // in rate_limit is matched literally. The row with a NULL error must end up with 0, not NULL.
  auto dead = sqlite_rows(path, "SELECT id, shed, dlq_retry_count, priority, "
                                "timeout_ms FROM dead_letter ORDER BY id");
  ASSERT_EQ(dead.size(), 4u);
  std::map<std::string, std::string> shed;
  for (const auto& r : dead) {
    shed[*r[0]] = *r[1];
    EXPECT_EQ(*r[2], "0");
    EXPECT_EQ(*r[3], "0");
    EXPECT_EQ(*r[4], "300000");
  }
  EXPECT_EQ(shed["dl-codel"], "1");
  EXPECT_EQ(shed["dl-rate"], "1");
  EXPECT_EQ(shed["dl-ratex"], "0");
  EXPECT_EQ(shed["dl-null"], "0");

  EXPECT_EQ(*sqlite_rows(path, "SELECT threads FROM workers")[0][0], "0");
  // The old table had four columns. It must end with as many as a fresh file has, so that both
  // kinds of database have the same width.
  EXPECT_EQ(columns_of(path, "workers").size(), 15u);
  // The obsolete table is dropped even though it still holds a row.
  EXPECT_TRUE(sqlite_rows(path, "SELECT name FROM sqlite_master WHERE name = "
                                "'job_payloads'")
                  .empty());
  // Indexes on columns that only the legacy step created exist.
  EXPECT_EQ(sqlite_rows(path, "SELECT name FROM sqlite_master WHERE name IN "
                              "('idx_jobs_namespace', "
                              "'idx_dead_letter_subscription', "
                              "'idx_jobs_unique_key')")
                .size(),
            3u);
}

// Gives each test its own fully migrated file and short helpers that work on it by path. The tests
// then check the schema itself with plain SQL, mostly without going through the storage layer.
class MigratedSqliteSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("q.db");
    // Here the flag is true, so opening also migrates. The storage object is local and is gone
    // when SetUp returns, which leaves only the file for the test. If this fails, gtest skips the
    // test body.
    auto storage = Storage::open_sqlite(path_, true);
    ASSERT_TRUE(storage.ok()) << storage.error().message();
  }
  // Returns SQLite's error text, or an empty string on success, so one call serves both for
  // seeding rows and for checking refusals.
  std::string exec(const std::string& sql) { return sqlite_exec(path_, sql); }
  testing_util::Rows rows(const std::string& sql) {
    return sqlite_rows(path_, sql);
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(MigratedSqliteSchema, RequiredColumnsAloneReadBackTheDefaults) {
  ASSERT_EQ(exec("INSERT INTO jobs (id, task_name, payload, created_at, "
                 "scheduled_at) VALUES ('j', 't', x'00', 1, 2)"),
            "");
  // The insert is asserted first because taking element 0 of an empty result would be out of
  // bounds.
  auto r = rows("SELECT queue, status, priority, retry_count, max_retries, "
                "timeout_ms, cancel_requested, has_deps, started_at, "
                "namespace, unique_key, debounce_key FROM jobs")[0];
  // An empty pair of braces is a NULL cell, which differs from an empty string: the last four
  // columns have no default at all.
  const std::vector<testing_util::Cell> want = {
      "default", "0", "0", "0", "3", "300000", "0", "0", {}, {}, {}, {}};
  EXPECT_EQ(r, want);

  ASSERT_EQ(exec("INSERT INTO circuit_breakers (task_name) VALUES ('t')"), "");
  auto cb = rows("SELECT state, failure_count, threshold, window_ms, "
                 "cooldown_ms, half_open_max_probes, half_open_success_rate, "
                 "half_open_probe_count, half_open_success_count, "
                 "half_open_failure_count FROM circuit_breakers")[0];
  // Cells are compared as text, so the one real number is written the way SQLite prints it, 0.8.
  const std::vector<testing_util::Cell> want_cb = {
      "0", "0", "5", "60000", "300000", "5", "0.8", "0", "0", "0"};
  EXPECT_EQ(cb, want_cb);

  ASSERT_EQ(exec("INSERT INTO topic_subscriptions (topic, subscription_name, "
                 "task_name, created_at) VALUES ('t', 's', 'k', 1)"),
            "");
  EXPECT_EQ(rows("SELECT mode, queue, active FROM topic_subscriptions")[0],
            (std::vector<testing_util::Cell>{"fanout", "default", "1"}));
  ASSERT_EQ(exec("INSERT INTO topics (name, created_at) VALUES ('t', 1)"), "");
  // The two defaults differ: a topic starts as log, while a subscription inserted without a mode
  // is fanout.
  EXPECT_EQ(*rows("SELECT mode FROM topics")[0][0], "log");
}

TEST_F(MigratedSqliteSchema, ConstraintsRefuseBadRows) {
  // The order of the cases matters, since they share one database and the rows of those that
  // succeed are what later ones collide with. The single subscription insert, for example, is
  // refused only because the case before it stored the same topic and name.
  struct Case {
    const char* sql;
    const char* error;  // substring; "" when the insert must succeed
  } cases[] = {
      {"INSERT INTO dead_letter (id, original_job_id, task_name, payload, "
       "retry_count, failed_at) VALUES ('d', 'j', 't', x'00', 0, 1)",
       "NOT NULL constraint failed: dead_letter.queue"},
      {"INSERT INTO dead_letter (id, original_job_id, queue, task_name, "
       "payload, failed_at) VALUES ('d', 'j', 'q', 't', x'00', 1)",
       "NOT NULL constraint failed: dead_letter.retry_count"},
      {"INSERT INTO jobs (id, payload, created_at, scheduled_at) VALUES ('x', "
       "x'00', 1, 1)",
       "NOT NULL constraint failed: jobs.task_name"},
      {"INSERT INTO topic_subscriptions (topic, subscription_name, task_name, "
       "created_at) VALUES ('t', 'a', 'k', 1), ('t', 'b', 'k', 1)",
       ""},
      {"INSERT INTO topic_subscriptions (topic, subscription_name, task_name, "
       "created_at) VALUES ('t', 'a', 'k', 1)",
       "UNIQUE constraint failed"},
      // 0017: one pending or running job per key within one namespace.
      {"INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, "
       "unique_key, namespace, status) VALUES ('u1', 't', x'00', 1, 1, 'k', "
       "'n', 0), ('u2', 't', x'00', 1, 1, 'k', 'm', 0), ('u3', 't', x'00', 1, "
       "1, 'k', NULL, 1), ('u4', 't', x'00', 1, 1, 'k', '', 0), ('u5', 't', "
       "x'00', 1, 1, 'k', 'n', 2), ('u6', 't', x'00', 1, 1, 'k', 'n', 5)",
       ""},
      {"INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, "
       "unique_key, namespace, status) VALUES ('u7', 't', x'00', 1, 1, 'k', "
       "'n', 1)",
       "UNIQUE constraint failed"},
      {"INSERT INTO jobs (id, task_name, payload, created_at, scheduled_at, "
       "unique_key, status) VALUES ('u8', 't', x'00', 1, 1, 'k', 0)",
       "UNIQUE constraint failed"},
      {"INSERT INTO job_steps (id, job_id, step_key, seq, created_at) VALUES "
       "('s1', 'j', 'a', 0, 1), ('s2', 'j', 'a', 1, 1)",
       "UNIQUE constraint failed"},
  };
  // For the unique key, u1 to u4 coexist because their namespaces are n, m, NULL and the empty
  // string, while u5 and u6 have statuses that do not hold the key. Then u7 collides with u1, and
  // u8, which has no namespace, collides with u3. A plain unique index treats NULLs as distinct
  // and would let u8 in.
  for (const Case& c : cases) {
    const std::string err = exec(c.sql);
    // The success case needs its own branch, as searching for an empty string finds it in any
    // error text.
    if (*c.error == '\0') {
      EXPECT_EQ(err, "") << c.sql;
    } else {
      EXPECT_NE(err.find(c.error), std::string::npos) << c.sql << " -> " << err;
    }
  }
}

TEST_F(MigratedSqliteSchema, WorkflowListHasItsOwnBookkeeping) {
  auto backend = testing_util::open_sqlite_engine(path_);
  ASSERT_TRUE(backend.ok());
  auto lease = backend->connection();
  ASSERT_TRUE(lease.ok());
  // The compensation columns exist already: 0001 still applies.
  ASSERT_EQ(exec("CREATE TABLE workflow_nodes (id text NOT NULL PRIMARY KEY, "
                 "run_id text NOT NULL, node_name text NOT NULL, job_id text, "
                 "status text NOT NULL DEFAULT 'pending', result_hash text, "
                 "fan_out_count integer, fan_in_data text, started_at "
                 "integer, completed_at integer, error text, "
                 "compensation_job_id text, compensation_started_at integer, "
                 "compensation_completed_at integer, compensation_error text)"),
            "");
  // The workflow list is run under its own bookkeeping table. The version numbers of the two lists
  // can therefore overlap without one list hiding a migration of the other.
  auto applied = migrations::run_sqlite(sqlite_conn(*lease),
                                        migrations::kWorkflowBookkeepingTable,
                                        migrations::workflow_migrations());
  ASSERT_TRUE(applied.ok()) << applied.error().message();
  EXPECT_EQ(applied->size(), 4u);
  // The table made above had this column, so its absence shows that the list removed it from an
  // existing table.
  EXPECT_TRUE(rows("SELECT name FROM pragma_table_info('workflow_nodes') "
                   "WHERE name = 'fan_in_data'")
                  .empty());
  EXPECT_EQ(*rows("SELECT COUNT(*) FROM workflow_schema_migrations")[0][0], "4");
  EXPECT_EQ(*rows("SELECT COUNT(*) FROM schema_migrations WHERE version LIKE "
                  "'%workflow%'")[0][0],
            "0");
  // Run again, and once more with the column already gone: nothing to do.
  auto again = migrations::run_sqlite(sqlite_conn(*lease),
                                      migrations::kWorkflowBookkeepingTable,
                                      migrations::workflow_migrations());
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->empty());
  // The two rows differ only in id, so what must be refused is the repeated pair of name and
  // version.
  EXPECT_NE(exec("INSERT INTO workflow_definitions (id, name, version, "
                 "dag_data, step_metadata, created_at) VALUES ('a', 'w', 1, "
                 "x'00', '{}', 1), ('b', 'w', 1, x'00', '{}', 1)"),
            "");
}

TEST_F(MigratedSqliteSchema, ArchiveMovesOnlyFinishedJobsAndNeverDropsADifferentRow) {
  // Each row covers one rule for a cutoff of 100: c, dead and x are finished in different ways, f
  // has a status that is not archived, and late sits exactly on the cutoff. Two ids are in the
  // archive already: clash with another payload and same with an identical row.
  ASSERT_EQ(exec(R"sql(
    INSERT INTO jobs (id, task_name, payload, status, created_at, scheduled_at, completed_at) VALUES
      ('c', 't', x'01', 2, 1, 1, 10), ('dead', 't', x'01', 4, 1, 1, 10),
      ('x', 't', x'01', 5, 1, 1, 10), ('f', 't', x'01', 3, 1, 1, 10),
      ('late', 't', x'01', 2, 1, 1, 100), ('clash', 't', x'02', 2, 1, 1, 10),
      ('same', 't', x'03', 2, 1, 1, 10);
    INSERT INTO archived_jobs (id, task_name, payload, status, created_at, scheduled_at, completed_at) VALUES
      ('clash', 't', x'ff', 2, 1, 1, 10), ('same', 't', x'03', 2, 1, 1, 10);
  )sql"),
            "");
  auto backend = testing_util::open_sqlite_engine(path_);
  ASSERT_TRUE(backend.ok());
  auto moved = backend->archive_old_jobs(100);  // strictly before 100
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  // Four jobs leave the live table but only three are counted. The archive already holds an
  // identical copy of same, so its live row is removed without a new one being written.
  EXPECT_EQ(moved.value(), 3u);
  auto live = rows("SELECT id FROM jobs ORDER BY id");
  std::vector<std::string> ids;
  for (const auto& r : live) ids.push_back(*r[0]);
  // 'clash' differs from its archived namesake: it stays live, unlost.
  EXPECT_EQ(ids, (std::vector<std::string>{"clash", "f", "late"}));
  // The archived row must keep its own payload too: the live row with 02 may not overwrite it.
  EXPECT_EQ(*rows("SELECT hex(payload) FROM archived_jobs WHERE id = "
                  "'clash'")[0][0],
            "FF");
}

}  // namespace
}  // namespace tovrin::storage
