// SPDX-License-Identifier: Apache-2.0
// Archive listings, the retention preview and the purge sweeps on every
// backend: each sweep deletes exactly the expired rows of its table (past
// several full batches), the preview counts the same rows without deleting,
// and rows with their own TTL follow it, not the window.
#include <algorithm>
#include <functional>

#include "tests/cpp/storage_fixture.h"

namespace tovrin::storage {
namespace {

// Scope for the sweeps that are not limited to one namespace; ScopedSweepsKeepToTheirNamespace
// builds its own narrower scopes instead.
const PurgeScope kEvery = PurgeScope::everything();

// Fixture that builds rows with hand-picked timestamps, so what counts as expired follows from the
// numbers in each test, and reads back the surviving ids to show which rows a sweep took.
class StorageRetentionTest : public testing_util::StorageTest {
 protected:
  // `n` log lines, metrics and job errors (all of job "j") at `at`.
  Status history(int n, std::int64_t at, const std::string& tag) const {
    std::vector<LogEntry> logs;
    std::vector<MetricEntry> metrics;
    std::vector<JobError> errors;
    for (int i = 0; i < n; ++i) {
      // The same id goes into all three tables, so one tag prefix tells the survivors of a call
      // apart everywhere. Two calls within a test need different tags, or their ids would repeat.
      const std::string id = tag + std::to_string(i);
      logs.push_back(LogEntry{id, "j", "t", "info", "m", std::nullopt, at, {}});
      metrics.push_back(MetricEntry{id, "t", "j", 1, 0, true, at, {}});
      errors.push_back(JobError{id, "j", 0, "e", at});
    }
    return insert_history(logs, metrics, errors);
  }
  // `status` is the raw number behind JobStatus. Without `ttl` the row is subject to the window
  // alone; with it, `ttl` is a lifetime in milliseconds that starts at `completed_at`.
  static Job archived(const std::string& id, std::int32_t status,
                      std::int64_t completed_at,
                      std::optional<std::int64_t> ttl = {}) {
    Job j;
    j.id = id;
    j.queue = "q";
    j.task_name = "t";
    j.status = static_cast<JobStatus>(status);
    j.created_at = completed_at;
    j.completed_at = completed_at;
    j.result_ttl_ms = ttl;
    return j;
  }
  static DeadJobEntry dead(const std::string& id, std::int64_t failed_at,
                           std::optional<std::int64_t> ttl = {}) {
    DeadJobEntry e;
    e.id = id;
    e.original_job_id = id;
    e.queue = "q";
    e.task_name = "t";
    e.failed_at = failed_at;
    e.result_ttl_ms = ttl;
    return e;
  }
  // The ids of the log lines, metrics and job errors, table by table.
  Result<std::vector<std::vector<std::string>>> history_ids() const {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<LogEntry> logs,
                            db().query_task_logs({}, {}, 0, 1 << 30, {}));
    TOVRIN_ASSIGN_OR_RETURN(std::vector<MetricEntry> metrics,
                            db().get_metrics(std::nullopt, 0, std::nullopt));
    // Only errors of job "j" are read, the job history() files them under. Errors inserted for
    // other jobs do not show up in the third list.
    TOVRIN_ASSIGN_OR_RETURN(std::vector<JobError> errors,
                            db().get_job_errors("j", std::nullopt));
    std::vector<std::vector<std::string>> out(3);
    for (const auto& l : logs) out[0].push_back(l.id);
    for (const auto& m : metrics) out[1].push_back(m.id);
    for (const auto& e : errors) out[2].push_back(e.id);
    return out;
  }
  // The ids of the archived jobs and of the dead letters, sorted.
  Result<std::string> archived_ids() const {
    // The limit of 1 << 30 is far above the number of rows inserted here, so the listing is never
    // cut short.
    TOVRIN_ASSIGN_OR_RETURN(std::vector<Job> jobs,
                            db().list_archived(1 << 30, 0, std::nullopt));
    std::vector<std::string> ids;
    for (const Job& j : jobs) ids.push_back(j.id);
    return joined(std::move(ids));
  }
  Result<std::string> dead_ids() const {
    TOVRIN_ASSIGN_OR_RETURN(std::vector<DeadJobEntry> entries,
                            db().dead_letters(1 << 30, 0, std::nullopt));
    std::vector<std::string> ids;
    for (const DeadJobEntry& e : entries) ids.push_back(e.id);
    return joined(std::move(ids));
  }
  // Sorting first makes the comparisons independent of listing order: {"ttl-live", "recent"} gives
  // "recent,ttl-live". No ids give an empty string.
  static std::string joined(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    std::string out;
    for (const std::string& id : ids) out += (out.empty() ? "" : ",") + id;
    return out;
  }
};

TEST_P(StorageRetentionTest,
       WindowPurgesDeleteExactlyTheExpiredRowsAcrossBatches) {
  MUST(history(1200, 1000, "old"));  // three batches: 500, 500, 200
  // The SQL engines keep a row stamped at the cutoff; Redis purges its log
  // and metric indexes up to and including it.
  MUST(history(7, is_redis() ? 5001 : 5000, "fresh"));
  RetentionCutoffs cutoffs;
  // The archived-job and dead-letter windows stay unset, which is why the first two counts of the
  // preview below are 0.
  cutoffs.task_logs = cutoffs.task_metrics = cutoffs.job_errors = 5000;
  const RetentionCounts preview = MUST(db().dry_run_retention(cutoffs, 0));
  EXPECT_EQ(preview, (RetentionCounts{0, 0, 1200, 1200, 1200}));
  // The preview deletes nothing.
  EXPECT_EQ(MUST(history_ids())[0].size(), 1207u);
  // Each purge is called once and must return the total over all its batches, not the size of the
  // last one.
  EXPECT_EQ(MUST(db().purge_task_logs(5000, kEvery)), 1200u);
  EXPECT_EQ(MUST(db().purge_metrics(5000, kEvery)), 1200u);
  EXPECT_EQ(MUST(db().purge_job_errors(5000, kEvery)), 1200u);
  const auto left = MUST(history_ids());
  for (std::size_t table = 0; table < left.size(); ++table) {
    EXPECT_EQ(left[table].size(), 7u) << table;
    for (const std::string& id : left[table]) {
      EXPECT_TRUE(id.starts_with("fresh")) << table << " kept " << id;
    }
  }
  // With only the fresh rows left the preview counts nothing, so it draws the line at the cutoff
  // where the purges do, on either kind of backend.
  EXPECT_EQ(MUST(db().dry_run_retention(cutoffs, 0)), RetentionCounts{});
}

TEST_P(StorageRetentionTest, OwnTtlRowsFollowTheirTtlAndThePreviewAgrees) {
  // The local variable hides the fixture's method of the same name, hence `this->`. One fixed
  // instant is used for the rows, the windows and the preview.
  const std::int64_t now = this->now();
  // Own TTL: kept however old while the TTL runs, gone once it has run out.
  MUST(insert_archived({archived("old", 2, 1000), archived("recent", 2, now),
                        archived("ttl-live", 2, 1000, kMaxMillis),
                        archived("ttl-done", 4, 1000, 10)}));
  MUST(insert_dead_letters({dead("d-old", 1000), dead("d-recent", now),
                            dead("d-ttl-live", 1000, kMaxMillis),
                            dead("d-ttl-done", 1000, 10)}));

  // With no window set, only rows whose own TTL has run out count: "ttl-done" and "d-ttl-done"
  // expired at 1000 + 10 = 1010. "old" has no TTL and stays.
  RetentionCutoffs none;
  EXPECT_EQ(MUST(db().dry_run_retention(none, now)),
            (RetentionCounts{1, 1, 0, 0, 0}));
  RetentionCutoffs windows;
  // The window adds "old" and "d-old" to the two expired TTL rows, giving 2 and 2. The "ttl-live"
  // rows are just as old but are not counted, because their own TTL replaces the window.
  windows.archived_jobs = windows.dead_letter = now - 60000;
  const RetentionCounts preview = MUST(db().dry_run_retention(windows, now));
  EXPECT_EQ(preview, (RetentionCounts{2, 2, 0, 0, 0}));

  // Unlike the preview, the purges are not handed the current time. The rows lie far enough from
  // each boundary that the time passing between the calls cannot change the counts.
  EXPECT_EQ(MUST(db().purge_completed_with_ttl(windows.archived_jobs, kEvery)),
            preview.archived_jobs);
  EXPECT_EQ(MUST(db().purge_dead_with_ttl(windows.dead_letter, kEvery)),
            preview.dead_letter);
  EXPECT_EQ(MUST(archived_ids()), "recent,ttl-live");
  EXPECT_EQ(MUST(dead_ids()), "d-recent,d-ttl-live");
}

// These tests arrange with raw SQL live rows in states no operation writes;
// they run on the SQL kinds.
class StorageRetentionSqlTest : public StorageRetentionTest {};

TEST_P(StorageRetentionSqlTest, HeldBackRowsNeverStallTheSweep) {
  // 600 failed jobs that Pending jobs still wait for, then 700 purgeable
  // ones: more held rows than a whole batch selects.
  std::vector<Job> rows;
  for (int i = 0; i < 600; ++i) {
    rows.push_back(archived("held" + std::to_string(i), 3, 1000));
  }
  for (int i = 0; i < 700; ++i) {
    rows.push_back(archived("gone" + std::to_string(i), 4, 1000));
  }
  // This row has run out its own TTL and is held as well, so the hold is also checked for rows
  // that expire by TTL rather than by window.
  rows.push_back(archived("ttl-held", 5, 1000, 10));
  MUST(insert_archived(rows));
  std::string edges;
  for (int i = 0; i < 600; ++i) {
    const std::string n = std::to_string(i);
    // Status 0 is Pending: each of these live jobs is about to depend on one held job.
    MUST(
        arrange("INSERT INTO jobs (id, task_name, payload, status, "
                "created_at, scheduled_at) VALUES ('wait" +
                n + "', 't', '', 0, 1, 1)"));
    // Builds one tuple per held job for a single INSERT, for example ('e7', 'wait7', 'held7'): job
    // wait7 waits for held7.
    edges += std::string(edges.empty() ? "" : ", ") + "('e" + n + "', 'wait" +
             n + "', 'held" + n + "')";
  }
  // The leading comma relies on the loop having added tuples already. "wait0" now waits for two
  // jobs, "held0" and "ttl-held".
  edges += ", ('ettl', 'wait0', 'ttl-held')";
  MUST(
      arrange("INSERT INTO job_dependencies (id, job_id, depends_on_job_id) "
              "VALUES " +
              edges));

  RetentionCutoffs windows;
  windows.archived_jobs = 5000;
  // Of the 1301 archived rows only the 700 "gone" ones count; the 600 held jobs and "ttl-held" are
  // left out of the preview too.
  EXPECT_EQ(MUST(db().dry_run_retention(windows, now())).archived_jobs, 700u);
  // One call sweeps every eligible row, whatever the held ones do.
  EXPECT_EQ(MUST(db().purge_completed_with_ttl(5000, kEvery)), 700u);
  const std::string left = MUST(archived_ids());
  EXPECT_EQ(left.find("gone"), std::string::npos);
  EXPECT_NE(left.find("ttl-held"), std::string::npos);
  // A second sweep finds nothing: the first left no eligible row behind, and the held rows are
  // still held.
  EXPECT_EQ(MUST(db().purge_completed_with_ttl(5000, kEvery)), 0u);
}

TEST_P(StorageRetentionTest,
       PurgeCompletedTakesOnlyCompleteJobsAndTheirHistory) {
  // Both jobs are older than the cutoff of 2000, so only their status can explain why "x"
  // survives.
  MUST(insert_archived({archived("c", 2, 1000), archived("x", 4, 1000)}));
  // The log line is stamped 9999, well after the cutoff, so where it disappears it went with its
  // job "c" and not because of its age.
  MUST(insert_history(
      {LogEntry{"l", "c", "t", "info", "m", std::nullopt, 9999, {}}}, {}, {}));
  MUST(insert_dead_letters({dead("d1", 1000), dead("d2", 3000)}));
  EXPECT_EQ(MUST(db().purge_completed(2000)), 1u);
  EXPECT_EQ(MUST(archived_ids()), "x");
  // Redis leaves task logs to their own retention.
  EXPECT_EQ(MUST(db().query_task_logs({}, {}, 0, 100, {})).empty(), has_sql());
  EXPECT_EQ(MUST(db().purge_dead(2000)), 1u);
  EXPECT_EQ(MUST(dead_ids()), "d2");
}

TEST_P(StorageRetentionSqlTest, ScopedSweepsKeepToTheirNamespace) {
  // One expired row per table in "a", "b" and no namespace; job errors
  // follow their job (archived, or live in `jobs`), and one has no job.
  std::vector<Job> jobs;
  std::vector<DeadJobEntry> dead_letters;
  std::vector<LogEntry> logs;
  std::vector<MetricEntry> metrics;
  std::vector<JobError> errors;
  for (std::optional<std::string> ns :
       {std::optional<std::string>("a"), std::optional<std::string>("b"),
        std::optional<std::string>()}) {
    // Rows without a namespace get the tag "n", so each table holds the ids "a", "b" and "n".
    const std::string tag = ns.value_or("n");
    jobs.push_back(archived(tag, 2, 1000));
    jobs.back().namespace_ = ns;
    dead_letters.push_back(dead(tag, 1000));
    dead_letters.back().namespace_ = ns;
    logs.push_back(
        LogEntry{tag, tag, "t", "info", "m", std::nullopt, 1000, ns});
    metrics.push_back(MetricEntry{tag, "t", tag, 1, 0, true, 1000, ns});
    errors.push_back(JobError{tag, tag, 0, "e", 1000});
  }
  // A JobError has no namespace field, so a scoped sweep must find it through its job. "live-b"
  // gets a live job in "b" below; "orphan" names a job found in neither table.
  errors.push_back(JobError{"live-b", "live-b", 0, "e", 1000});
  errors.push_back(JobError{"orphan", "gone", 0, "e", 1000});
  MUST(insert_archived(jobs));
  MUST(insert_dead_letters(dead_letters));
  MUST(insert_history(logs, metrics, errors));
  MUST(
      arrange("INSERT INTO jobs (id, task_name, payload, status, created_at, "
              "scheduled_at, namespace) VALUES ('live-b', 't', '', 1, 1, 1, "
              "'b')"));

  // Rows without a namespace add no entry to the list, and the argument caps its length.
  EXPECT_EQ(MUST(db().retention_namespaces(10)),
            (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(MUST(db().retention_namespaces(1)), std::vector<std::string>{"a"});

  const PurgeScope b = PurgeScope::in_namespace("b");
  // These two differ: `none` selects rows whose namespace is absent, while `unowned` selects job
  // errors that no job accounts for.
  const PurgeScope none = PurgeScope::in_namespace(std::nullopt);
  const PurgeScope unowned = PurgeScope::unowned();
  // The cases run in order on the same rows, and the order matters. Errors are swept before
  // archived jobs because they take their namespace from the job: with job "b" already gone, the
  // first case could not count 2.
  struct Case {
    const char* name;
    std::function<Result<std::uint64_t>()> sweep;
    std::uint64_t deleted;
  } cases[] = {
      {"errors of b: its archived and its live job",
       [&] { return db().purge_job_errors(5000, b); }, 2},
      {"errors without a namespace",
       [&] { return db().purge_job_errors(5000, none); }, 1},
      {"errors no job owns",
       [&] { return db().purge_job_errors(5000, unowned); }, 1},
      {"archived jobs of b",
       [&] { return db().purge_completed_with_ttl(5000, b); }, 1},
      {"archived jobs without a namespace",
       [&] { return db().purge_completed_with_ttl(5000, none); }, 1},
      {"no archived job is unowned",
       [&] { return db().purge_completed_with_ttl(5000, unowned); }, 0},
      {"dead letters of b", [&] { return db().purge_dead_with_ttl(5000, b); },
       1},
      {"dead letters without a namespace",
       [&] { return db().purge_dead_with_ttl(std::nullopt, none); }, 0},
      {"logs without a namespace",
       [&] { return db().purge_task_logs(5000, none); }, 1},
      {"metrics of b", [&] { return db().purge_metrics(5000, b); }, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MUST(c.sweep()), c.deleted) << c.name;
  }
  EXPECT_EQ(MUST(archived_ids()), "a");
  // "n" is still here because its sweep had no window and the entry has no TTL of its own, so
  // nothing made it expire.
  EXPECT_EQ(MUST(dead_ids()), "a,n");
  const auto left = MUST(history_ids());
  // The log of "b" and the metric of "n" outlive their archived jobs, which earlier cases deleted:
  // purge_completed_with_ttl leaves both to their own sweeps.
  EXPECT_EQ(joined(left[0]), "a,b");  // logs
  EXPECT_EQ(joined(left[1]), "a,n");  // metrics
  if (has_sql()) {
    // Read straight from the table, since history_ids() sees only errors of job "j". Five errors
    // minus 2, 1 and 1 leave the one of "a".
    EXPECT_EQ(peek_scalar("SELECT COUNT(*) FROM job_errors"), "1");
    EXPECT_EQ(peek_scalar("SELECT id FROM job_errors"), "a");
  }
}

TEST_P(StorageRetentionTest, ArchiveListingsPageByCompletionThenId) {
  std::vector<Job> jobs;
  // "b" and "c" complete at the same time, so only the id can order them.
  for (auto [id, at] :
       {std::pair{"a", 100}, {"b", 200}, {"c", 200}, {"d", 300}}) {
    jobs.push_back(archived(id, 2, at));
  }
  MUST(insert_archived(jobs));
  EXPECT_TRUE(
      MUST(db().list_archived_after(0, std::nullopt, std::nullopt)).empty());
  std::vector<std::string> seen;
  std::optional<ArchivedCursor> cursor;
  // Pages of three come back as d, c, b and then a; the empty third page ends the loop. The cursor
  // is the last row seen, here {200, "b"}, and the next page starts strictly after it, so no row
  // is repeated or skipped.
  for (;;) {
    auto page = MUST(db().list_archived_after(3, cursor, std::nullopt));
    if (page.empty()) break;
    for (const Job& j : page) seen.push_back(j.id);
    cursor = ArchivedCursor{*page.back().completed_at, page.back().id};
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"d", "c", "b", "a"}));
  // Limit 2 and offset 1 skip "d" and return the two rows completed at 200.
  auto first = MUST(db().list_archived(2, 1, std::nullopt));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0].completed_at, 200);
  EXPECT_TRUE(first[0].payload.empty());
}

// Each parameterized fixture needs its own instantiation. Deriving from StorageRetentionTest does
// not repeat its tests in the SQL suite, which runs only those declared for it.
TOVRIN_ALL_BACKENDS(StorageRetentionTest);
TOVRIN_SQL_BACKENDS(StorageRetentionSqlTest);

}  // namespace
}  // namespace tovrin::storage
