// SPDX-License-Identifier: Apache-2.0
// The job statements run on a migrated SQLite file and on the PostgreSQL
// test server (TOVRIN_TEST_PG_URL; skipped when unset, one schema per test):
// row inserts read back column by column, listings in order with keyset
// paging, the guarded updates, the counts and the large id sets.

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <tuple>

#include "core/storage/statements/archived_jobs.h"
#include "core/storage/statements/dead_letters.h"
#include "core/storage/statements/jobs.h"
#include "core/storage/statements/task_metrics.h"
#include "core/storage/task_filter.h"
#include "tests/cpp/sql_dialect_fixture.h"

namespace tovrin::sql {
namespace {

// Runs the job statements against a live database, once per dialect. A typical test builds a Job
// with make_job, writes it through insert(), applies the statement under test with exec() and
// checks the affected-row count, then reads the job back through get() and compares it. Listings
// go through ids_of(), which keeps the row order. Counts and listings are compared in full, so a
// test needs tables that hold only its own rows. The lite_ flag guards steps that apply to SQLite
// alone.
class SqlJobs : public DialectTest {
 protected:
  void insert(const Job& job) { EXPECT_EQ(exec(jobs::insert(d(), job)), 1); }

  // Selects by id and decodes the row. A missing row gives nullopt without a failure, which tests
  // use to prove absence; a row that can't be decoded also gives nullopt but marks the test as
  // failed.
  std::optional<Job> get(const std::string& id) {
    auto rows = query(jobs::select_by_id(d(), id));
    if (rows.empty()) return std::nullopt;
    auto job = jobs::job_from_row(rows[0]);
    EXPECT_TRUE(job.ok()) << job.error().message();
    return job.ok() ? std::optional(std::move(job).value()) : std::nullopt;
  }

  // Decodes rows as summaries, so it fits only selects that return the summary columns. Order is
  // kept, which makes it suitable for checking dispatch and listing order.
  std::vector<std::string> ids_of(const std::vector<SqlRow>& rows) {
    auto summaries = jobs::summaries_from_rows(rows);
    EXPECT_TRUE(summaries.ok());
    std::vector<std::string> ids;
    if (summaries.ok()) {
      for (const auto& s : *summaries) ids.push_back(s.id);
    }
    return ids;
  }
};

// A job with plain values that tests then adjust. Its status is left at the default, which the
// guarded updates below see as Pending.
Job make_job(std::string id, std::int64_t created_at = 1000) {
  Job j;
  j.id = std::move(id);
  j.queue = "q";
  j.task_name = "task";
  // Contains a zero byte and 0xff, so a payload treated as text would not survive the round trip.
  j.payload = {0, 1, 2, 0xff};
  j.created_at = created_at;
  // Scheduled at its creation time, so the job is due for any dequeue whose time is 1000 or later
  // unless a test moves it.
  j.scheduled_at = created_at;
  j.max_retries = 3;
  j.timeout_ms = 30000;
  return j;
}

TEST_P(SqlJobs, InsertReadsBackEveryColumn) {
  Job full = make_job("full");
  // Optional fields are filled too, and related ones get different values (created and scheduled
  // times, retry count and maximum), so two swapped columns would break the comparison.
  full.status = JobStatus::kRunning;
  full.priority = -7;
  full.created_at = 1'700'000'000'123;
  full.scheduled_at = 1'700'000'000'456;
  full.retry_count = 2;
  full.max_retries = 9;
  // Larger than 32 bits, like the two times above.
  full.timeout_ms = 123'456'789'012;
  full.unique_key = "uk";
  // Holds both kinds of quote, which pass unchanged only because the value is bound and not pasted
  // into the text.
  full.metadata = "m\"e'ta";
  full.notes = R"({"topic":"orders","subscription":"billing","x":1})";
  full.cancel_requested = true;
  full.expires_at = 1'800'000'000'000;
  full.result_ttl_ms = 86'400'000;
  full.namespace_ = "tenant-a";
  full.has_deps = true;
  full.debounce_key = "deb";
  insert(full);
  EXPECT_EQ(get("full"), full);

  Job bare = make_job("bare");
  bare.payload.clear();  // an empty payload is a value, not NULL
  insert(bare);
  EXPECT_EQ(get("bare"), bare);
  EXPECT_EQ(get("missing"), std::nullopt);

  // topic and subscription_name come from the notes, both or neither.
  Job half = make_job("half");
  // The subscription is a number here, not a string. The pair is then rejected as a whole and even
  // the valid topic stays NULL.
  half.notes = R"({"topic":"orders","subscription":5})";
  insert(half);
  // Reads the two derived columns directly with a hand-built select, since comparing the notes
  // would not show what was stored in them.
  Select origin{.columns = {Expr::column("jobs", "topic"),
                            Expr::column("jobs", "subscription_name")},
                .table = "jobs",
                .where = jobs::id_in({"full", "half"})};
  // The false flag sorts ascending, so "full" is row 0 and "half" is row 1.
  origin.order_by = {{Expr::column("jobs", "id"), false}};
  const auto rows = query(render(origin, d()));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].opt_text(0).value(), "orders");
  EXPECT_EQ(rows[0].opt_text(1).value(), "billing");
  EXPECT_EQ(rows[1].opt_text(0).value(), std::nullopt);
  EXPECT_EQ(rows[1].opt_text(1).value(), std::nullopt);

