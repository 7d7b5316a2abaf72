// SPDX-License-Identifier: Apache-2.0
// The migration lists as data: a few full statement texts pinned where the
// wording is fixed, the shape of "0001_initial" (81 statements, their
// tolerances), the dialect differences, and the runner's planning step
// (sorting, duplicate versions). Execution is tested against real databases
// in migrations_sqlite_test.cc and migrations_postgres_test.cc.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/storage/sql_common/m0001_initial.h"
#include "core/storage/sql_common/migration.h"
#include "core/storage/sql_common/runner.h"
#include "core/storage/sql_common/schema.h"

namespace tovrin::storage::migrations {
namespace {

// Looks a migration up by its exact version and returns its statements for one dialect: pg true
// means PostgreSQL, false SQLite. An unknown version records a non-fatal failure and yields an
// empty list, so the calling test keeps running.
std::vector<MigrationStatement> up_of(const MigrationList& list,
                                      std::string_view version, bool pg) {
  for (const auto& m : list) {
    if (m->version() == version) return m->up(pg);
  }
  ADD_FAILURE() << "no migration " << version;
  return {};
}

// Returns the first statement whose text contains the needle, as a reference into stmts. The
// vector must outlive the use of the result; a temporary passed inside a single EXPECT_EQ lives
// long enough.
const std::string& find_sql(const std::vector<MigrationStatement>& stmts,
                            std::string_view needle) {
  for (const auto& s : stmts) {
    if (s.sql.find(needle) != std::string::npos) return s.sql;
  }
  // Static because a reference to it leaves the function. When nothing matches, this text appears
  // in the failed comparison.
  static const std::string kNone = "<none>";
  return kNone;
}

// Whole texts are compared, so spacing, column order and defaults count as well as types. SQLite's
// boolean becomes bool on PostgreSQL, and time columns go from integer to bigint, because
// PostgreSQL's integer holds only 32 bits.
TEST(MigrationStatements, CreateTableTextsAreFixed) {
  auto sqlite = m0001_initial::up(false);
  auto pg = m0001_initial::up(true);
  EXPECT_EQ(find_sql(sqlite, "TABLE IF NOT EXISTS \"queue_state\""),
            "CREATE TABLE IF NOT EXISTS \"queue_state\" ( \"queue_name\" text "
            "NOT NULL PRIMARY KEY, \"paused\" boolean NOT NULL DEFAULT FALSE, "
            "\"paused_at\" integer )");
  EXPECT_EQ(find_sql(pg, "TABLE IF NOT EXISTS \"queue_state\""),
            "CREATE TABLE IF NOT EXISTS \"queue_state\" ( \"queue_name\" text "
            "NOT NULL PRIMARY KEY, \"paused\" bool NOT NULL DEFAULT FALSE, "
            "\"paused_at\" bigint )");
  // A key over two columns is written as a table constraint at the end, while a single-column key
  // stands inline with its column, as in queue_state.
  EXPECT_EQ(
      find_sql(sqlite, "TABLE IF NOT EXISTS \"topic_subscriptions\""),
      "CREATE TABLE IF NOT EXISTS \"topic_subscriptions\" ( \"topic\" text "
      "NOT NULL, \"subscription_name\" text NOT NULL, \"task_name\" text NOT "
      "NULL, \"queue\" text NOT NULL DEFAULT 'default', \"active\" boolean "
      "NOT NULL DEFAULT TRUE, \"durable\" boolean NOT NULL DEFAULT TRUE, "
      "\"owner_worker_id\" text, \"created_at\" integer NOT NULL, "
      "\"priority\" integer, \"max_retries\" integer, \"timeout_ms\" "
      "integer, PRIMARY KEY (\"topic\", \"subscription_name\") )");
  // On PostgreSQL only the times and the millisecond durations widen to bigint; counters, the
  // threshold and the state stay integer.
  EXPECT_EQ(
      find_sql(pg, "TABLE IF NOT EXISTS \"circuit_breakers\""),
      "CREATE TABLE IF NOT EXISTS \"circuit_breakers\" ( \"task_name\" text "
      "NOT NULL PRIMARY KEY, \"state\" integer NOT NULL DEFAULT 0, "
      "\"failure_count\" integer NOT NULL DEFAULT 0, \"last_failure_at\" "
      "bigint, \"opened_at\" bigint, \"half_open_at\" bigint, \"threshold\" "
      "integer NOT NULL DEFAULT 5, \"window_ms\" bigint NOT NULL DEFAULT "
      "60000, \"cooldown_ms\" bigint NOT NULL DEFAULT 300000, "
      "\"half_open_max_probes\" integer NOT NULL DEFAULT 5, "
      "\"half_open_success_rate\" double precision NOT NULL DEFAULT 0.8, "
      "\"half_open_probe_count\" integer NOT NULL DEFAULT 0, "
      "\"half_open_success_count\" integer NOT NULL DEFAULT 0, "
      "\"half_open_failure_count\" integer NOT NULL DEFAULT 0 )");
}

// The position decides what is expected: 0 to 16 create tables (17), 17 to 52 add columns (36), 53
// to 78 create indexes (26), and 79 and 80 are the closing UPDATE and DROP, which makes 81. A
// statement inserted in the middle shifts every later index pinned below.
TEST(MigrationStatements, InitialHas81StatementsInTheirGroups) {
  for (bool pg : {false, true}) {
    auto stmts = m0001_initial::up(pg);
    // Fatal on purpose: the fixed indexes below would read past the end of a shorter list.
    ASSERT_EQ(stmts.size(), 81u);
    for (std::size_t i = 0; i < stmts.size(); ++i) {
      const std::string& sql = stmts[i].sql;
      if (i < 17) {
        EXPECT_TRUE(sql.starts_with("CREATE TABLE IF NOT EXISTS ")) << sql;
      } else if (i < 53) {
        EXPECT_TRUE(sql.starts_with("ALTER TABLE ")) << sql;
        // The tolerance is the same in both dialects, although the PostgreSQL text already skips a
        // column that exists.
        EXPECT_EQ(stmts[i].tolerance, StatementTolerance::kDuplicateColumn);
        // Compares two booleans: the clause must be present for PostgreSQL and absent for SQLite,
        // whose ADD COLUMN has no IF NOT EXISTS form.
        EXPECT_EQ(sql.find(" ADD COLUMN IF NOT EXISTS ") != std::string::npos,
                  pg)
            << sql;
        // Skips the strict check at the end of the loop, which the other groups and the last two
        // statements all reach.
        continue;
      } else if (i < 79) {
        EXPECT_TRUE(sql.starts_with("CREATE INDEX IF NOT EXISTS ") ||
                    sql.starts_with("CREATE UNIQUE INDEX IF NOT EXISTS "))
            << sql;
      }
      EXPECT_EQ(stmts[i].tolerance, StatementTolerance::kStrict) << sql;
    }
    EXPECT_EQ(stmts[17].sql,
              pg ? "ALTER TABLE \"jobs\" ADD COLUMN IF NOT EXISTS "
                   "\"cancel_requested\" integer NOT NULL DEFAULT 0"
                 : "ALTER TABLE \"jobs\" ADD COLUMN \"cancel_requested\" "
                   "integer NOT NULL DEFAULT 0");
    EXPECT_EQ(stmts[53].sql,
              "CREATE INDEX IF NOT EXISTS \"idx_jobs_dequeue\" ON \"jobs\" "
              "(\"queue\", \"status\", \"priority\" DESC, \"scheduled_at\")");
    // A partial index: rows with a null key or a status other than 0 and 1 are outside it, so a
    // key can be used again once its job has left those two states.
    EXPECT_EQ(stmts[55].sql,
              "CREATE UNIQUE INDEX IF NOT EXISTS \"idx_jobs_unique_key\" ON "
              "\"jobs\" (\"unique_key\") WHERE \"unique_key\" IS NOT NULL AND "
              "\"status\" IN (0, 1)");
    EXPECT_EQ(stmts[78].sql,
              "CREATE INDEX IF NOT EXISTS \"idx_dead_letter_subscription\" ON "
              "\"dead_letter\" (\"topic\", \"subscription_name\") WHERE "
              "\"subscription_name\" IS NOT NULL");
    // The last condition limits the update to rows whose stored flag differs from the computed
    // one, so running it again changes nothing. It has to follow the table and column groups
    // because it reads what they create.
    EXPECT_EQ(stmts[79].sql,
              "UPDATE \"jobs\" SET \"has_deps\" = \"id\" IN (SELECT \"job_id\" "
              "FROM \"job_dependencies\") WHERE \"status\" = 0 AND "
              "\"has_deps\" <> (\"id\" IN (SELECT \"job_id\" FROM "
              "\"job_dependencies\"))");
    EXPECT_EQ(stmts[80].sql, "DROP TABLE IF EXISTS \"job_payloads\"");
  }
  // The needle names the table as well as the column, so a started_at column of another table
  // cannot match.
  EXPECT_EQ(find_sql(m0001_initial::up(true), "\"workers\" ADD COLUMN IF NOT "
                                              "EXISTS \"started_at\""),
            "ALTER TABLE \"workers\" ADD COLUMN IF NOT EXISTS \"started_at\" "
            "bigint");
}

TEST(MigrationStatements, LaterMigrationsFollowTheirDialect) {
  const auto& core = core_migrations();
  // Pinned: a new migration is added on purpose, and this count with it.
  ASSERT_EQ(core.size(), 21u);
  EXPECT_EQ(core.front()->version(), "0001_initial");
  EXPECT_EQ(core.back()->version(), "0021_topic_heads_from_cursors");
  // Both dialects share one list, so a migration meant for PostgreSQL alone stays in it and
  // returns no statements for SQLite.
  EXPECT_TRUE(up_of(core, "0004_postgres_tuning", false).empty());
  auto tuning = up_of(core, "0004_postgres_tuning", true);
  ASSERT_EQ(tuning.size(), 8u);
  EXPECT_EQ(tuning[0].sql, "ALTER TABLE jobs SET (fillfactor = 85)");
  EXPECT_EQ(tuning[7].sql,
            "ALTER TABLE job_errors SET (autovacuum_vacuum_scale_factor = "
            "0.02, autovacuum_vacuum_threshold = 1000, "
            "autovacuum_analyze_scale_factor = 0.02)");
  // An unescaped underscore in LIKE matches any one character, so 'rateXlimit:' would be caught
  // too. SQLite takes the backslash in a plain literal as it is.
  EXPECT_EQ(up_of(core, "0011_dlq_shed", false)[2].sql,
            "UPDATE \"dead_letter\" SET \"shed\" = TRUE WHERE \"shed\" = FALSE "
            "AND (\"error\" LIKE 'codel:%' ESCAPE '\\' OR \"error\" LIKE "
            "'rate\\_limit:%' ESCAPE '\\')");
  // The same pattern in E'' literals, where a backslash is itself an escape and has to be doubled:
  // E'rate\\_limit:%' reaches LIKE as rate\_limit:%.
  EXPECT_EQ(up_of(core, "0011_dlq_shed", true)[2].sql,
            "UPDATE \"dead_letter\" SET \"shed\" = TRUE WHERE \"shed\" = FALSE "
            "AND (\"error\" LIKE 'codel:%' ESCAPE E'\\\\' OR \"error\" LIKE "
            "E'rate\\\\_limit:%' ESCAPE E'\\\\')");
  EXPECT_EQ(up_of(core, "0013_job_steps", false)[0].sql,
            "CREATE TABLE IF NOT EXISTS \"job_steps\" ( \"id\" text NOT NULL "
            "PRIMARY KEY, \"job_id\" text NOT NULL, \"namespace\" text, "
            "\"step_key\" text NOT NULL, \"seq\" integer NOT NULL, \"kind\" "
            "text NOT NULL DEFAULT 'run', \"result\" blob(1), \"result_len\" "
            "integer NOT NULL DEFAULT 0, \"wake_at\" integer, \"created_at\" "
            "integer NOT NULL )");
  EXPECT_EQ(up_of(core, "0007_topic_deliveries", true)[0].sql,
            "CREATE TABLE IF NOT EXISTS \"topic_deliveries\" ( \"topic\" text "
            "NOT NULL, \"subscription_name\" text NOT NULL, \"message_id\" "
            "text NOT NULL, \"acked\" bool NOT NULL DEFAULT FALSE, "
            "\"attempts\" integer NOT NULL DEFAULT 0, \"lease_expires_at\" "
            "bigint NOT NULL DEFAULT 0, \"delivered_at\" bigint NOT NULL "
            "DEFAULT 0, PRIMARY KEY (\"topic\", \"subscription_name\", "
            "\"message_id\") )");
  auto unique_ns = up_of(core, "0017_unique_key_namespace", true);
  ASSERT_EQ(unique_ns.size(), 3u);
  // Unique indexes treat nulls as distinct by default, so a bare namespace column would let two
  // jobs without a namespace share a key. COALESCE makes them comparable, and the IS NULL column
  // keeps null apart from the empty string: null gives (true, '', key), '' gives (false, '', key).
  EXPECT_EQ(unique_ns[2].sql,
            "CREATE UNIQUE INDEX IF NOT EXISTS idx_jobs_unique_key ON jobs "
            "((namespace IS NULL), COALESCE(namespace, ''), unique_key) WHERE "
            "unique_key IS NOT NULL AND status IN (0, 1)");
  // Every column addition is tolerated on SQLite, nothing else.
  for (const auto& m : core) {
    // Walks the core list alone; the workflow list has a DROP COLUMN with a tolerance of its own,
    // checked next.
    for (const auto& s : m->up(false)) {
      EXPECT_EQ(s.tolerance, s.sql.find(" ADD COLUMN ") != std::string::npos
                                 ? StatementTolerance::kDuplicateColumn
                                 : StatementTolerance::kStrict)
          << s.sql;
    }
  }
  auto drop = up_of(workflow_migrations(), "0004_workflow_drop_fan_in_data",
                    false);
  ASSERT_EQ(drop.size(), 1u);
  EXPECT_EQ(drop[0].sql,
            "ALTER TABLE \"workflow_nodes\" DROP COLUMN \"fan_in_data\"");
  // SQLite's DROP COLUMN has no IF EXISTS form, so a repeated run can only get past the missing
  // column through this tolerance.
  EXPECT_EQ(drop[0].tolerance, StatementTolerance::kNoSuchColumn);
}

TEST(MigrationStatements, BookkeepingTexts) {
  EXPECT_EQ(create_bookkeeping_table_sql("schema_migrations", false),
            "CREATE TABLE IF NOT EXISTS \"schema_migrations\" ( \"version\" "
            "text NOT NULL PRIMARY KEY, \"applied_at\" integer NOT NULL )");
  EXPECT_EQ(create_bookkeeping_table_sql("schema_migrations", true),
            "CREATE TABLE IF NOT EXISTS \"schema_migrations\" ( \"version\" "
            "text NOT NULL PRIMARY KEY, \"applied_at\" bigint NOT NULL )");
  EXPECT_EQ(select_applied_versions_sql("workflow_schema_migrations", true),
            "SELECT \"version\" FROM \"workflow_schema_migrations\"");
  // ON CONFLICT DO NOTHING keeps the existing row when a version is recorded twice. The -1 shows
  // that a negative time is written out unchanged.
  EXPECT_EQ(insert_applied_version_sql("schema_migrations", "0001_initial",
                                       -1, false),
            "INSERT INTO \"schema_migrations\" (\"version\", \"applied_at\") "
            "VALUES ('0001_initial', -1) ON CONFLICT (\"version\") DO NOTHING");
  // A quote inside the name is doubled, so it cannot end the identifier early.
  EXPECT_EQ(quote_identifier("a\"b"), "\"a\"\"b\"");
}

// A migration with a version and no statements, enough for planning, which is all it is used for.
// The view returned by version() points into v_ and is valid only while the object lives.
class NamedMigration final : public Migration {
 public:
  explicit NamedMigration(std::string v) : v_(std::move(v)) {}
  std::string_view version() const override { return v_; }
  std::vector<MigrationStatement> up(bool) const override { return {}; }

