// SPDX-License-Identifier: Apache-2.0
// The statement writer and the job statements rendered as text: the full
// renderings the statement catalogue pins, in both dialects, and the
// writer's rules (quoting, marker numbering, sets, paging, absent values,
// the empty-SET refusal and the SQLite splitting of large sets).

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>

#include "core/storage/sql_common/query.h"
#include "core/storage/statements/jobs.h"
#include "tests/cpp/sql_statements_fixture.h"

namespace tovrin::sql {
namespace {

using stmt_test::dialect_text;

// Builds SQL statements for SQLite and PostgreSQL and compares their text and number of bound
// values with expected renderings, without running them against a database. Some cases come from
// the job statement builders in `jobs`, others from hand-made Insert, Update, Delete, Select and
// Expr values passed to `render`, `render_chunks` or `write`. The golden table states most texts
// once in neutral form, with bare names and `?` markers, and `dialect_text` turns them into the
// form of each dialect. The remaining tests spell out the dialect's own quotes and markers, so
// they also hold without that helper.
constexpr Dialect kBoth[] = {Dialect::kSqlite, Dialect::kPostgres};

// Column list shared by the ready fetch and the paged listing, in the order the SELECT must
// produce. It leaves out payload, topic and subscription_name, which the insert case does write.
const char* kSummary =
    "jobs.id, jobs.queue, jobs.task_name, jobs.status, jobs.priority, "
    "jobs.created_at, jobs.scheduled_at, jobs.started_at, jobs.completed_at, "
    "jobs.retry_count, jobs.max_retries, jobs.error, jobs.timeout_ms, "
    "jobs.unique_key, jobs.progress, jobs.metadata, jobs.notes, "
    "jobs.cancel_requested, jobs.expires_at, jobs.result_ttl_ms, "
    "jobs.namespace, jobs.has_deps, jobs.debounce_key";

// Sets only the four fields below and leaves the optional ones absent, so an insert of this job
// binds 13 values. The counts and marker numbers in the batch test are worked out from that 13.
Job bare_job() {
  Job j;
  j.id = "j1";
  j.queue = "default";
  j.task_name = "t";
  j.payload = {1, 2};
  return j;
}

// Each builder runs once per dialect against one neutral text. Where the dialects differ by more
// than quoting and markers, the table holds a placeholder word that the loop replaces before
// comparing.
TEST(SqlGolden, JobStatementsInBothDialects) {
  using namespace jobs;
  // `neutral` is the expected text before dialect conversion, and `binds` the expected number of
  // bound values. For the SETTEST row the loop overwrites `binds`, so the 0 in the table is not
  // what gets checked.
  struct Case {
    const char* name;
    std::function<Statement(Dialect)> build;
    std::string neutral;
    std::size_t binds;
  };
  // Only the status is set, so it is the one filter condition the listing case expects besides the
  // cursor.
  JobFilter status_only;
  status_only.status = 0;
  const Case cases[] = {
      {"claim", [](Dialect d) { return claim_pending(d, "a", 5); },
       "UPDATE jobs SET status = ?, started_at = ? WHERE ((jobs.id = ?) AND "
       "(jobs.status = ?))",
       4},
      {"cancel request with namespace",
       [](Dialect d) { return update_cancel_requested(d, "a", "ns"); },
       "UPDATE jobs SET cancel_requested = ? WHERE (((jobs.id = ?) AND "
       "(jobs.status = ?)) AND (jobs.namespace = ?))",
       4},
      {"progress without namespace",
       [](Dialect d) { return update_progress(d, "a", 5, std::nullopt); },
       "UPDATE jobs SET progress = ? WHERE (jobs.id = ?)", 2},
      {"requeue", [](Dialect d) { return requeue_running(d, "a", 1); },
       "UPDATE jobs SET status = ?, scheduled_at = ?, started_at = ?, "
       "completed_at = ?, error = ?, cancel_requested = ? WHERE ((jobs.id = ?) "
       "AND (jobs.status = ?))",
       8},
      // Departure: retry is guarded by status Running.
      {"retry with namespace",
       [](Dialect d) { return retry_running(d, "a", 1, "ns"); },
       "UPDATE jobs SET status = ?, scheduled_at = ?, retry_count = "
       "(jobs.retry_count + ?), started_at = ?, completed_at = ?, error = ? "
       "WHERE (((jobs.id = ?) AND (jobs.status = ?)) AND (jobs.namespace = ?))",
       9},
      {"ready fetch in namespace, newest first",
       [](Dialect d) {
         // The `true` asks for newest first and shows up as DESC on scheduled_at and id. The five
         // binds are queue, status, time, namespace and limit.
         return select_dequeue_candidates(d, "q", 10, "ns", true, 100);
       },
       std::string("SELECT ") + kSummary +
           " FROM jobs WHERE ((((jobs.queue = ?) AND (jobs.status = ?)) AND "
           "(jobs.scheduled_at <= ?)) AND (jobs.namespace = ?)) ORDER BY "
           "jobs.priority DESC, jobs.scheduled_at DESC, jobs.id DESC LIMIT ?",
       5},
      {"backlog counts",
       [](Dialect d) { return count_per_topic_subscription_status(d); },
       "SELECT jobs.topic, jobs.subscription_name, jobs.status, count(jobs.id) "
       "FROM jobs WHERE ((jobs.subscription_name IS NOT NULL) AND (jobs.status "
       "SETTEST)) GROUP BY jobs.topic, jobs.subscription_name, jobs.status",
       0},
      {"stats by queue in namespace",
       [](Dialect d) { return count_per_status_in_queue(d, "q", "ns"); },
       "SELECT jobs.status, count(jobs.id) FROM jobs WHERE ((jobs.queue = ?) "
       "AND (jobs.namespace = ?)) GROUP BY jobs.status",
       2},
      {"paged listing with status and cursor",
       [status_only](Dialect d) {
         // The cursor compares created_at first and uses the id to break ties, so rows sharing a
         // timestamp are neither skipped nor repeated between pages. created_at is therefore bound
         // twice: status, 5, 5, "x" and the limit make five binds.
         return list_jobs_filtered_after(d, status_only, JobCursor{5, "x"}, 10);
       },
       std::string("SELECT ") + kSummary +
           " FROM jobs WHERE ((jobs.status = ?) AND ((jobs.created_at < ?) OR "
           "((jobs.created_at = ?) AND (jobs.id < ?)))) ORDER BY "
           "jobs.created_at DESC, jobs.id DESC LIMIT ?",
       5},
      {"insert with every optional absent",
       [](Dialect d) { return insert(d, bare_job()); }, "INSERTTEST", 13},
  };
  for (const Case& c : cases) {
    for (Dialect d : kBoth) {
      // Names the case and dialect in a failure message, since all cases share the same two
      // expectations.
      SCOPED_TRACE(std::string(c.name) +
                   (d == Dialect::kPostgres ? " / pg" : " / sqlite"));
      std::string neutral = c.neutral;
      std::size_t binds = c.binds;
      // PostgreSQL passes the two statuses as one array, hence one bind; SQLite needs a marker for
      // each status, hence two. The 7 is the length of the placeholder word and must change with
      // it.
      if (neutral.find("SETTEST") != std::string::npos) {
        neutral.replace(neutral.find("SETTEST"), 7,
                        d == Dialect::kPostgres ? "= ANY(?)" : "IN (?, ?)");
        binds = d == Dialect::kPostgres ? 1 : 2;
      }
      // SQLite leaves absent columns out of the list, while PostgreSQL names all 22 columns and
      // writes DEFAULT for the nine absent ones. Both bind the same 13 values, so the count in the
      // table stands for either dialect.
      if (neutral == "INSERTTEST") {
        neutral =
            d == Dialect::kSqlite
                ? "INSERT INTO jobs (id, queue, task_name, payload, status, "
                  "priority, created_at, scheduled_at, retry_count, "
                  "max_retries, timeout_ms, cancel_requested, has_deps) VALUES "
                  "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                : "INSERT INTO jobs (id, queue, task_name, payload, status, "
                  "priority, created_at, scheduled_at, retry_count, "
                  "max_retries, timeout_ms, unique_key, metadata, notes, "
                  "cancel_requested, expires_at, result_ttl_ms, namespace, "
                  "has_deps, topic, subscription_name, debounce_key) VALUES "
                  "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, DEFAULT, DEFAULT, DEFAULT, "
                  "?, DEFAULT, DEFAULT, DEFAULT, ?, DEFAULT, DEFAULT, DEFAULT)";
      }
      std::string expected = dialect_text(neutral, d);
      // Only PostgreSQL adds the row lock, which makes concurrent fetches pass over rows another
      // transaction has locked. The case is recognised by the start of its name, so renaming it in
      // the table makes the PostgreSQL comparison fail.
      if (std::string(c.name).rfind("ready fetch", 0) == 0 &&
          d == Dialect::kPostgres) {
        expected += " FOR UPDATE SKIP LOCKED";
      }
      const Statement st = c.build(d);
      EXPECT_EQ(st.text(), expected);
      EXPECT_EQ(st.binds().size(), binds);
    }
  }
}

TEST(SqlGolden, PostgresTextsQuotedVerbatim) {
  // Renderings quoted character for character, independent of the helper.
  Insert topics{.table = "topics"};
  // retention_ms is absent and sits between present values, which shows how each dialect treats a
  // gap in the middle of a row.
  topics.rows.push_back({{"name", SqlValue::text("t")},
                         {"mode", SqlValue::text("fanout")},
                         {"retention_ms", std::nullopt},
                         {"created_at", SqlValue::bigint(1)}});
  // DEFAULT uses up no marker: created_at is the fourth column but takes $3.
  EXPECT_EQ(render(topics, Dialect::kPostgres).text(),
            "INSERT INTO \"topics\" (\"name\", \"mode\", \"retention_ms\", "
            "\"created_at\") VALUES ($1, $2, DEFAULT, $3)");
  EXPECT_EQ(render(topics, Dialect::kSqlite).text(),
            "INSERT INTO `topics` (`name`, `mode`, `created_at`) VALUES "
            "(?, ?, ?)");

  Insert qs{.table = "queue_state"};
  qs.rows.push_back({{"queue_name", SqlValue::text("q")},
                     {"paused", SqlValue::boolean(true)},
                     {"paused_at", SqlValue::bigint(1)}});
  // The assignments carry values of their own instead of referring to the inserted row. They are
  // bound again after the three row values, which is why the SET part goes on with $4 and $5.
  qs.conflict = OnConflict{
      {"queue_name"},
      std::vector<Assignment>{
          {"paused", Expr::value(SqlValue::boolean(true))},
          {"paused_at", Expr::value(SqlValue::bigint(1))}}};
  const Statement up = render(qs, Dialect::kPostgres);
  EXPECT_EQ(up.text(),
            "INSERT INTO \"queue_state\" (\"queue_name\", \"paused\", "
            "\"paused_at\") VALUES ($1, $2, $3) ON CONFLICT (\"queue_name\") "
            "DO UPDATE SET \"paused\" = $4, \"paused_at\" = $5");
  // SQLite expresses the same write as REPLACE, which has no conflict clause, so the conflict is
  // cleared before the insert is rendered again.
  qs.replace = true;
  qs.conflict.reset();
  EXPECT_EQ(render(qs, Dialect::kSqlite).text(),
            "REPLACE INTO `queue_state` (`queue_name`, `paused`, `paused_at`) "
            "VALUES (?, ?, ?)");

  // WHERE NOT: two blanks, then the doubly parenthesised operand.
  Delete del{.table = "execution_claims",
             .where = Expr::negate(Expr::in_set(
                 Expr::column("execution_claims", "worker_id"),
                 SqlValue::text_array({"w"})))};
  // The set test writes its own parentheses and the negation adds a second pair. The odd spacing
  // is part of the expected text, so tidying the writer's output would break this comparison.
  EXPECT_EQ(render(del, Dialect::kPostgres).text(),
            "DELETE FROM \"execution_claims\" WHERE  NOT "
            "((\"execution_claims\".\"worker_id\" = ANY($1)))");
}

// Only the quote character of the dialect in use is doubled. PostgreSQL doubles the double quote
// and leaves the backtick alone, and SQLite does the reverse.
TEST(SqlWriter, QuoteCharacterIsDoubled) {
  Statement pg(Dialect::kPostgres);
  pg.column("ta\"b", "c`d");
  EXPECT_EQ(pg.text(), "\"ta\"\"b\".\"c`d\"");
  Statement lite(Dialect::kSqlite);
  lite.column("ta\"b", "c`d");
  EXPECT_EQ(lite.text(), "`ta\"b`.`c``d`");
}

TEST(SqlWriter, SetMembershipPerDialect) {
  struct Case {
    std::vector<std::string> ids;
    bool negated;
    Dialect d;
    const char* text;
    std::size_t binds;
  };
  // An empty set on SQLite becomes a constant with no binds: nothing is in it, so membership is
  // 1=0 and its negation 1=1. PostgreSQL binds the array even when it is empty, so its text does
  // not depend on the number of ids.
  const Case cases[] = {
      {{}, false, Dialect::kSqlite, "(1=0)", 0},
      {{}, true, Dialect::kSqlite, "(1=1)", 0},
      {{"a"}, false, Dialect::kSqlite, "(`t`.`c` IN (?))", 1},
      {{"a", "b"}, true, Dialect::kSqlite, "(`t`.`c` NOT IN (?, ?))", 2},
      {{}, false, Dialect::kPostgres, "(\"t\".\"c\" = ANY($1))", 1},
      {{"a", "b"}, true, Dialect::kPostgres, "(\"t\".\"c\" != ALL($1))", 1},
  };
  for (const Case& c : cases) {
    Statement st(c.d);
    Expr::in_set(Expr::column("t", "c"), SqlValue::text_array(c.ids), c.negated)
        .write(st);
    EXPECT_EQ(st.text(), c.text);
    EXPECT_EQ(st.binds().size(), c.binds);
  }
  // No ids still gives a statement to run, one whose count is zero. The constant replaces only the
  // id condition; the status condition keeps its marker.
  const auto empty = jobs::count_by_ids_status_not(Dialect::kSqlite, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->at(0).text(),
            "SELECT COUNT(*) FROM `jobs` WHERE ((1=0) AND (`jobs`.`status` != ?))");
}

TEST(SqlWriter, MarkersNumberAcrossRowsAndPaging) {
  // A batch of three rows: one statement, markers counting on from row to row.
  std::vector<Job> batch(3, bare_job());
  batch[1].unique_key = "u";  // a present optional shifts the numbering
  const auto chunks = jobs::insert_batch(Dialect::kPostgres, batch);
  // The outer list holds chunks of jobs and the inner one the statements of a chunk. PostgreSQL
  // puts all rows of a chunk into one statement.
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].size(), 1u);
  const std::string& t = chunks[0][0].text();
  EXPECT_NE(t.find("VALUES ($1, "), std::string::npos);
  EXPECT_NE(t.find("), ($14, "), std::string::npos);
  // The first row takes $1 to $13. In the second, eleven values take $14 to $24, unique_key takes
  // $25, metadata and notes are DEFAULT, and cancel_requested takes $26. With has_deps at $27 the
  // third row runs from $28 to $40, which gives the 40 binds and the ending checked below.
  EXPECT_NE(t.find("$25, DEFAULT, DEFAULT, $26"), std::string::npos) << t;
  EXPECT_EQ(chunks[0][0].binds().size(), 13u * 3 + 1);
  EXPECT_TRUE(t.ends_with("$40, DEFAULT, DEFAULT, DEFAULT)"));