  // A duplicate id fails with the database's error.
  auto dup = try_exec(jobs::insert(d(), bare));
  // The insert must fail through the returned result, so the error's classification can be
  // examined below.
  ASSERT_FALSE(dup.ok());
  // Both engines' translators classify it alike, so the shared bodies can
  // tell a lost race for a key from any other failure.
  EXPECT_TRUE(dup.error().is_unique_violation()) << dup.error().message();
  EXPECT_TRUE(dup.error().is_storage());
  // Repeating the same insert would meet the same key, so a retry loop must not pick this error
  // up.
  EXPECT_FALSE(dup.error().retryable());
}

TEST_P(SqlJobs, InsertManyStoresWhatInsertStores) {
  // Rows of every shape in one statement: absent optional values become
  // the NULLs that insert() leaves to the column.
  Job full = make_job("full", 1'700'000'000'123);
  full.status = JobStatus::kRunning;
  full.unique_key = "uk";
  full.metadata = "m";
  full.notes = R"({"topic":"orders","subscription":"billing"})";
  full.cancel_requested = true;
  full.expires_at = 1'800'000'000'000;
  full.result_ttl_ms = 86'400'000;
  full.namespace_ = "tenant-a";
  full.has_deps = true;
  full.debounce_key = "deb";
  Job bare = make_job("bare");
  // Empty, not NULL: the multi-row form must keep that distinction just as the single insert does.
  bare.payload.clear();
  Job half = make_job("half");
  half.notes = R"({"topic":"orders","subscription":5})";
  // The sparse row comes first, so the column list can't be taken from the values present in the
  // first row.
  const std::vector<Job> batch = {bare, full, half};
  const Statement many = jobs::insert_many(d(), batch);
  // Each row binds 22 values whether its optional fields are set or not, so three rows make 66.
  // Absent ones are bound as NULL, because the rows of one VALUES list must have the same width.
  EXPECT_EQ(many.binds().size(), 3u * 22);
  EXPECT_EQ(exec(many), 3);
  for (const Job& j : batch) EXPECT_EQ(get(j.id), j) << j.id;
  // The derived topic columns get a separate check here too, since the multi-row form must follow
  // the same both-or-neither rule.
  Select origin{.columns = {Expr::column("jobs", "topic"),
                            Expr::column("jobs", "subscription_name")},
                .table = "jobs",
                .where = jobs::id_in({"full", "half"})};
  origin.order_by = {{Expr::column("jobs", "id"), false}};
  const auto rows = query(render(origin, d()));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].opt_text(1).value(), "billing");
  EXPECT_EQ(rows[1].opt_text(1).value(), std::nullopt);
  // Equal lengths give one text, so the prepared form is reused.
  EXPECT_EQ(jobs::insert_many(d(), std::vector<Job>{make_job("x"), full}).text(),
            jobs::insert_many(d(), std::vector<Job>{bare, half}).text());

  // The rest depends on how SQLite ends a transaction after a failed row, so the PostgreSQL run
  // stops here.
  if (!lite_) return;
  // On SQLite a failing row ends the whole transaction (no statement
  // journal): nothing of it stays, and the caller's ROLLBACK finds none.
  ASSERT_TRUE(session().begin(storage::sqlops::TxKind::kWrite).ok());
  // Written earlier in the same transaction by a separate statement; its later absence shows that
  // more than the failing statement was undone.
  EXPECT_EQ(exec(jobs::insert(d(), make_job("before"))), 1);
  // The first row is new and the second repeats a stored id, so the failure comes after a row has
  // already gone in.
  auto dup = try_exec(jobs::insert_many(d(), std::vector<Job>{make_job("new"), bare}));
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.error().is_unique_violation()) << dup.error().message();
  // The session must notice that the transaction is gone, or a later rollback or begin would act
  // on a wrong state.
  EXPECT_FALSE(session().in_transaction());
  EXPECT_EQ(get("before"), std::nullopt);
  EXPECT_EQ(get("new"), std::nullopt);
}

