// SPDX-License-Identifier: Apache-2.0
// The statements over job_errors, task_metrics, replay_history and
// task_logs, run on a migrated SQLite file and on the PostgreSQL test
// server: the INSERT forms with absent optional values, rows read back with
// NULL columns, the listings with their filters and orders, the purge
// windows in batches of 500 and the dry-run counts with strict cutoffs.

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "core/storage/sql_common/statement_helpers.h"
#include "core/storage/statements/job_errors.h"
#include "core/storage/statements/replay_history.h"
#include "core/storage/statements/task_logs.h"
#include "core/storage/statements/task_metrics.h"
#include "tests/cpp/sql_statements_fixture.h"

namespace tovrin::sql {
namespace {

using stmt_test::dialect_name;
using stmt_test::as_set;
using stmt_test::dialect_text;
using stmt_test::kBothDialects;
using stmt_test::OnBoth;

// Checks generated SQL in two stages. The first tests compare statement text, bind counts and
// saturating window arithmetic without running anything. The fixture's tests then run once per
// dialect: they insert records from the small builders below, run a select through query(), decode
// the rows with from_rows and compare ids or whole records. Several listings are compared in full,
// so a test counts on tables that hold only its own rows. The error text follows the attempt
// number ("err 2" for attempt 2), so a mixed-up row shows in a whole-record comparison.
JobError job_error(std::string id, std::string job, std::int32_t attempt,
                   std::int64_t at) {
  return JobError{std::move(id), std::move(job), attempt,
                  "err " + std::to_string(attempt), at};
}

// Leaves only the id, task, time and namespace to the caller. Tests that compare a read-back row
// with a second metric(...) call rely on equal arguments giving equal records.
MetricEntry metric(std::string id, std::string task, std::int64_t at,
                   std::optional<std::string> ns = std::nullopt) {
  MetricEntry m;
  m.id = std::move(id);
  m.task_name = std::move(task);
  // Reads m.id, not id: the parameter was moved from two lines up. metric("m2", ...) therefore
  // gets the job id "job-m2".
  m.job_id = "job-" + m.id;
  // Too large for 32 bits, so a bind or column that narrowed the value would break the read-back
  // comparison.
  m.wall_time_ns = 1'234'567'890'123;
  m.memory_bytes = 0;
  m.succeeded = true;
  m.recorded_at = at;
  m.namespace_ = std::move(ns);
  return m;
}

// The extra field stays unset here; a test that needs it assigns it afterwards. A namespace is
// also absent unless the caller passes one, which is how the NULL column cases are made.
LogEntry log_line(std::string id, std::string job, std::int64_t at,
                  std::string task = "t", std::string level = "info",
                  std::optional<std::string> ns = std::nullopt) {
  LogEntry l;
  l.id = std::move(id);
  l.job_id = std::move(job);
  l.task_name = std::move(task);
  l.level = std::move(level);
  // Built from l.id because id has already been moved from.
  l.message = "line " + l.id;
  l.logged_at = at;
  l.namespace_ = std::move(ns);
  return l;
}

// Accepts any range of records with an id member and keeps their order, so a comparison with a
// literal list checks the ORDER BY as well as the filter.
std::vector<std::string> ids_of(const auto& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.id);
  return out;
}

using V = std::vector<std::string>;

// ---- texts -----------------------------------------------------------------

TEST(HistoryStatementTexts, AbsentOptionalValuesPerDialect) {
  // A replay without result or error.
  ReplayHistoryEntry r{"r",          "o",          "n",          5,
                       std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  // PostgreSQL accepts DEFAULT inside VALUES, so the column list stays complete and an absent
  // value takes that keyword in its place.
  Statement pg = replay_history::insert(Dialect::kPostgres, r);
  EXPECT_EQ(pg.text(),
            dialect_text("INSERT INTO replay_history (id, original_job_id, "
                         "replay_job_id, replayed_at, original_result, "
                         "replay_result, original_error, replay_error) VALUES "
                         "(?, ?, ?, ?, DEFAULT, DEFAULT, DEFAULT, DEFAULT)",
                         Dialect::kPostgres));
  // Eight columns less four absent values leaves four binds; DEFAULT consumes none.
  EXPECT_EQ(pg.binds().size(), 4u);
  // SQLite has no DEFAULT keyword in VALUES, so the same entry drops the absent columns from the
  // list and lets the table fill them in.
  Statement lite = replay_history::insert(Dialect::kSqlite, r);
  EXPECT_EQ(lite.text(),
            dialect_text("INSERT INTO replay_history (id, original_job_id, "
                         "replay_job_id, replayed_at) VALUES (?, ?, ?, ?)",
                         Dialect::kSqlite));
  EXPECT_EQ(lite.binds().size(), 4u);

  // A log line with extra and without a namespace.
  LogEntry l = log_line("l", "j", 1);
  // One optional value present and one absent: eight columns, seven binds, and only the namespace
  // is replaced or left out.
  l.extra = "{}";
  pg = task_logs::insert(Dialect::kPostgres, l);
  EXPECT_EQ(pg.text(),
            dialect_text("INSERT INTO task_logs (id, job_id, task_name, level, "
                         "message, extra, logged_at, namespace) VALUES (?, ?, "
                         "?, ?, ?, ?, ?, DEFAULT)",
                         Dialect::kPostgres));
  EXPECT_EQ(pg.binds().size(), 7u);
  lite = task_logs::insert(Dialect::kSqlite, l);
  EXPECT_EQ(lite.text(),
            dialect_text("INSERT INTO task_logs (id, job_id, task_name, level, "
                         "message, extra, logged_at) VALUES (?, ?, ?, ?, ?, ?, "
                         "?)",
                         Dialect::kSqlite));
  // Neither extra nor namespace: the same six binds in both dialects.
  l.extra.reset();
  // Both forms are built from the same line again, so the binds can be compared directly and not
  // just counted.
  pg = task_logs::insert(Dialect::kPostgres, l);
  lite = task_logs::insert(Dialect::kSqlite, l);
  // The gap matters here: extra sits between message and logged_at, and the numbering must run on
  // across it. The placeholder after DEFAULT is $6, not $7, since numbers follow the binds and not
  // the columns.
  EXPECT_NE(pg.text().find("VALUES ($1, $2, $3, $4, $5, DEFAULT, $6, DEFAULT)"),
            std::string::npos);
  // The dialects differ in text alone; the values and their order must match.
  EXPECT_EQ(pg.binds(), lite.binds());
  EXPECT_EQ(lite.binds().size(), 6u);

  // A metric without a namespace.
  pg = task_metrics::insert(Dialect::kPostgres, metric("m", "t", 1));
  // Namespace is the last column, so the seven numbered placeholders run without a gap before
  // DEFAULT.
  EXPECT_NE(pg.text().find("VALUES ($1, $2, $3, $4, $5, $6, $7, DEFAULT)"),
            std::string::npos);
  lite = task_metrics::insert(Dialect::kSqlite, metric("m", "t", 1));
  EXPECT_EQ(lite.text(),
            dialect_text("INSERT INTO task_metrics (id, task_name, job_id, "
                         "wall_time_ns, memory_bytes, succeeded, recorded_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?)",
                         Dialect::kSqlite));

  // From here one expected text serves both dialects: it is written with ? and unquoted names, and
  // dialect_text gives the form for d.
  for (Dialect d : kBothDialects) {
    EXPECT_EQ(job_errors::insert(d, job_error("e", "j", 1, 2)).text(),
              dialect_text("INSERT INTO job_errors (id, job_id, attempt, "
                           "error, failed_at) VALUES (?, ?, ?, ?, ?)",
                           d));
    // Attempts come back ascending, while the replay listing below sorts by time descending;
    // callers that show a history depend on these opposite directions.
    EXPECT_EQ(
        job_errors::select_by_job_id(d, "j").text(),
        dialect_text("SELECT job_errors.id, job_errors.job_id, "
                     "job_errors.attempt, job_errors.error, "
                     "job_errors.failed_at FROM job_errors WHERE "
                     "(job_errors.job_id = ?) ORDER BY job_errors.attempt "
                     "ASC",
                     d));
    EXPECT_EQ(replay_history::select_by_original_job_id(d, "j").text(),
              dialect_text(
                  "SELECT replay_history.id, replay_history.original_job_id, "
                  "replay_history.replay_job_id, replay_history.replayed_at, "
                  "replay_history.original_result, "
                  "replay_history.replay_result, "
                  "replay_history.original_error, replay_history.replay_error "
                  "FROM replay_history WHERE (replay_history.original_job_id = "
                  "?) ORDER BY replay_history.replayed_at DESC",
                  d));
    // The batch size is a bound value and not a literal, hence the second placeholder after the
    // cutoff.
    EXPECT_EQ(job_errors::select_ids_failed_before(d, 1).text(),
              dialect_text("SELECT job_errors.id FROM job_errors WHERE "
                           "(job_errors.failed_at < ?) LIMIT ?",
                           d));
    // The count uses the same strict comparison as the purge select but has no LIMIT, so it covers
    // the whole window and not just one batch.
    EXPECT_EQ(task_metrics::count_recorded_before(d, 1).text(),
              dialect_text("SELECT COUNT(*) FROM task_metrics WHERE "
                           "(task_metrics.recorded_at < ?)",
                           d));
    // Index 0 is the cutoff and index 1 the batch size, in the order of the placeholders.
    EXPECT_EQ(task_logs::select_ids_logged_before(d, 1).binds()[1],
              SqlValue::bigint(500));
    // The two log selects share this column list. Its order is what from_rows has to decode, with
    // the nullable extra and namespace at positions 5 and 7.
    const std::string logs =
        "SELECT task_logs.id, task_logs.job_id, task_logs.task_name, "
        "task_logs.level, task_logs.message, task_logs.extra, "
        "task_logs.logged_at, task_logs.namespace FROM task_logs WHERE ";
    // Filters are joined from the left, so each further one wraps the earlier condition in another
    // pair of parentheses. With task, level and namespace given, three ANDs nest around the time
    // bound.
    EXPECT_EQ(
        task_logs::select_logged_since(d, 1, "t", "warn", "n", 10).text(),
        dialect_text(logs + "((((task_logs.logged_at >= ?) AND "
                            "(task_logs.task_name = ?)) AND (task_logs.level "
                            "= ?)) AND (task_logs.namespace = ?)) ORDER BY "
                            "task_logs.logged_at DESC LIMIT ?",
                     d));
    // An absent filter leaves neither a condition nor a placeholder. With the level alone, one AND
    // remains, and binds after it move up.
    EXPECT_EQ(
        task_logs::select_logged_since(d, 1, std::nullopt, "warn", std::nullopt,
                                       10)
            .text(),
        dialect_text(logs + "((task_logs.logged_at >= ?) AND (task_logs.level "
                            "= ?)) ORDER BY task_logs.logged_at DESC LIMIT ?",
                     d));
    EXPECT_EQ(
        task_logs::select_by_job_id(d, "j", "n").text(),
        dialect_text(logs + "((task_logs.job_id = ?) AND (task_logs.namespace "
                            "= ?)) ORDER BY task_logs.logged_at ASC",
                     d));
    // The metrics listing has the same optional filters but no LIMIT; a caller receives the whole
    // range since the lower bound.
    EXPECT_EQ(
        task_metrics::select_recorded_since(d, 1, "t", "n").text(),
        dialect_text("SELECT task_metrics.id, task_metrics.task_name, "
                     "task_metrics.job_id, task_metrics.wall_time_ns, "
                     "task_metrics.memory_bytes, task_metrics.succeeded, "
                     "task_metrics.recorded_at, task_metrics.namespace "
                     "FROM task_metrics WHERE (((task_metrics.recorded_at "
                     ">= ?) AND (task_metrics.task_name = ?)) AND "
                     "(task_metrics.namespace = ?)) ORDER BY "
                     "task_metrics.recorded_at DESC",
                     d));
  }
  // Set membership of the purge deletes.
  Statement set(Dialect::kSqlite);
  // On SQLite the set becomes one placeholder per id, so both the text and the number of binds
  // grow with the list.
  task_logs::id_in({"a", "b", "c"}).write(set);
  EXPECT_EQ(set.text(), "(`task_logs`.`id` IN (?, ?, ?))");
  EXPECT_EQ(set.binds().size(), 3u);
  Statement none(Dialect::kSqlite);
  job_errors::job_id_in({}).write(none);
  // An empty set becomes a condition that is false for every row, so a delete built on it removes
  // nothing.
  EXPECT_EQ(none.text(), "(1=0)");
  Statement any(Dialect::kPostgres);
  // PostgreSQL takes the set as one array parameter, so the text is the same for any length.
  // Comparison with ANY of an empty array is false, which gives the same result as (1=0).
  replay_history::original_job_id_in({}).write(any);
  EXPECT_EQ(any.text(), "(\"replay_history\".\"original_job_id\" = ANY($1))");
}

// window_start subtracts a number of seconds, times 1000, from a millisecond time, and clamps both
// the product and the difference to the 64-bit range. A wrapped result would turn a huge retention
// into a cutoff in the future.
TEST(HistoryWindows, WindowStartSaturates) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // 10'000 - 3 * 1000 = 7'000.
  EXPECT_EQ(window_start(10'000, 3), 7'000);
  EXPECT_EQ(window_start(10'000, 0), 10'000);
  EXPECT_EQ(window_start(1'000, kMax), 1'000 - kMax);  // seconds saturate
  // The product saturates at the maximum first; taking that from -1'000 would pass the minimum by
  // 999, so the difference is clamped too.
  EXPECT_EQ(window_start(-1'000, kMax / 10), kMin);
  // Here the product, 1000, is ordinary and only the subtraction leaves the range.
  EXPECT_EQ(window_start(kMin + 5, 1), kMin);
  // Negative seconds move the start forward: adding 1000 to a time 5 below the maximum clamps at
  // the top.
  EXPECT_EQ(window_start(kMax - 5, -1), kMax);
  // The product clamps to the minimum, whose negation is one more than the maximum, so the result
  // is the maximum.
  EXPECT_EQ(window_start(0, kMin), kMax);
}

// ---- on both databases -----------------------------------------------------

class History : public OnBoth {
 protected:
  // An insert must change exactly one row. On a mismatch the SQL text is printed and the test goes
  // on, since EXPECT does not stop it.
  void put(const Statement& st) { EXPECT_EQ(exec(st), 1) << st.text(); }
  void put_error(const JobError& e) { put(job_errors::insert(d(), e)); }
  void put_metric(const MetricEntry& m) { put(task_metrics::insert(d(), m)); }
  void put_log(const LogEntry& l) { put(task_logs::insert(d(), l)); }
  void put_replay(const ReplayHistoryEntry& r) {
    put(replay_history::insert(d(), r));
  }
};

TEST_P(History, JobErrorsOfAJobInAttemptOrder) {
  // Inserted as 3, 1, 2, so insertion order cannot pass for attempt order. The fourth row belongs
  // to another job and must not appear.
  put_error(job_error("e3", "j", 3, 30));
  put_error(job_error("e1", "j", 1, 10));
  put_error(job_error("e2", "j", 2, 20));
  put_error(job_error("x1", "other", 1, 10));
  auto errors =
      job_errors::from_rows(query(job_errors::select_by_job_id(d(), "j")));
  ASSERT_TRUE(errors.ok()) << errors.error().message();
  EXPECT_EQ(ids_of(*errors), (V{"e1", "e2", "e3"}));
  // Comparing the whole record also checks the error text and the time, which the id list does not
  // cover.
  EXPECT_EQ((*errors)[0], job_error("e1", "j", 1, 10));
  EXPECT_TRUE(query(job_errors::select_by_job_id(d(), "none")).empty());
}

TEST_P(History, ReplaysNewestFirstWithNullableColumns) {
  ReplayHistoryEntry bare{"r1",         "o",          "n1",
                          100,          std::nullopt, std::nullopt,
                          std::nullopt, std::nullopt};
  // The first result holds a zero byte, which a text-style bind could cut short, and the second is
  // present but empty.
  ReplayHistoryEntry full{
      "r2",           "o",     "n2",         300,
      Bytes{1, 0, 2}, Bytes{}, "was broken", "still broken"};
  ReplayHistoryEntry empty_result{
      "r3", "o", "n3", 200, Bytes{}, std::nullopt, std::nullopt, std::nullopt};
  // Times 100, 300, 200 in insertion order; the listing must return 300, 200, 100.
  for (const auto& r : {bare, full, empty_result}) put_replay(r);
  // This replay is the newest of the four, so it would come first if the filter on the original
  // job id did not hold.
  put_replay({"r4", "other", "n4", 999, std::nullopt, std::nullopt,
              std::nullopt, std::nullopt});
  auto replays = replay_history::from_rows(
      query(replay_history::select_by_original_job_id(d(), "o")));
  ASSERT_TRUE(replays.ok()) << replays.error().message();
  ASSERT_EQ(replays->size(), 3u);
  EXPECT_EQ((*replays)[0], full);
  EXPECT_EQ((*replays)[1],
            empty_result);  // empty bytes stay distinct from none
  EXPECT_EQ((*replays)[2], bare);
}

TEST_P(History, TaskLogsOfAJobAndTheLogQuery) {
  // Four lines at distinct times, inserted out of order. Three belong to job "j"; the fourth, on
  // job "k", is the newest and must stay out of the per-job listing.
  LogEntry a = log_line("a", "j", 300, "t1", "info", "n1");
  a.extra = R"({"k":1})";
  const LogEntry b = log_line("b", "j", 100, "t1", "warn");
  const LogEntry c = log_line("c", "j", 200, "t2", "info", "n1");
  const LogEntry e = log_line("e", "k", 400, "t1", "warn", "n2");
  for (const auto& l : {a, b, c, e}) put_log(l);

  // Returns a value, so it can't use ASSERT, which returns from a void function only. A decoding
  // error is recorded with EXPECT and an empty list is returned.
  auto logs = [&](const Statement& st) {
    auto rows = task_logs::from_rows(query(st));
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message());
    return rows.ok() ? *rows : std::vector<LogEntry>{};
  };
  // The lines of a job, oldest first; NULL extra and namespace read back.
  const auto of_j = logs(task_logs::select_by_job_id(d(), "j", std::nullopt));
  // Times 100, 200 and 300 give b, c, a: the reverse of the order the log query uses below.
  EXPECT_EQ(ids_of(of_j), (V{"b", "c", "a"}));
  EXPECT_EQ(of_j[0], b);
  EXPECT_EQ(of_j[2], a);
  // A namespace never matches a line without one.
  EXPECT_EQ(ids_of(logs(task_logs::select_by_job_id(d(), "j", "n1"))),
            (V{"c", "a"}));

  // Returns the ids of one log query. The default limit of 100 is well above the four stored
  // lines, so it cuts nothing unless a case passes its own.
  auto q = [&](std::int64_t since, std::optional<std::string> task,
               std::optional<std::string> level, std::optional<std::string> ns,
               std::int64_t limit = 100) {
    return ids_of(logs(
        task_logs::select_logged_since(d(), since, task, level, ns, limit)));
  };
  EXPECT_EQ(q(0, std::nullopt, std::nullopt, std::nullopt),
            (V{"e", "a", "c", "b"}));
  // Line c was logged at exactly 200, so its presence shows that the lower bound is inclusive.
  EXPECT_EQ(q(200, std::nullopt, std::nullopt, std::nullopt),
            (V{"e", "a", "c"}));
  EXPECT_EQ(q(0, "t1", std::nullopt, std::nullopt), (V{"e", "a", "b"}));
  EXPECT_EQ(q(0, std::nullopt, "warn", std::nullopt), (V{"e", "b"}));
  // Conditions combine with AND. Lines a, b and e have task t1, but only a is also "info" in n1.
  EXPECT_EQ(q(0, "t1", "info", "n1"), (V{"a"}));
  EXPECT_EQ(q(0, std::nullopt, "WARN", std::nullopt), V{});  // plain "="
  // The limit applies after the sort, so the two newest lines remain.
  EXPECT_EQ(q(0, std::nullopt, std::nullopt, std::nullopt, 2), (V{"e", "a"}));
  // A limit of zero means no rows, not an unlimited listing.
  EXPECT_EQ(q(0, std::nullopt, std::nullopt, std::nullopt, 0), V{});
}

TEST_P(History, MetricsListingNewestFirstWithoutLimit) {
  // Success and memory are changed from the builder's values, so the comparison below would notice
  // a column read back as a constant.
  MetricEntry failed = metric("m1", "t1", 100, "n1");
  failed.succeeded = false;
  failed.memory_bytes = 42;
  put_metric(failed);
  put_metric(metric("m2", "t1", 300));
  put_metric(metric("m3", "t2", 200, "n1"));
  put_metric(metric("m4", "t1", 50, "n1"));

  auto list = [&](std::int64_t since, std::optional<std::string> task,
                  std::optional<std::string> ns) {
    auto rows = task_metrics::from_rows(
        query(task_metrics::select_recorded_since(d(), since, task, ns)));
    EXPECT_TRUE(rows.ok()) << (rows.ok() ? "" : rows.error().message());
    return rows.ok() ? *rows : std::vector<MetricEntry>{};
  };
  // With the bound at 100, m1 at exactly 100 stays and m4 at 50 falls out.
  const auto all = list(100, std::nullopt, std::nullopt);
  EXPECT_EQ(ids_of(all), (V{"m2", "m3", "m1"}));  // lower bound inclusive
  EXPECT_EQ(all[2], failed);
  EXPECT_EQ(all[0], metric("m2", "t1", 300));  // NULL namespace read back
  // Lowering the bound to 0 brings m4 back, and the task filter drops m3.
  EXPECT_EQ(ids_of(list(0, "t1", std::nullopt)), (V{"m2", "m1", "m4"}));
  EXPECT_EQ(ids_of(list(0, "t1", "n1")), (V{"m1", "m4"}));
  EXPECT_EQ(ids_of(list(0, std::nullopt, "n1")), (V{"m3", "m1", "m4"}));
  // One past the newest time, 300, so nothing qualifies.
  EXPECT_TRUE(list(301, std::nullopt, std::nullopt).empty());
}

TEST_P(History, PurgeWindowsAndDryRunCountsAreStrict) {
  // For each table, one row lies one unit before the cutoff of 1000 and one exactly on it. Only
  // the first may be purged.
  put_error(job_error("e_old", "j", 1, 999));
  put_error(job_error("e_edge", "j", 2, 1000));
  put_metric(metric("m_old", "t", 999));
  put_metric(metric("m_edge", "t", 1000));
  put_log(log_line("l_old", "j", 999));
  put_log(log_line("l_edge", "j", 1000));
  EXPECT_EQ(texts(query(job_errors::select_ids_failed_before(d(), 1000))),
            (V{"e_old"}));
  EXPECT_EQ(texts(query(task_metrics::select_ids_recorded_before(d(), 1000))),
            (V{"m_old"}));
  EXPECT_EQ(texts(query(task_logs::select_ids_logged_before(d(), 1000))),
            (V{"l_old"}));
  // The dry-run counts must agree with the selects above, or a preview would announce a different
  // number of rows than the purge removes.
  EXPECT_EQ(count(job_errors::count_failed_before(d(), 1000)), 1);
  EXPECT_EQ(count(task_metrics::count_recorded_before(d(), 1000)), 1);
  EXPECT_EQ(count(task_logs::count_logged_before(d(), 1000)), 1);
  // Moving the cutoff by one takes in the row at 1000 as well.
  EXPECT_EQ(count(task_logs::count_logged_before(d(), 1001)), 2);
  EXPECT_EQ(count(job_errors::count_failed_before(d(), 0)), 0);
  // The log query's lower bound at the cutoff still lists the edge row.
  EXPECT_EQ(as_set(texts(query(task_logs::select_logged_since(
                d(), 1000, std::nullopt, std::nullopt, std::nullopt, 10)))),
            (std::set<std::string>{"l_edge"}));
}

TEST_P(History, PurgeBatchesTakeFiveHundredIdsAtATime) {
  // One transaction around the 1503 inserts avoids a commit for each row.
  raw("BEGIN");
  // 501 is one more than a batch holds, which forces a second, nearly empty batch. The rows share
  // time 5 and the cutoff is 6, so each lies in the window.
  for (int i = 0; i < 501; ++i) {
    put_log(log_line("p" + std::to_string(i), "j", 5));
    put_metric(metric("p" + std::to_string(i), "t", 5));
    put_error(job_error("p" + std::to_string(i), "j", i, 5));
  }
  raw("COMMIT");
  struct Table {
    const char* name;
    Statement window;
  };
  // Each window is built once and run three times. It carries its own cutoff and limit, so
  // progress comes only from the deletes between runs.
  const Table tables[] = {
      {"task_logs", task_logs::select_ids_logged_before(d(), 6)},
      {"task_metrics", task_metrics::select_ids_recorded_before(d(), 6)},
      {"job_errors", job_errors::select_ids_failed_before(d(), 6)}};
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    // The expected sizes of successive batches: a full one, the remainder, and the empty one that
    // tells a purge loop to stop.
    for (std::size_t want : {500u, 1u, 0u}) {
      const V ids = texts(query(t.window));
      EXPECT_EQ(ids.size(), want);
      // Delete exactly the returned ids, as a batch does.
      std::string list;
      // Two ids give 'p0', 'p1'. Plain quoting is enough because these ids consist of the letter p
      // and digits.
      for (const auto& id : ids)
        list += (list.empty() ? "'" : ", '") + id + "'";
      // The third pass returns no ids, and IN () is a syntax error on PostgreSQL, so the delete is
      // skipped.
      if (!list.empty()) {
        raw(std::string("DELETE FROM ") + t.name + " WHERE id IN (" + list +
            ")");
      }
    }
  }
}

// Runs each History test once per dialect, with dialect_name supplying the suffix of the test
// name.
INSTANTIATE_TEST_SUITE_P(Dialects, History, ::testing::ValuesIn(kBothDialects),
                         dialect_name);

}  // namespace
}  // namespace tovrin::sql