  // 120 jobs: 50, 50, 20 per chunk, each numbered from $1.
  const auto big = jobs::insert_batch(Dialect::kPostgres,
                                      std::vector<Job>(120, bare_job()));
  ASSERT_EQ(big.size(), 3u);
  EXPECT_EQ(big[2][0].binds().size(), 20u * 13);
  EXPECT_NE(big[2][0].text().find("VALUES ($1, "), std::string::npos);
  const auto lite = jobs::insert_batch(Dialect::kSqlite,
                                       std::vector<Job>(120, bare_job()));
  ASSERT_EQ(lite.size(), 3u);
  // SQLite cuts the batch at the same 50 jobs but writes one statement per job, so the inner sizes
  // are job counts here.
  EXPECT_EQ(lite[0].size(), 50u);
  EXPECT_EQ(lite[2].size(), 20u);
  // An empty batch yields no chunks at all, so the caller has nothing to run.
  EXPECT_TRUE(jobs::insert_batch(Dialect::kPostgres, {}).empty());

  // Empty PostgreSQL batch through the generic writer.
  Insert none{.table = "jobs"};
  // With no rows there is no valid VALUES list, so the writer gives a query that returns nothing
  // and changes nothing.
  EXPECT_EQ(render(none, Dialect::kPostgres).text(),
            "SELECT 1 FROM \"jobs\" WHERE 1=0");