TEST_P(SqlJobs, ArchivedAndDeadLetterRowsInsert) {
  Job done = make_job("done");
  done.status = JobStatus::kComplete;
  // Sets the columns that only a job that has run fills in. The second archived row leaves them
  // absent, to cover the NULL side.
  done.started_at = 5;
  done.completed_at = 6;
  done.result = Bytes{9, 8};
  done.error = "e";
  done.progress = 100;
  EXPECT_EQ(exec(archived_jobs::insert(d(), done)), 1);
  EXPECT_EQ(exec(archived_jobs::insert(d(), make_job("never-started"))), 1);

  DeadJobEntry dead;
  dead.id = "dl1";
  dead.original_job_id = "done";
  dead.queue = "q";
  dead.task_name = "task";
  dead.payload = {1};
  dead.failed_at = 7;
  dead.shed = true;
  // The dead-letter insert derives its topic from the notes as the job insert does; it is read
  // back below.
  dead.notes = R"({"topic":"t","subscription":"s"})";
  EXPECT_EQ(exec(dead_letter::insert(d(), dead)), 1);

  Select back{.columns = {Expr::column("archived_jobs", "started_at"),
                          Expr::column("archived_jobs", "result"),
                          Expr::column("archived_jobs", "progress")},
              .table = "archived_jobs"};
  // Sorted by id, "done" comes before "never-started", which fixes the row indexes used below.
  back.order_by = {{Expr::column("archived_jobs", "id"), false}};
  const auto rows = query(render(back, d()));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].opt_bigint(0).value(), 5);
  EXPECT_EQ(rows[0].opt_bytes(1).value(), (Bytes{9, 8}));
  EXPECT_EQ(rows[0].opt_integer(2).value(), 100);
  // A job that never started keeps NULL, not zero, as its start time.
  EXPECT_EQ(rows[1].opt_bigint(0).value(), std::nullopt);

  Select dl{.columns = {Expr::column("dead_letter", "topic"),
                        Expr::column("dead_letter", "shed")},
            .table = "dead_letter"};
  const auto dl_rows = query(render(dl, d()));
  ASSERT_EQ(dl_rows.size(), 1u);
  EXPECT_EQ(dl_rows[0].opt_text(0).value(), "t");
  EXPECT_TRUE(dl_rows[0].boolean(1).value());
}

