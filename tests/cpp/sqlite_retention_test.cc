// SPDX-License-Identifier: Apache-2.0
// Archive listings, the retention preview and the purge sweeps on a real
// SQLite file: each sweep deletes exactly the expired rows of its table
// (past several full batches), the preview counts the same rows without
// deleting, and rows with their own TTL follow it, not the window.
#include "core/storage/sql/session.h"
#include "core/storage/statements/archived_jobs.h"
#include "core/storage/statements/dead_letters.h"
#include "core/storage/statements/job_errors.h"
#include "core/storage/statements/task_logs.h"
#include "core/storage/statements/task_metrics.h"
#include "tests/cpp/sqlite_side_fixture.h"

namespace tovrin::storage {
namespace {

// Checks which rows the retention sweeps delete, that the dry run predicts the same numbers, and
// how archived jobs are paged. Rows are written with the project's own insert statements through
// run_all(), not through the enqueue calls, so a test can choose their completion, failure or log
// time freely. history() fills three history tables at once, archived() only builds a job for an
// insert statement, and dead() builds and stores its entry. Tests take the preview before purging,
// since a purge removes the rows it would count.
constexpr sql::Dialect kSqlite = sql::Dialect::kSqlite;

class Retention : public testing_util::SqliteSideTest {
 protected:
  // Runs all statements in one write transaction on one session. An ASSERT in here ends only this
  // helper, not the calling test, but still marks that test as failed.
  void run_all(const std::vector<sql::Statement>& statements) const {
    auto lease = sql().session();
    ASSERT_TRUE(lease.ok());
    // The session belongs to the lease, so the lease has to stay in scope until the transaction
    // has ended.
    sqlops::Session& conn = **lease;
    Status done = sqlops::with_transaction(
        conn, sqlops::TxKind::kWrite, [&]() -> Status {
          for (const auto& st : statements) {
            // Returns the first error from the lambda, so later statements are not run and the
            // message reaches the assertion below.
            TOVRIN_TRY(sqlops::execute(conn, st));
          }
          return ok_status();
        });
    ASSERT_TRUE(done.ok()) << done.error().message();
  }
  // `n` log lines, metrics and job errors at `at`.
  void history(int n, std::int64_t at, const std::string& tag) const {
    std::vector<sql::Statement> st;
    for (int i = 0; i < n; ++i) {
      // The same id goes into all three tables. The tag in front lets a test find its rows with
      // LIKE 'old%'.
      const std::string id = tag + std::to_string(i);
      st.push_back(sql::task_logs::insert(
          kSqlite, LogEntry{id, "j", "t", "info", "m", std::nullopt, at, {}}));
      st.push_back(sql::task_metrics::insert(
          kSqlite, MetricEntry{id, "t", "j", 1, 0, true, at, {}}));
      st.push_back(
          sql::job_errors::insert(kSqlite, JobError{id, "j", 0, "e", at}));
    }
    run_all(st);
  }
  Job archived(const std::string& id, std::int32_t status,
               std::int64_t completed_at,
               std::optional<std::int64_t> ttl = {}) const {
    Job j;
    j.id = id;
    j.queue = "q";
    j.task_name = "t";
    j.status = static_cast<JobStatus>(status);
    // Creation and completion share one time, so a test has a single instant to reason about.
    j.created_at = completed_at;
    j.completed_at = completed_at;
    j.result_ttl_ms = ttl;
    return j;
  }
  void dead(const std::string& id, std::int64_t failed_at,
            std::optional<std::int64_t> ttl = {}) const {
    DeadJobEntry e;
    e.id = id;
    e.original_job_id = id;
    e.queue = "q";
    e.task_name = "t";
    e.failed_at = failed_at;
    e.result_ttl_ms = ttl;
    run_all({sql::dead_letter::insert(kSqlite, e)});
  }
  std::int64_t count(const std::string& table) const {
    return std::stoll(scalar("SELECT COUNT(*) FROM " + table));
  }
};

TEST_F(Retention, WindowPurgesDeleteExactlyTheExpiredRowsAcrossBatches) {
  history(1200, 1000, "old");   // three batches: 500, 500, 200
  history(7, 5000, "fresh");
  RetentionCutoffs cutoffs;
  // The fresh rows lie exactly on the cutoff of 5000 and must stay: only rows older than it
  // expire. The other two cutoffs remain unset.
  cutoffs.task_logs = cutoffs.task_metrics = cutoffs.job_errors = 5000;
  const RetentionCounts preview = db().dry_run_retention(cutoffs, 0).value();
  EXPECT_EQ(preview, (RetentionCounts{0, 0, 1200, 1200, 1200}));
  // The preview deletes nothing.
  EXPECT_EQ(count("task_logs"), 1207);
  // The result is the total over all batches, 500 + 500 + 200, not the size of the last one.
  EXPECT_EQ(db().purge_task_logs(5000).value(), 1200u);
  EXPECT_EQ(db().purge_metrics(5000).value(), 1200u);
  EXPECT_EQ(db().purge_job_errors(5000).value(), 1200u);
  for (const char* table : {"task_logs", "task_metrics", "job_errors"}) {
    EXPECT_EQ(count(table), 7) << table;
    EXPECT_EQ(scalar(std::string("SELECT COUNT(*) FROM ") + table +
                     " WHERE id LIKE 'old%'"),
              "0");
  }
  EXPECT_EQ(db().dry_run_retention(cutoffs, 0).value(), RetentionCounts{});
}

TEST_F(Retention, OwnTtlRowsFollowTheirTtlAndThePreviewAgrees) {
  const std::int64_t now = now_ms();
  std::vector<sql::Statement> st;
  st.push_back(sql::archived_jobs::insert(kSqlite, archived("old", 2, 1000)));
  st.push_back(sql::archived_jobs::insert(kSqlite, archived("recent", 2, now)));
  // Own TTL: kept however old while the TTL runs, gone once it has run out.
  st.push_back(sql::archived_jobs::insert(
      kSqlite, archived("ttl-live", 2, 1000, kMaxMillis)));
  // This TTL ran out at 1000 + 10 = 1010. Status 4 instead of 2 shows that this sweep is not
  // limited to complete jobs.
  st.push_back(sql::archived_jobs::insert(kSqlite,
                                          archived("ttl-done", 4, 1000, 10)));
  run_all(st);
  dead("d-old", 1000);
  dead("d-recent", now);
  // 1000 plus this TTL lies beyond kMaxMillis, and the row must still count as not yet expired.
  dead("d-ttl-live", 1000, kMaxMillis);
  dead("d-ttl-done", 1000, 10);

  // With no window set, only a TTL that has run out makes a row expire. That is one row in each
  // table; "old" and "d-old" have no TTL and stay.
  RetentionCutoffs none;
  EXPECT_EQ(db().dry_run_retention(none, now).value(),
            (RetentionCounts{1, 1, 0, 0, 0}));
  RetentionCutoffs windows;
  // The window now adds "old" and "d-old", which gives two in each table. The recent rows are
  // newer than now - 60000, and the long TTL protects the other old ones.
  windows.archived_jobs = windows.dead_letter = now - 60000;
  const RetentionCounts preview = db().dry_run_retention(windows, now).value();
  EXPECT_EQ(preview, (RetentionCounts{2, 2, 0, 0, 0}));

  EXPECT_EQ(db().purge_completed_with_ttl(windows.archived_jobs).value(),
            preview.archived_jobs);
  EXPECT_EQ(db().purge_dead_with_ttl(windows.dead_letter).value(),
            preview.dead_letter);
  // The inner query sorts because group_concat by itself promises no order.
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM "
                   "archived_jobs ORDER BY id)"),
            "recent,ttl-live");
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM (SELECT id FROM dead_letter "
                   "ORDER BY id)"),
            "d-recent,d-ttl-live");
}