  // Offset without limit: SQLite writes LIMIT -1 and two blanks.
  Select s{.columns = {Expr::count_star()}, .table = "t"};
  s.offset = 5;
  // SQLite's grammar allows OFFSET only after LIMIT, and a negative limit means no limit. The -1
  // is written into the text, so the offset remains the only bound value.
  EXPECT_EQ(render(s, Dialect::kSqlite).text(),
            "SELECT COUNT(*) FROM `t` LIMIT -1  OFFSET ?");
  EXPECT_EQ(render(s, Dialect::kPostgres).text(),
            "SELECT COUNT(*) FROM \"t\" OFFSET $1");
}

TEST(SqlWriter, AbsentValuesAndEmptySet) {
  Insert all_absent{.table = "t"};
  all_absent.rows.push_back({{"a", std::nullopt}, {"b", std::nullopt}});
  // With every value absent SQLite has no column left to name, and an empty column list is not
  // valid SQL. PostgreSQL keeps its columns and writes DEFAULT for each.
  EXPECT_EQ(render(all_absent, Dialect::kSqlite).text(),
            "INSERT INTO `t` DEFAULT VALUES");
  EXPECT_EQ(render(all_absent, Dialect::kPostgres).text(),
            "INSERT INTO \"t\" (\"a\", \"b\") VALUES (DEFAULT, DEFAULT)");

  // The only assignment is absent, so the update would have an empty SET; the writer turns the
  // conflict action into DO NOTHING.
  all_absent.conflict =
      OnConflict{{"a"}, std::vector<Assignment>{{"b", std::nullopt}}};
  EXPECT_TRUE(render(all_absent, Dialect::kPostgres)
                  .text()
                  .ends_with(" ON CONFLICT (\"a\") DO NOTHING"));

  // An UPDATE has no harmless form without assignments, so rendering returns an error instead of a
  // statement.
  Update u{.table = "t", .set = {{"a", std::nullopt}}};
  const auto refused = render(u, Dialect::kSqlite);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().detail(), kNoChangesError);
  // One present assignment is enough. The absent one is dropped and takes no marker, so `b` gets
  // $1.
  u.set.push_back({"b", Expr::value(SqlValue::integer(1))});
  const auto partial = render(u, Dialect::kPostgres);
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->text(), "UPDATE \"t\" SET \"b\" = $1");
}