TEST_P(SqlJobs, CompletedJobsAreArchivedFromTheirLiveRows) {
  // Every column but status, completed_at and result is the live row's.
  Job full = make_job("full");
  // Both jobs are Running when they are archived; the copy must come out Complete while the live
  // row keeps this status.
  full.status = JobStatus::kRunning;
  full.priority = -7;
  full.retry_count = 2;
  full.unique_key = "u";
  full.metadata = R"({"k":1})";
  full.notes = "n";
  full.cancel_requested = true;
  full.expires_at = 9000;
  full.result_ttl_ms = 60000;
  full.namespace_ = "ns";
  Job bare = make_job("bare");
  bare.status = JobStatus::kRunning;
  insert(full);
  insert(bare);
  // Columns an attempt writes after the insert.
  raw("UPDATE jobs SET started_at = 1500, error = 'earlier attempt', "
      "progress = 40 WHERE id = 'full'");
  // Repeats the raw update in the local copy, so full again equals its live row for the
  // comparisons that follow.
  full.started_at = 1500;
  full.error = "earlier attempt";
  full.progress = 40;

  // Covers three cases: a job with a result, one with no live row, and one without a result. The
  // missing job sits in the middle, so a result matched by position among the found rows would
  // land on the wrong job.
  const storage::CompletedJob done[] = {{"full", "task", Bytes{7, 0, 7}},
                                        {"missing", "task", Bytes{1}},
                                        {"bare", "task", std::nullopt}};
  // The statements take a list of pointers, so the same three entries serve for archiving and for
  // the metrics.
  const storage::CompletedJob* const list[] = {&done[0], &done[1], &done[2]};
  const Statement st =
      archived_jobs::insert_complete_from_jobs(d(), list, 2000);
  // Three jobs are named and two have live rows. The affected-row count is how a caller learns
  // that some were missing.
  EXPECT_EQ(exec(st), 2);  // no live row, no copy

  // Iterates over copies, so full and bare keep their live state; full is compared with its live
  // row again afterwards.
  for (Job expected : {full, bare}) {
    expected.status = JobStatus::kComplete;
    expected.completed_at = 2000;
    // Only "full" finished with bytes; "bare" must show NULL and not an empty result.
    expected.result = expected.id == "full" ? std::optional(Bytes{7, 0, 7})
                                            : std::nullopt;
    const auto rows = query(archived_jobs::select_by_id(d(), expected.id));
    ASSERT_EQ(rows.size(), 1u) << expected.id;
    auto archived = archived_jobs::job_from_row(rows[0]);
    ASSERT_TRUE(archived.ok()) << archived.error().message();
    EXPECT_EQ(*archived, expected) << expected.id;
  }
  // The live rows are untouched: deleting them is the caller's next step.
  EXPECT_EQ(get("full"), full);

  // The success metrics take each job's namespace from its live row.
  const std::string metric_ids[] = {"m1", "m2", "m3"};
  // The metric ids run parallel to the job list. The id m2 belongs to the missing job and is never
  // stored, so two rows are written, m1 and m3.
  EXPECT_EQ(exec(task_metrics::insert_successes_from_jobs(d(), list,
                                                          metric_ids, 2000)),
            2);
  const auto metrics = query(task_metrics::select_recorded_since(
      d(), 0, std::nullopt, std::nullopt));
  ASSERT_EQ(metrics.size(), 2u);
  // Both metrics have the time 2000, so their order isn't fixed and each row is recognised by its
  // job id.
  for (const SqlRow& row : metrics) {
    auto m = task_metrics::from_row(row);
    ASSERT_TRUE(m.ok()) << m.error().message();
    const bool is_full = m->job_id == "full";
    EXPECT_EQ(m->id, is_full ? "m1" : "m3");
    EXPECT_EQ(m->task_name, "task");
    EXPECT_TRUE(m->succeeded);
    EXPECT_EQ(m->memory_bytes, 0);
    EXPECT_EQ(m->recorded_at, 2000);
    // The list entries carry no namespace, so "ns" here can only have come from the live row.
    EXPECT_EQ(m->namespace_, is_full ? std::optional<std::string>("ns")
                                     : std::nullopt);
  }
}

TEST_P(SqlJobs, DequeueCandidatesComeInDispatchOrder) {
  // priority, scheduled_at, id
  struct Row { const char* id; int priority; std::int64_t at; };
  // At time 300 "hi" leads by priority, then "c" by its earlier time. "a" and "b" tie on both and
  // are ordered by id, although "b" was inserted first. "due-now" lies exactly on the time and
  // counts as due; "later" is one past it and stays out despite the highest priority.
  const Row rows[] = {{"b", 0, 100}, {"a", 0, 100}, {"c", 0, 50},
                      {"hi", 5, 200}, {"due-now", 0, 300}, {"later", 9, 301}};
  for (const Row& r : rows) {
    Job j = make_job(r.id);
    j.priority = r.priority;
    j.scheduled_at = r.at;
    insert(j);
  }
  // Keeps the default schedule of 1000, so it isn't due at 300 and takes part only in the query at
  // 5000.
  Job other_ns = make_job("ns-job");
  other_ns.namespace_ = "ns";
  insert(other_ns);

  const auto oldest =
      query(jobs::select_dequeue_candidates(d(), "q", 300, std::nullopt, false, 100));
  EXPECT_EQ(ids_of(oldest),
            (std::vector<std::string>{"hi", "c", "a", "b", "due-now"}));
  // The newest-first flag reverses the time and the id tie-break but not the priority: "hi" still
  // leads, then time 300, then "b" before "a" at 100. The limit of 3 cuts off the rest.
  const auto newest =
      query(jobs::select_dequeue_candidates(d(), "q", 300, std::nullopt, true, 3));
  EXPECT_EQ(ids_of(newest), (std::vector<std::string>{"hi", "due-now", "b"}));
  // By 5000 every job is due, so the namespace alone leaves just one.
  const auto in_ns =
      query(jobs::select_dequeue_candidates(d(), "q", 5000, "ns", false, 100));
  EXPECT_EQ(ids_of(in_ns), (std::vector<std::string>{"ns-job"}));
}