TEST_F(Retention, PurgeCompletedTakesOnlyCompleteJobsAndTheirHistory) {
  // Both jobs are old enough, so only the status decides that "c" goes and "x" stays. The log line
  // is dated 9999, after the cutoff of 2000, and is deleted because its job is.
  run_all({sql::archived_jobs::insert(kSqlite, archived("c", 2, 1000)),
           sql::archived_jobs::insert(kSqlite, archived("x", 4, 1000)),
           sql::task_logs::insert(kSqlite, LogEntry{"l", "c", "t", "info", "m",
                                                    std::nullopt, 9999, {}})});
  dead("d1", 1000);
  dead("d2", 3000);
  EXPECT_EQ(db().purge_completed(2000).value(), 1u);
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM archived_jobs"), "x");
  EXPECT_EQ(count("task_logs"), 0);
  EXPECT_EQ(db().purge_dead(2000).value(), 1u);
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM dead_letter"), "d2");
}

TEST_F(Retention, ArchiveListingsPageByCompletionThenId) {
  std::vector<sql::Statement> st;
  // "b" and "c" completed at the same time, so the id has to decide between them, the larger one
  // first.
  for (auto [id, at] : {std::pair{"a", 100}, {"b", 200}, {"c", 200}, {"d", 300}}) {
    st.push_back(sql::archived_jobs::insert(kSqlite, archived(id, 2, at)));
  }
  run_all(st);
  EXPECT_TRUE(db().list_archived_after(0, std::nullopt, std::nullopt)->empty());
  std::vector<std::string> seen;
  std::optional<ArchivedCursor> cursor;
  for (;;) {
    auto page = db().list_archived_after(3, cursor, std::nullopt).value();
    if (page.empty()) break;
    for (const Job& j : page) seen.push_back(j.id);
    // The cursor carries time and id, since the time alone would not tell rows with equal times
    // apart. The first page is d, c, b and leaves the cursor at (200, "b"); the second holds a,
    // and the third is empty and ends the loop.
    cursor = ArchivedCursor{*page.back().completed_at, page.back().id};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"d", "c", "b", "a"}));
  // Limit 2 and offset 1 skip "d" and return "c" and "b", both completed at 200.
  auto first = db().list_archived(2, 1, std::nullopt).value();
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].completed_at, 200);
  EXPECT_TRUE(first[0].payload.empty());
}

}  // namespace
}  // namespace tovrin::storage