TEST(SqlWriter, SqliteSplitsOnlyWhatItCanSplitSafely) {
  // 10 ids, 1 duplicate, limit 5 binds: the status bind leaves 4 per chunk.
  std::vector<std::string> ids = {"a", "b", "c", "d", "e", "f",
                                  "g", "h", "i", "a"};
  // The expected sizes rest on the status being bound again in every chunk and on the repeated "a"
  // counting once. An id that fell into two chunks would be counted twice when the partial counts
  // are added up.
  Select s{.columns = {Expr::count_star()}, .table = "jobs",
           .where = jobs::id_in_and_status_ne(ids, 2)};
  auto parts = render_chunks(s, Dialect::kSqlite, 5);
  ASSERT_TRUE(parts.ok());
  ASSERT_EQ(parts->size(), 3u);  // 9 distinct ids: 4, 4, 1
  // The last chunk holds one id and the status.
  EXPECT_EQ(parts->at(2).binds().size(), 2u);
  for (const Statement& p : *parts) EXPECT_LE(p.binds().size(), 5u);

  auto pg = render_chunks(s, Dialect::kPostgres, 5);
  ASSERT_TRUE(pg.ok());
  // PostgreSQL binds the ids as one array, so the statement has two binds whatever the number of
  // ids and stays within the limit of 5.
  EXPECT_EQ(pg->size(), 1u);

  // A set under OR or NOT, or a paged select, would double count: refused.
  Select ored = s;
  // A row with status 1 would match the OR in every chunk, whatever its id, and so be counted once
  // per chunk.
  ored.where = Expr::either(jobs::id_in(ids), jobs::status_eq(1));
  EXPECT_FALSE(render_chunks(ored, Dialect::kSqlite, 5).ok());
  Select limited = s;
  // The limit would apply to each chunk separately: three chunks could return up to 9 rows where 3
  // were asked for.
  limited.limit = 3;
  EXPECT_FALSE(render_chunks(limited, Dialect::kSqlite, 5).ok());
}

// A bound value appears in the debug string only by its type and length. "secret-id" has nine
// characters, hence text(9).
TEST(SqlWriter, DebugStringShowsNoValues) {
  const Statement st = jobs::select_by_id(Dialect::kPostgres, "secret-id");
  EXPECT_EQ(st.debug_string().find("secret-id"), std::string::npos);
  EXPECT_NE(st.debug_string().find("text(9)"), std::string::npos);
}

}  // namespace
}  // namespace tovrin::sql