TEST_P(SqlJobs, ClaimsForSomeTasksReadOnlyThemByPreparedStatements) {
  // A claim of each lane names the lanes' tasks on every pass: its text
  // must stay prepared on SQLite as the unfiltered claim's does, or every
  // claim beside a coroutine task is parsed anew.
  for (const auto& [id, task] :
       {std::pair{"a", "plain"}, {"b", "co"}, {"c", "plain"}, {"d", "other"}}) {
    // The four jobs share priority and schedule, so the id decides their order and the expected
    // lists can be written alphabetically.
    Job j = make_job(id);
    j.task_name = task;
    insert(j);
  }
  struct Case {
    storage::TaskFilter tasks;
    std::vector<std::string> ids;
  };
  // The flag passed with the names decides their meaning: with false the named tasks are left out,
  // so "co" drops only "b"; with true only the named tasks are read.
  const Case cases[] = {
      {storage::TaskFilter::all(), {"a", "b", "c", "d"}},
      {storage::TaskFilter::of({"co"}, false), {"a", "c", "d"}},
      {storage::TaskFilter::of({"co", "other"}, true), {"b", "d"}},
      {storage::TaskFilter::of({"none"}, true), {}},
  };
  for (const Case& c : cases) {
    const Statement st = jobs::select_dequeue_rows(
        d(), "q", 5000, std::nullopt, false, 100, 1 << 20, c.tasks);
    EXPECT_TRUE(st.cacheable()) << st.text();
    std::vector<std::string> ids;
    for (const SqlRow& row : query(st)) {
      std::optional<std::int64_t> rowid;
      // Dequeue rows have their own decoder, which takes the dialect and an output argument for
      // the row id.
      Result<Job> job = jobs::job_from_dequeue_row(row, d(), rowid);
      ASSERT_TRUE(job.ok()) << job.error().message();
      ids.push_back(job.value().id);
    }
    EXPECT_EQ(ids, c.ids) << st.text();
  }
  // One listed task with a pending job is enough for a row. The second case names two tasks that
  // have none and must return nothing.
  for (const auto& [names, any] :
       {std::pair{std::vector<std::string>{"co"}, true},
        {std::vector<std::string>{"none", "gone"}, false}}) {
    const Statement st = jobs::select_any_pending_of_tasks(d(), names);
    EXPECT_TRUE(st.cacheable()) << st.text();
    EXPECT_EQ(!query(st).empty(), any) << st.text();
  }
}

TEST_P(SqlJobs, ListingsFilterAndPageByKeyset) {
  // Two jobs share created_at 20 so the id tie-break matters.
  const std::pair<const char*, std::int64_t> made[] = {
      {"j1", 10}, {"j2", 20}, {"j3", 20}, {"j4", 30}, {"j5", 40}};
  // Only the two jobs created at 20 carry metadata, so the filter below has exactly two matches.
  for (auto [id, at] : made) {
    Job j = make_job(id, at);
    if (at == 20) j.metadata = R"({"k":"a_b"})";
    insert(j);
  }
  std::vector<std::string> paged;
  std::optional<JobCursor> cursor;
  // Five jobs at two per page need three pages and an empty fourth that ends the loop. The bound
  // of five keeps a cursor that failed to advance from looping forever.
  for (int page = 0; page < 5; ++page) {
    auto rows = query(jobs::list_jobs_filtered_after(d(), {}, cursor, 2));
    auto summaries = jobs::summaries_from_rows(rows).value();
    if (summaries.empty()) break;
    for (const auto& s : summaries) paged.push_back(s.id);
    // The next page starts strictly after this pair. Page one ends at (30, "j4"), so page two
    // returns j3 and j2; its cursor (20, "j2") leaves only j1.
    cursor = JobCursor{summaries.back().created_at, summaries.back().id};
  }
  EXPECT_EQ(paged, (std::vector<std::string>{"j5", "j4", "j3", "j2", "j1"}));

  jobs::JobFilter f;
  f.metadata_like = "a_b";
  // Creation after 15 drops j1, and the metadata pattern then keeps j2 and j3.
  f.created_after = 15;
  EXPECT_EQ(query(jobs::list_jobs_filtered(d(), f, 10, 0)).size(), 2u);
  // Added to the two filters already set, so a namespace no job has empties the result.
  f.ns = "none";
  EXPECT_TRUE(query(jobs::list_jobs_filtered(d(), f, 10, 0)).empty());
  // Two rows at most, after skipping three of the five: j2 and j1 remain.
  const auto offset = query(jobs::list_jobs_filtered(d(), {}, 2, 3));
  EXPECT_EQ(offset.size(), 2u);
}

