// SPDX-License-Identifier: Apache-2.0
// The retention purge sweep: the batch loop with a scripted fake batch (end
// on a short batch, stop on an error, the 200-batch cap and its warning,
// the two phases), then real sweeps on SQLite and PostgreSQL over expired
// job errors and archived jobs with their related rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/storage/sql/purge_sweep.h"
#include "core/storage/statements/archived_jobs.h"
#include "core/storage/statements/job_dependencies.h"
#include "core/storage/statements/job_errors.h"
#include "core/storage/statements/jobs.h"
#include "tests/cpp/log_capture.h"
#include "tests/cpp/sql_dialect_fixture.h"

namespace tovrin::sql {
namespace {

// A batch that returns the scripted counts in order (kFail: a storage
// error), then 0.
constexpr std::int64_t kFail = -1;
// The returned function keeps a pointer to this object, so the object must outlive the sweep; in
// exchange the test can read `calls` afterwards.
struct FakeBatch {
  std::vector<std::int64_t> script;
  std::size_t calls = 0;
  purge::Batch fn() {
    return [this]() -> Result<std::uint64_t> {
      // Counted before the outcome is known, so a failing call and a call past the end of the
      // script count too.
      const std::size_t i = calls++;
      if (i >= script.size()) return std::uint64_t{0};
      if (script[i] == kFail) return CoreError::storage("disk I/O error");
      return static_cast<std::uint64_t>(script[i]);
    };
  }
};

// Joins target and message with a space into one owned string, since the views need not stay valid
// after the call.
struct Warnings {
  std::vector<std::string> lines;
  purge::Warn fn() {
    return [this](std::string_view target, std::string_view message) {
      lines.push_back(std::string(target) + " " + std::string(message));
    };
  }
};

TEST(PurgeSweep, EndsOnAShortBatchAndStopsOnAnError) {
  Warnings warn;
  // Two full batches of 500 keep the sweep going; 300 is below the batch size and ends it, so
  // there is no fourth call.
  FakeBatch three{{500, 500, 300}};
  EXPECT_EQ(purge::sweep(three.fn(), warn.fn()).value(), 1300u);
  EXPECT_EQ(three.calls, 3u);

  // A full batch cannot tell whether rows remain, which is why the second call is needed.
  FakeBatch exact{{500}};  // a full batch, then an empty one
  EXPECT_EQ(purge::sweep(exact.fn(), warn.fn()).value(), 500u);
  EXPECT_EQ(exact.calls, 2u);

  // The last 500 must stay unread. The caller gets the error alone, without the 500 rows counted
  // before it.
  FakeBatch failing{{500, kFail, 500}};
  auto r = purge::sweep(failing.fn(), warn.fn());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "storage error: disk I/O error");
  EXPECT_EQ(failing.calls, 2u);
  EXPECT_TRUE(warn.lines.empty());
}

TEST(PurgeSweep, CapStopsAfter200FullBatchesWithTheWarning) {
  Warnings warn;
  // The script is longer than the cap, so it is the cap that ends the sweep: 200 batches of 500
  // make 100000 rows, and 100 scripted batches are left.
  FakeBatch endless{std::vector<std::int64_t>(300, 500)};
  EXPECT_EQ(purge::sweep(endless.fn(), warn.fn()).value(), 100000u);
  EXPECT_EQ(endless.calls, 200u);
  EXPECT_EQ(warn.lines, (std::vector<std::string>{
                            "tovrin_core::storage::sql_common::purge purge "
                            "sweep stopped at the 200-batch cap after 100000 "
                            "rows; the backlog resumes next tick"}));
}

TEST(PurgeSweep, TheCapWarningGoesThroughTheNativeLogger) {
  testing_util::LogCapture& capture = testing_util::LogCapture::get();
  const std::string target(purge::kLogTarget);
  // The capture is shared with other tests, so the check counts from the records already there
  // instead of expecting exactly one.
  const std::size_t before = capture.with_target(target).size();
  // Exactly as many full batches as the cap allows: the warning comes although the script has
  // nothing left, because the sweep does not look for a further batch.
  FakeBatch endless{std::vector<std::int64_t>(200, 500)};
  EXPECT_EQ(purge::sweep(endless.fn()).value(), 100000u);
  auto records = capture.with_target(target);
  ASSERT_EQ(records.size(), before + 1);
  EXPECT_EQ(records.back().level, log::Level::kWarn);
  EXPECT_EQ(records.back().message, purge::cap_warning(100000));
}

TEST(PurgeSweep, TwoPhasesAddUpAndAnErrorSkipsPhaseTwo) {
  Warnings warn;
  // Phase one ends on its short batch of 20 with 520 rows, and phase two adds 7.
  FakeBatch p1{{500, 20}}, p2{{7}};
  auto b1 = p1.fn();
  EXPECT_EQ(purge::two_phase_sweep(&b1, p2.fn(), warn.fn()).value(), 527u);

  FakeBatch only{{9}};
  // A null first phase is allowed and adds nothing to the sum.
  EXPECT_EQ(purge::two_phase_sweep(nullptr, only.fn(), warn.fn()).value(), 9u);

  FakeBatch bad{{kFail}}, never{{1}};
  auto bb = bad.fn();
  EXPECT_FALSE(purge::two_phase_sweep(&bb, never.fn(), warn.fn()).ok());
  EXPECT_EQ(never.calls, 0u);
}

class PurgeOnDb : public DialectTest {
 protected:
  // Runs `body` in one write transaction on the test's session. A value commits it and an error
  // rolls it back, so each batch stands or falls alone.
  template <class Body>
  Result<std::uint64_t> in_txn(Body&& body) {
    storage::sqlops::Session& s = session();
    return storage::sqlops::with_transaction(
        s, storage::sqlops::TxKind::kWrite,
        [&]() -> Result<std::uint64_t> { return body(s); });
  }
  std::int64_t count(const std::string& table) {
    Select s{.columns = {Expr::count_star()}, .table = table};
    auto rows = query(render(s, d()));
    // The -1 for an empty result can't be mistaken for a real count, which is zero or more.
    return rows.empty() ? -1 : rows[0].bigint(0).value();
  }
};

TEST_P(PurgeOnDb, SweepDeletes1300ExpiredRowsInThreeBatches) {
  // The recursive query yields 1 to 1300, giving ids e1 to e1300 with failed_at 10. That is below
  // the cutoff of 500 used here, while the row 'fresh' at 1000 lies above it.
  raw("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 1300) INSERT INTO job_errors (id, job_id, attempt, error, "
      "failed_at) SELECT 'e' || i, 'j', 1, 'boom', 10 FROM n");
  raw("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) "
      "VALUES ('fresh', 'j', 1, 'boom', 1000)");
  auto select_expired = [this] {
    Select s{.columns = {Expr::column("job_errors", "id")},
             .table = "job_errors",
             .where = Expr::compare(Expr::column("job_errors", "failed_at"),
                                    CompareOp::kLt,
                                    Expr::value(SqlValue::bigint(500)))};
    // The limit is what makes this a batch. Rows deleted by one batch no longer match, so the same
    // query then finds the next ones: 500, 500 and 300.
    s.limit = purge::kBatchSize;
    return render(s, d());
  };
  int batches = 0;
  auto batch = [&]() {
    ++batches;
    return in_txn([&](storage::sqlops::Session& run) {
      return purge::delete_selected(run, select_expired(),
                                    job_errors::delete_id_in);
    });
  };
  EXPECT_EQ(purge::sweep(batch).value(), 1300u);
  EXPECT_EQ(batches, 3);
  EXPECT_EQ(count("job_errors"), 1);

  // A batch that fails rolls back what it did and ends the sweep.
  raw("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) "
      "VALUES ('old', 'j', 1, 'boom', 1)");
  auto failing = [&]() {
    return in_txn([&](storage::sqlops::Session& run) -> Result<std::uint64_t> {
      auto deleted = purge::delete_selected(run, select_expired(),
                                            job_errors::delete_id_in);
      // The delete does take effect inside the transaction; the error returned after it is what
      // undoes it. Both 'old' and 'fresh' are therefore counted at the end.
      EXPECT_EQ(deleted.value(), 1u);
      return CoreError::storage("injected");
    });
  };
  EXPECT_FALSE(purge::sweep(failing).ok());
  EXPECT_EQ(count("job_errors"), 2);
}

TEST_P(PurgeOnDb, RelatedRowsGoWithTheArchivedJobsButNotADependentsGuard) {
  auto archived = [&](std::string id, JobStatus status) {
    Job j;
    j.id = std::move(id);
    j.queue = "q";
    j.task_name = "t";
    j.status = status;
    j.completed_at = 5;
    exec(archived_jobs::insert(d(), j));
  };
  archived("done", JobStatus::kComplete);
  archived("failed", JobStatus::kFailed);
  archived("failed-free", JobStatus::kFailed);
  Job waiting;
  waiting.id = "waiting";
  waiting.queue = "q";
  waiting.task_name = "t";
  exec(jobs::insert(d(), waiting));  // Pending, waits for "failed"
  // Each edge names the waiting job first and then the job it depends on. Only 'failed' is held
  // back by its dependent: 'done' is Complete, so the edge from the Pending job does not keep it,
  // and no job waits for 'failed-free'.
  exec(job_dependencies::insert(d(), "d1", "waiting", "failed"));
  exec(job_dependencies::insert(d(), "d2", "waiting", "done"));
  exec(job_dependencies::insert(d(), "d3", "failed-free", "x"));
  raw("INSERT INTO job_errors (id, job_id, attempt, error, failed_at) VALUES "
      "('e1', 'done', 1, 'boom', 1), ('e2', 'failed-free', 1, 'boom', 1)");

  auto removed = in_txn([&](storage::sqlops::Session& run) {
    return purge::purge_job_related_rows(run, {"done", "failed", "failed-free"},
                                         /*with_history=*/true);
  });
  // Counts archived jobs, not related rows: 'done' and 'failed-free' go, and their two edges and
  // two errors are not added.
  EXPECT_EQ(removed.value(), 2u);
  // The failed job a Pending job waits for stays, with its edge.
  EXPECT_EQ(count("archived_jobs"), 1);
  EXPECT_EQ(texts(query(job_dependencies::select_dependencies_of(d(), "waiting"))),
            (std::vector<std::string>{"failed"}));
  // Just d1 is left. d2 went with 'done', the job it points to, and d3 with 'failed-free', the job
  // it starts from, so edges are removed from both ends.
  EXPECT_EQ(count("job_dependencies"), 1);
  EXPECT_EQ(count("job_errors"), 0);
  // An empty id list is a valid call that removes nothing.
  EXPECT_EQ(in_txn([&](storage::sqlops::Session& run) {
              return purge::purge_job_related_rows(run, {}, true);
            }).value(),
            0u);
}

INSTANTIATE_TEST_SUITE_P(Dialects, PurgeOnDb,
                         ::testing::Values(Dialect::kSqlite, Dialect::kPostgres),
                         dialect_name);

}  // namespace
}  // namespace tovrin::sql