 private:
  std::string v_;
};

// Keeps the order and any duplicates of its arguments, since those are what the planning test
// feeds in.
MigrationList named(std::initializer_list<const char*> versions) {
  MigrationList out;
  for (const char* v : versions) out.push_back(std::make_shared<NamedMigration>(v));
  return out;
}

TEST(MigrationStatements, PlanSortsByBytesAndRefusesDuplicates) {
  // The plan points into the list, which must outlive it.
  const MigrationList list = named({"0003_c", "0001_a", "0002_b", "0001_a_x"});
  // 0002_b counts as applied and drops out of the plan. Of the rest, 0001_a comes before 0001_a_x
  // because a prefix sorts before the longer string.
  auto plan = pending_migrations({"0002_b"}, list);
  ASSERT_TRUE(plan.ok());
  std::vector<std::string> got;
  for (const Migration* m : plan.value()) got.emplace_back(m->version());
  EXPECT_EQ(got, (std::vector<std::string>{"0001_a", "0001_a_x", "0003_c"}));

  // Refused even though neither copy is pending.
  auto dup = pending_migrations({"0001_a"}, named({"0001_a", "0002_b",
                                                   "0001_a"}));
  ASSERT_FALSE(dup.ok());
  // The message names the repeated version, so the clash can be found in the list.
  EXPECT_EQ(dup.error().message(),
            "config error: duplicate migration version: 0001_a");
}

}  // namespace
}  // namespace tovrin::storage::migrations