TEST_P(SqlJobs, GuardedUpdatesChangeOnlyTheirRows) {
  insert(make_job("a"));
  insert(make_job("other"));
  // Claim: once only.
  EXPECT_EQ(exec(jobs::claim_pending(d(), "a", 77)), 1);
  // The guard is the Pending status: after the first claim the job is Running, so a second worker
  // changes no row and knows that it lost. The start time stays 77.
  EXPECT_EQ(exec(jobs::claim_pending(d(), "a", 78)), 0);
  EXPECT_EQ(get("a")->started_at, 77);
  EXPECT_EQ(get("other")->status, JobStatus::kPending);

  // "other" is still Pending, and a cancel request applies only to a Running job.
  EXPECT_EQ(exec(jobs::update_cancel_requested(d(), "other", std::nullopt)), 0);
  // The job is Running, but it has no namespace and so can't match a given one. A caller limited
  // to a namespace can't cancel it.
  EXPECT_EQ(exec(jobs::update_cancel_requested(d(), "a", "wrong-ns")), 0);
  EXPECT_EQ(exec(jobs::update_cancel_requested(d(), "a", std::nullopt)), 1);
  EXPECT_EQ(exec(jobs::update_progress(d(), "a", 40, std::nullopt)), 1);
  EXPECT_EQ(get("a")->progress, 40);

  // Retry of the running job: back to Pending, times cleared, count + 1.
  EXPECT_EQ(exec(jobs::retry_running(d(), "a", 500, std::nullopt)), 1);
  // Reads the job again, since the affected-row count says nothing about which columns the retry
  // wrote.
  Job a = *get("a");
  EXPECT_EQ(a.status, JobStatus::kPending);
  EXPECT_EQ(a.retry_count, 1);
  EXPECT_EQ(a.scheduled_at, 500);
  EXPECT_EQ(a.started_at, std::nullopt);
  // A superseded retry or reschedule (job no longer Running) changes nothing.
  EXPECT_EQ(exec(jobs::retry_running(d(), "a", 600, std::nullopt)), 0);
  EXPECT_EQ(exec(jobs::reschedule_running(d(), "a", 600, std::nullopt)), 0);
  // The refused second retry must not raise the count, or an attempt that was already handled
  // would use up a retry.
  EXPECT_EQ(get("a")->retry_count, 1);

  // Requeue and sleep touch only a Running job.
  EXPECT_EQ(exec(jobs::requeue_running(d(), "a", 9)), 0);
  // The refused requeue left the job Pending, so it has to be claimed again before a requeue can
  // take effect.
  EXPECT_EQ(exec(jobs::claim_pending(d(), "a", 80)), 1);
  EXPECT_EQ(exec(jobs::requeue_running(d(), "a", 9)), 1);
  a = *get("a");
  // The cancel request made during the first run must not follow the job into its next one.
  EXPECT_FALSE(a.cancel_requested);
  EXPECT_EQ(a.scheduled_at, 9);
  // Another claim, because the reschedule below is also guarded by the Running status.
  EXPECT_EQ(exec(jobs::claim_pending(d(), "a", 81)), 1);
  EXPECT_EQ(exec(jobs::reschedule_running(d(), "a", 700, std::nullopt)), 1);
  EXPECT_EQ(get("a")->scheduled_at, 700);

  // Unlike the running-job updates above, this one changes a job that was never claimed.
  EXPECT_EQ(exec(jobs::update_scheduled_at_payload_by_id(d(), "other", 3,
                                                         Bytes{7})),
            1);
  EXPECT_EQ(get("other")->payload, (Bytes{7}));
}

TEST_P(SqlJobs, CountsAndStatistics) {
  // The id holds a comma, a quote, a backslash and braces, which have meaning in a PostgreSQL
  // array literal. The next id is the word NULL, which an unquoted array element would turn into a
  // null.
  Job a = make_job("a,\"x\\{y}");
  a.notes = R"({"topic":"t","subscription":"s"})";
  a.created_at = 5;
  insert(a);
  Job b = make_job("NULL");
  b.status = JobStatus::kComplete;
  b.namespace_ = "ns";
  insert(b);
  Job c = make_job("c");
  c.status = JobStatus::kRunning;
  c.notes = R"({"topic":"t","subscription":"s"})";
  insert(c);

  // The builder may split a large id set over several statements, so the count is the sum over the
  // parts. An empty set must come to zero.
  auto count = [&](std::vector<std::string> ids) {
    auto parts = jobs::count_by_ids_status_not(d(), std::move(ids));
    EXPECT_TRUE(parts.ok());
    std::int64_t total = 0;
    for (const Statement& p : *parts) total += query(p).at(0).bigint(0).value();
    return total;
  };
  // Ids with array syntax in them match themselves only.
  EXPECT_EQ(count({"a,\"x\\{y}", "NULL", "c", "missing"}), 2);
  // This job is Complete, the status the count leaves out, so finding it still adds nothing.
  EXPECT_EQ(count({"NULL"}), 0);
  EXPECT_EQ(count({}), 0);

  // Status 0 is Pending, and of the three jobs only the first has it.
  EXPECT_EQ(query(jobs::count_by_queue_status(d(), "q", 0)).at(0).bigint(0).value(), 1);
  // One group for each status present: Pending, Running and Complete.
  EXPECT_EQ(query(jobs::count_per_status(d(), std::nullopt)).size(), 3u);
  const auto in_ns = query(jobs::count_per_status(d(), "ns"));
  ASSERT_EQ(in_ns.size(), 1u);
  // Status 2 is Complete; job "NULL" is the only one in the namespace.
  EXPECT_EQ(in_ns[0].integer(0).value(), 2);
  EXPECT_EQ(in_ns[0].bigint(1).value(), 1);

  const auto oldest = query(jobs::oldest_per_topic_subscription(d()));
  ASSERT_EQ(oldest.size(), 1u);
  // Two jobs share the topic and subscription, created at 5 and 1000, so the group reports 5.
  EXPECT_EQ(oldest[0].bigint(2).value(), 5);
  // The same pair splits into two groups here, one Pending and one Running.
  EXPECT_EQ(query(jobs::count_per_topic_subscription_status(d())).size(), 2u);

  const auto state = query(jobs::select_cancel_state_by_id(d(), "NULL"));
  ASSERT_EQ(state.size(), 1u);
  EXPECT_EQ(state[0].opt_text(1).value(), "ns");
  // The locking form must run on both databases, although SQLite has no row locks and no FOR
  // UPDATE clause.
  const auto fence =
      query(jobs::select_status_retry_namespace_by_id(d(), "c",
                                                      RowLock::kForUpdate));
  ASSERT_EQ(fence.size(), 1u);
  // Status 1 is Running.
  EXPECT_EQ(fence[0].integer(0).value(), 1);
}

TEST_P(SqlJobs, FortyThousandIdsInOneSet) {
  std::vector<std::string> ids;
  for (int i = 0; i < 40000; ++i) ids.push_back("id-" + std::to_string(i));
  // Only each 4000th id gets a row, from 0 to 36000, which makes ten. They are spread out so that
  // both parts of a split set have matches.
  for (int i = 0; i < 40000; i += 4000) {
    Job j = make_job(ids[i]);
    j.status = JobStatus::kRunning;
    insert(j);
  }
  auto counts = jobs::count_by_ids_status_not(d(), ids);
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  // SQLite's default limit is 32766 variables: the set is split in two.
  EXPECT_EQ(counts->size(), d() == Dialect::kSqlite ? 2u : 1u);
  // The parts are disjoint, so adding their counts gives the exact total, with no job counted
  // twice.
  std::int64_t total = 0;
  for (const Statement& p : *counts) total += query(p).at(0).bigint(0).value();
  EXPECT_EQ(total, 10);

  // Orphan recovery takes the same id set and is split in the same way, but it returns rows, so
  // the row counts are added up.
  auto orphans = jobs::recover_orphaned_jobs(d(), ids, std::nullopt);
  ASSERT_TRUE(orphans.ok());
  std::size_t rows = 0;
  for (const Statement& p : *orphans) rows += query(p).size();
  EXPECT_EQ(rows, 10u);
}

// Runs the statements in order inside one savepoint (a transaction when
// none is open); the first failure rolls back the whole batch.
Result<std::int64_t> execute_batch(storage::sqlops::Session& s,
                                   const std::vector<Statement>& statements) {
  return storage::sqlops::with_transaction(
      s, storage::sqlops::TxKind::kRead, [&]() -> Result<std::int64_t> {
        std::int64_t total = 0;
        for (const Statement& st : statements) {
          // On an error the macro returns from the lambda at once, so the remaining statements
          // don't run and with_transaction receives the failure it rolls back on.
          TOVRIN_ASSIGN_OR_RETURN(std::int64_t n, s.execute(st));
          total += n;
        }
        return total;
      });
}

TEST_P(SqlJobs, BatchInsertIsAllOrNothingOnSqlite) {
  std::vector<Job> batch;
  for (int i = 0; i < 60; ++i) batch.push_back(make_job("b" + std::to_string(i)));
  auto chunks = jobs::insert_batch(d(), batch);
  // Sixty jobs exceed one chunk, so the test covers a split batch.
  ASSERT_EQ(chunks.size(), 2u);
  std::int64_t written = 0;
  for (const auto& chunk : chunks) {
    // A SQLite chunk is a list of statements that must succeed or fail together, hence the batch
    // helper. On PostgreSQL the first statement of a chunk holds all its rows; the total of 60
    // confirms it.
    if (lite_) {
      auto n = execute_batch(session(), chunk);
      ASSERT_TRUE(n.ok());
      written += *n;
    } else {
      written += exec(chunk.at(0));
    }
  }
  EXPECT_EQ(written, 60);
  if (!lite_) return;
  // A failing row (a duplicate id) rolls back the rows before it.
  std::vector<Job> bad = {make_job("fresh"), make_job("b3")};
  // "fresh" goes in first, then "b3" meets the row stored above, so there is an earlier write for
  // the rollback to undo.
  auto failed = execute_batch(session(), jobs::insert_batch(d(), bad).at(0));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(get("fresh"), std::nullopt);
  // No statements means a successful result of zero, not an error.
  EXPECT_EQ(execute_batch(session(), {}).value(), 0);
}

// Applies to the whole suite, including the SqlJobs test defined after this point: GoogleTest
// expands the parameters when the tests are registered at run time.
INSTANTIATE_TEST_SUITE_P(Dialects, SqlJobs,
                         ::testing::Values(Dialect::kSqlite, Dialect::kPostgres),
                         dialect_name);

}  // namespace
}  // namespace tovrin::sql

namespace tovrin::sql {
namespace {

// A deadline computed as start plus timeout would overflow 64 bits for the "huge" job. The scan
// must neither fail on it nor report it as late.
TEST_P(SqlJobs, TimedOutScanSurvivesHugeTimeouts) {
  const std::int64_t now = 1'700'000'000'000;
  // (id, started_at, timeout_ms); the claim update marks each Running.
  const std::tuple<const char*, std::int64_t, std::int64_t> rows[] = {
      {"late", now - 10, 5},
      {"huge", now, std::numeric_limits<std::int64_t>::max()},
      {"in-time", now - 10, 10},  // deadline == now: not yet timed out
  };
  // Claiming each job stores its start time and makes it Running, so both sides of the deadline
  // comparison are set through the normal statements.
  for (const auto& [id, started_at, timeout_ms] : rows) {
    Job j = make_job(id);
    j.timeout_ms = timeout_ms;
    insert(j);
    EXPECT_EQ(exec(jobs::claim_pending(d(), id, started_at)), 1);
  }
  // "late" had its deadline at now - 5 and is the only one past it. "in-time" falls exactly on
  // now, which shows that the comparison is strict.
  EXPECT_EQ(ids_of(query(jobs::list_timed_out_jobs(d(), now, std::nullopt))),
            std::vector<std::string>{"late"});
}

}  // namespace
}  // namespace tovrin::sql
