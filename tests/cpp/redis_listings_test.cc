// SPDX-License-Identifier: Apache-2.0
// Redis listings, statistics, the archive, its purges and the retention
// preview, with jobs arranged in any state (TEST_insert_job, then
// archive_old_jobs for archived ones); the dependency check of a late
// insert; and lock keys that stay inside their prefix.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/storage/redis_backend/backend.h"
#include "core/storage/redis_backend/job_docs.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin::storage::redis_backend {
namespace {

// Drives a Redis backend through its public calls and checks the answers against jobs whose
// status, times and namespace are set directly. SetUp opens the backend, and every test returns
// early when it did not open. Most tests call put_job, then archive_old to move finished jobs into
// the archive, then query or purge through db(). Raw commands sent by cmd() act on the same key
// space, to plant or remove keys that the normal calls would keep consistent, or to look at what
// is left. The two lock tests open backends of their own, because they need their own prefixes.
class RedisListingsTest : public testing_util::StorageFixture {
 protected:
  void SetUp() override { open_backend(BackendKind::kRedis); }

  // The static_cast is unchecked and holds only because SetUp opens BackendKind::kRedis; another
  // kind there would make it undefined behaviour.
  const RedisBackend& redis() const {
    return static_cast<const RedisBackend&>(db());
  }

  // Tests fill this with designated initializers, which C++ accepts only in declaration order, so
  // moving a member breaks the calls that name it. Leaving completed_at unset on a finished job
  // keeps it out of the archive.
  struct Spec {
    std::string id;
    JobStatus status = JobStatus::kPending;
    std::int64_t created_at = 1;
    std::optional<std::int64_t> completed_at;
    std::string queue = "q";
    std::optional<std::string> ns;
    std::optional<std::string> metadata;
    std::optional<std::string> error;
    std::optional<std::int64_t> result_ttl_ms;
  };

  // A live job as `s` says; finished ones with completed_at are moved to
  // the archive by archive_old() afterwards.
  Job put_job(const Spec& s) {
    // new_job supplies the fields a Spec does not carry; those it does carry are then overwritten,
    // so a job can start in a state it would normally reach only by running.
    Job job = new_job(request(s.queue, "task"));
    job.id = s.id;
    job.status = s.status;
    job.created_at = s.created_at;
    job.completed_at = s.completed_at;
    job.namespace_ = s.ns;
    job.metadata = s.metadata;
    job.error = s.error;
    job.result_ttl_ms = s.result_ttl_ms;
    // Payload and result are filled so that a listing which returns them empty shows they were
    // left out, not that they were never there.
    job.payload = {1, 2, 3};
    if (s.status == JobStatus::kComplete) job.result = Bytes{9};
    auto inserted = redis().TEST_insert_job(job);
    EXPECT_TRUE(inserted.ok() && inserted.value()) << s.id;
    return job;
  }
  // With the largest cutoff, age excludes nothing in these tests: what stays live is what has no
  // completed_at or a status that is not archived, such as Failed.
  void archive_old() {
    auto moved = db().archive_old_jobs(INT64_MAX);
    EXPECT_TRUE(moved.ok()) << moved.error().message();
  }

  // A failed command marks the test as failed but yields an empty Reply, so the caller goes on to
  // its own comparison instead of stopping.
  Reply cmd(const Argv& argv) const {
    auto conn = redis().connection();
    EXPECT_TRUE(conn.ok());
    auto r = (*conn.value()).command(argv);
    EXPECT_TRUE(r.ok()) << argv[0] << ": " << r.error().message();
    return r.ok() ? std::move(r).value() : Reply{};
  }

  // Keeps the order of the jobs, so comparing with an Ids list checks sorting as well as
  // membership.
  static std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.id);
    return out;
  }
  using Ids = std::vector<std::string>;
};

TEST_F(RedisListingsTest, FiltersOrderAndPagesOverLiveAndArchivedJobs) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  // The percent sign in the metadata lets the cases below tell a plain substring search from a
  // wildcard pattern.
  put_job({.id = "j1", .created_at = 10, .metadata = R"({"k":"v%"})"});
  put_job({.id = "j2",
           .status = JobStatus::kRunning,
           .created_at = 20,
           .queue = "other",
           .ns = "t"});
  // Shares created_at 20 with j2 but ends up in the archive, so the tie is decided between a live
  // and an archived job. The larger id comes first, and the full order j3, j2, j1, j4 takes from
  // archive, live, live, archive.
  put_job({.id = "j3",
           .status = JobStatus::kComplete,
           .created_at = 20,
           .completed_at = 100});
  put_job({.id = "j4",
           .status = JobStatus::kCancelled,
           .created_at = 5,
           .completed_at = 50,
           .error = "boom here"});
  archive_old();

  // Status filters are numeric codes: 1 is running, 2 is complete, and an unknown code such as 9
  // gives an empty list, not an error. An empty metadata needle matches any metadata but not its
  // absence, so only j1 qualifies.
  struct Case {
    const char* name;
    JobFilter filter;
    Ids want;
  } cases[] = {
      {"none: newest first, ties by id", {}, {"j3", "j2", "j1", "j4"}},
      {"archived status", {.status = 2}, {"j3"}},
      {"live status", {.status = 1}, {"j2"}},
      {"unknown status", {.status = 9}, {}},
      {"queue", {.queue = "other"}, {"j2"}},
      {"task", {.task_name = "nope"}, {}},
      {"metadata substring", {.metadata_like = "v%"}, {"j1"}},
      {"percent is literal", {.metadata_like = "%k%"}, {}},
      {"empty metadata needle needs metadata", {.metadata_like = ""}, {"j1"}},
      {"error substring", {.error_like = "boom"}, {"j4"}},
      {"created bounds inclusive",
       {.created_after = 10, .created_before = 20},
       {"j3", "j2", "j1"}},
      {"namespace", {.ns = "t"}, {"j2"}},
  };
  // The offset listing and the cursor listing without a cursor must agree for each filter, as both
  // then start from the newest job.
  for (const Case& c : cases) {
    EXPECT_EQ(ids(MUST(db().list_jobs_filtered(c.filter, 10, 0))), c.want)
        << c.name;
    EXPECT_EQ(
        ids(MUST(db().list_jobs_filtered_after(c.filter, 10, std::nullopt))),
        c.want)
        << c.name;
  }

  JobFilter all;
  // Offset 1 skips j3 in the merged order, so the page is j2, j1. A negative offset counts as 0, a
  // limit of 0 gives nothing, and offset 4 is already past the four jobs.
  EXPECT_EQ(ids(MUST(db().list_jobs_filtered(all, 2, 1))), (Ids{"j2", "j1"}));
  EXPECT_EQ(ids(MUST(db().list_jobs_filtered(all, 2, -5))), (Ids{"j3", "j2"}));
  EXPECT_TRUE(MUST(db().list_jobs_filtered(all, 0, 0)).empty());
  EXPECT_TRUE(MUST(db().list_jobs_filtered(all, 5, 4)).empty());
  // The cursor job itself is not repeated; its tie with a smaller id is kept.
  EXPECT_EQ(
      ids(MUST(db().list_jobs_filtered_after(all, 2, JobCursor{20, "j3"}))),
      (Ids{"j2", "j1"}));

  for (const Job& j : MUST(db().list_jobs_filtered(all, 10, 0))) {
    EXPECT_TRUE(j.payload.empty()) << j.id;
    EXPECT_FALSE(j.result.has_value()) << j.id;
  }
}

TEST_F(RedisListingsTest, StatsAllQueuesFindsQueuesInBothIndexes) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  // An empty store gives an empty map, not an error.
  EXPECT_TRUE(MUST(db().stats_all_queues(std::nullopt)).empty());
  put_job({.id = "a", .queue = "live"});
  // The queue name holds glob characters and its only job is archived, so the name has to be found
  // through the archive and come back unchanged.
  put_job({.id = "b",
           .status = JobStatus::kComplete,
           .completed_at = 1,
           .queue = "done*[x]",
           .ns = "t"});
  put_job(
      {.id = "c", .status = JobStatus::kRunning, .queue = "live", .ns = "t"});
  archive_old();

  // No namespace here means no filter, not jobs without a namespace: c belongs to t and is still
  // counted as the one running job in live.
  auto all = MUST(db().stats_all_queues(std::nullopt));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all["live"], (QueueStats{1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(all["done*[x]"], (QueueStats{0, 0, 1, 0, 0, 0}));

  // Job a has no namespace, so live loses its pending count and keeps only c.
  auto tenant = MUST(db().stats_all_queues("t"));
  ASSERT_EQ(tenant.size(), 2u);
  EXPECT_EQ(tenant["live"], (QueueStats{0, 1, 0, 0, 0, 0}));
  EXPECT_EQ(tenant["done*[x]"], (QueueStats{0, 0, 1, 0, 0, 0}));
  EXPECT_TRUE(MUST(db().stats_all_queues("nobody")).empty());
}

// Jobs of every status, live and archived, in two namespaces and in none:
// each namespace's counts are its own jobs', whatever lies beside them (a
// large document, a namespace holding the text of the key that names it,
// escapes, one too long for the document's last bytes to show it, an id
// whose document is gone).
TEST_F(RedisListingsTest, NamespaceCountsAreEachNamespacesOwn) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  using Ns = std::optional<std::string>;
  const Ns a = "a", b = "b", none;
  // The first value, written into JSON without escaping, would read as namespace a followed by a
  // second namespace field b. The other mixes a two-byte UTF-8 letter, a tab, a control byte and a
  // quote, so it matches only if escaping is undone or applied alike on both sides.
  const Ns tricky = R"(a","namespace":"b)", escaped = "\xc3\xbc\t\x01\"";
  const Ns far = std::string(6000, 'n');
  constexpr std::size_t kLarge = 3u << 20;  // a document past 1 MiB
  struct Row {
    Ns ns;
    JobStatus status;
    bool archived;
    std::string queue;
    std::size_t payload = 3;
  };
  std::vector<Row> rows;
  int n = 0;
  // Three namespaces, six statuses and two places give 36 rows; with the six added below there are
  // 42. The running counter puts every third row in q1 and the rest in q2.
  for (const Ns& ns : {a, b, none}) {
    for (int code = 0; code <= 5; ++code) {
      for (bool archived : {false, true}) {
        rows.push_back({ns, status_from_code(code), archived,
                        n++ % 3 == 0 ? "q1" : "q2"});
      }
    }
  }
  rows.push_back({b, JobStatus::kComplete, true, "q1", kLarge});
  rows.push_back({a, JobStatus::kRunning, false, "q1", kLarge});
  rows.push_back({tricky, JobStatus::kRunning, false, "q1"});
  rows.push_back({escaped, JobStatus::kDead, true, "q2"});
  rows.push_back({far, JobStatus::kCancelled, true, "q1", kLarge});
  rows.push_back({far, JobStatus::kRunning, false, "q2"});
  // The counter is reused to number the jobs, j0 to j41, so ids are unique across live and
  // archived rows.
  n = 0;
  for (const Row& r : rows) {
    // The task name is derived from the queue, so a count by task can be checked against the rows
    // of one queue.
    Job job = new_job(request(r.queue, "t-" + r.queue));
    job.id = "j" + std::to_string(n++);
    job.status = r.status;
    job.namespace_ = r.ns;
    job.payload.assign(r.payload, 7);
    if (r.status == JobStatus::kComplete) job.result = Bytes{9};
    if (r.archived) {
      job.completed_at = 10;
      // Inserted straight into the archive because the rows include statuses such as pending and
      // running, which archive_old_jobs would leave live.
      MUST(redis().TEST_insert_archived(job));
    } else {
      ASSERT_TRUE(MUST(redis().TEST_insert_job(job)));
    }
  }
  // Indexed by status code, so the order must follow codes 0 to 5; swapping two entries would make
  // expected() credit the wrong field.
  std::int64_t QueueStats::*const field[] = {
      &QueueStats::pending, &QueueStats::running, &QueueStats::completed,
      &QueueStats::failed,  &QueueStats::dead,    &QueueStats::cancelled};
  // Recomputes the counts from the rows alone. An unset namespace or queue matches every row, and
  // archived rows count as well as live ones.
  auto expected = [&](const Ns& ns, const Ns& queue) {
    QueueStats s;
    for (const Row& r : rows) {
      if ((!ns || r.ns == ns) && (!queue || r.queue == *queue)) {
        ++(s.*field[status_code(r.status)]);
      }
    }
    return s;
  };
  // Unlike expected(), this leaves out archived rows. For namespace a and q1, stats report two
  // running jobs, one archived and one live with the large payload, while the count by task must
  // be 1.
  auto running_of = [&](const Ns& ns, const std::string& queue) {
    std::int64_t count = 0;
    for (const Row& r : rows) {
      count += (!ns || r.ns == ns) && r.queue == queue && !r.archived &&
               r.status == JobStatus::kRunning;
    }
    return count;
  };
  // Compares four calls with the same rows: totals, one queue, running by task, and all queues.
  auto check = [&](const Ns& ns) {
    const std::string name = ns ? ns->substr(0, 20) : "(none)";
    EXPECT_EQ(MUST(db().stats(ns)), expected(ns, std::nullopt)) << name;
    std::map<std::string, QueueStats> all_queues;
    for (const char* queue : {"q1", "q2"}) {
      const QueueStats own = expected(ns, queue);
      EXPECT_EQ(MUST(db().stats_by_queue(queue, ns)), own) << name << queue;
      EXPECT_EQ(MUST(db().count_running_by_task(std::string("t-") + queue, ns)),
                running_of(ns, queue))
          << name << queue;
      // A queue with no jobs in the namespace must be missing from the map, not present with
      // zeros; for nobody the whole map is empty.
      if (!(own == QueueStats{})) all_queues[queue] = own;
    }
    EXPECT_EQ(MUST(db().stats_all_queues(ns)), all_queues) << name;
  };
  const Ns named[] = {a, b, tricky, escaped, far, Ns("nobody")};
  check(none);
  for (const Ns& ns : named) check(ns);
  // Ids whose documents are gone: the indexes count them, no namespace does.
  cmd({"SADD", redis().keys().status_set(JobStatus::kRunning), "gone"});
  cmd({"SADD", redis().keys().by_queue("q1"), "gone"});
  cmd({"SADD", redis().keys().by_task("t-q1"), "gone"});
  cmd({"SADD", redis().keys().archived_status_set(JobStatus::kDead), "gone"});
  // The unfiltered check is not repeated, because its counts now include the id without a document
  // and would no longer match the rows.
  for (const Ns& ns : named) check(ns);
}

// A document that does not decode fails a count that must read it (one in
// a namespace), not one the indexes answer.
TEST_F(RedisListingsTest, ANamespaceCountOverAnUndecodableDocumentFails) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  put_job({.id = "ok", .ns = "a"});
  // The document is written raw and then added to the status set and the list of all jobs by hand,
  // so the indexes treat it as a normal pending job.
  cmd({"SET", redis().keys().job("bad"), "not json"});
  cmd({"SADD", redis().keys().status_set(JobStatus::kPending), "bad"});
  cmd({"ZADD", redis().keys().jobs_all(), "0", "bad"});
  // Both ids are counted, ok and bad, without either document being decoded. Asking for namespace
  // a means reading bad to learn whose it is, and that read reports the JSON error.
  EXPECT_EQ(MUST(db().stats(std::nullopt)).pending, 2);
  CoreError e = MUST_FAIL(db().stats("a"));
  EXPECT_TRUE(e.is(ErrorKind::kJson)) << e.message();
}

TEST_F(RedisListingsTest,
       ArchiveListingsSkipDanglingIdsAndResumeAfterAPurgedCursor) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  // Three jobs share completion time 200, so their order rests on the id, larger first: d, then e,
  // c, b, then a.
  for (auto [id, at] :
       {std::pair{"a", 100}, {"b", 200}, {"c", 200}, {"d", 300}, {"e", 200}}) {
    put_job({.id = id,
             .status = JobStatus::kComplete,
             .completed_at = at,
             .ns = std::string(id) == "b" ? std::optional<std::string>("t")
                                          : std::nullopt});
  }
  archive_old();

  EXPECT_EQ(ids(MUST(db().list_archived(10, 0, std::nullopt))),
            (Ids{"d", "e", "c", "b", "a"}));
  // Offset 1 skips d and the page is e, c; a negative offset starts from the top.
  EXPECT_EQ(ids(MUST(db().list_archived(2, 1, std::nullopt))), (Ids{"e", "c"}));
  EXPECT_EQ(ids(MUST(db().list_archived(2, -1, std::nullopt))),
            (Ids{"d", "e"}));
  EXPECT_TRUE(MUST(db().list_archived(0, 0, std::nullopt)).empty());
  EXPECT_EQ(ids(MUST(db().list_archived(5, 0, "t"))), (Ids{"b"}));

  // A purged cursor id: the walk goes on with the same score's smaller ids.
  cmd({"DEL", redis().keys().archived("e")});  // "e" now dangles in the index
  // In the offset listing the dangling id still takes up its place: the window of three is d, e,
  // c, and the page returns only d and c rather than reaching on to b.
  EXPECT_EQ(ids(MUST(db().list_archived(3, 0, std::nullopt))), (Ids{"d", "c"}));
  // Now the cursor's id is gone from the index as well, so resuming has to work from its score and
  // id, not from finding its position.
  cmd({"ZREM", redis().keys().archived_all(), "e"});
  EXPECT_EQ(ids(MUST(db().list_archived_after(2, ArchivedCursor{200, "e"},
                                              std::nullopt))),
            (Ids{"c", "b"}));
  // Full pages whatever dangles or belongs elsewhere, in one order overall.
  Ids seen;
  std::optional<ArchivedCursor> cursor;
  // Pages of two give d, c, then b, a, then an empty page, which is what ends the walk; a cursor
  // that failed to move on would loop forever.
  for (;;) {
    auto page = MUST(db().list_archived_after(2, cursor, std::nullopt));
    if (page.empty()) break;
    for (const Job& j : page) {
      EXPECT_TRUE(j.payload.empty());
      EXPECT_FALSE(j.result.has_value());
      seen.push_back(j.id);
    }
    // Dereferencing completed_at relies on archived jobs having one. The id goes along with it
    // because time alone could not split c from b, both at 200.
    cursor = ArchivedCursor{*page.back().completed_at, page.back().id};
  }
  EXPECT_EQ(seen, (Ids{"d", "c", "b", "a"}));
  EXPECT_EQ(ids(MUST(db().list_archived_after(5, std::nullopt, "t"))),
            (Ids{"b"}));
}

TEST_F(RedisListingsTest,
       ArchiveOldJobsMovesOnlyFinishedJobsOlderThanTheCutoff) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  put_job({.id = "old", .status = JobStatus::kComplete, .completed_at = 10});
  put_job({.id = "dead", .status = JobStatus::kDead, .completed_at = 10});
  // The cutoff is exclusive: completed at 50 with cutoff 50 stays live.
  put_job(
      {.id = "at_cutoff", .status = JobStatus::kCancelled, .completed_at = 50});
  put_job({.id = "no_time", .status = JobStatus::kComplete});
  // Failed and running jobs stay live even with a completion time well before the cutoff, so the
  // status decides as well as the time.
  put_job({.id = "failed", .status = JobStatus::kFailed, .completed_at = 10});
  put_job({.id = "running", .status = JobStatus::kRunning, .completed_at = 10});
  EXPECT_EQ(MUST(db().archive_old_jobs(50)), 2u);
  // A move must both create the archived document and remove the live one; checking one side alone
  // would miss a copy.
  for (const char* id : {"old", "dead"}) {
    EXPECT_EQ(cmd({"EXISTS", redis().keys().archived(id)}).integer, 1) << id;
    EXPECT_EQ(cmd({"EXISTS", redis().keys().job(id)}).integer, 0) << id;
  }
  for (const char* id : {"at_cutoff", "no_time", "failed", "running"}) {
    EXPECT_EQ(cmd({"EXISTS", redis().keys().job(id)}).integer, 1) << id;
  }
  // A second run with the same cutoff finds nothing, so already archived jobs are not counted
  // again.
  EXPECT_EQ(MUST(db().archive_old_jobs(50)), 0u);
}

TEST_F(RedisListingsTest, PurgesDeleteByStatusRetentionAndScope) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  clock().set(1'000'000);
  put_job(
      {.id = "done_old", .status = JobStatus::kComplete, .completed_at = 10});
  put_job(
      {.id = "done_new", .status = JobStatus::kComplete, .completed_at = 900});
  put_job({.id = "dead_old", .status = JobStatus::kDead, .completed_at = 10});
  archive_old();
  // An error list is planted for the job so the purge can be seen to delete it together with the
  // archived document.
  cmd({"RPUSH", redis().keys().key({"job_errors", "done_old"}), "x"});
  // Only done_old goes: done_new finished at 900, after the cutoff, and dead_old is old enough but
  // not Complete.
  EXPECT_EQ(MUST(db().purge_completed(500)), 1u);
  EXPECT_EQ(cmd({"EXISTS", redis().keys().archived("done_old")}).integer, 0);
  EXPECT_EQ(
      cmd({"EXISTS", redis().keys().key({"job_errors", "done_old"})}).integer,
      0);
  EXPECT_EQ(ids(MUST(db().list_archived(10, 0, std::nullopt))),
            (Ids{"done_new", "dead_old"}));

  // Own retention: 10 + 100 is past; 900 + 1e9 is not. The window takes
  // what has no retention of its own, and keeps what still has some.
  put_job({.id = "ttl_past",
           .status = JobStatus::kComplete,
           .completed_at = 10,
           .result_ttl_ms = 100});
  put_job({.id = "ttl_future",
           .status = JobStatus::kComplete,
           .completed_at = 900,
           .result_ttl_ms = 1'000'000'000});
  put_job({.id = "other_ns",
           .status = JobStatus::kComplete,
           .completed_at = 10,
           .ns = "t",
           .result_ttl_ms = 100});
  archive_old();
  cmd({"RPUSH", redis().keys().key({"job_errors", "ttl_past"}), "kept"});

  RetentionCutoffs window;
  window.archived_jobs = 950;
  const RetentionCounts preview = MUST(db().dry_run_retention(window, now()));
  // ttl_past, other_ns (own retention) and done_new, dead_old (window).
  EXPECT_EQ(preview.archived_jobs, 4u);
  // Without a window only jobs past their own retention count, ttl_past and other_ns.
  EXPECT_EQ(MUST(db().dry_run_retention({}, now())).archived_jobs, 2u);

  // This scope means jobs that have no namespace, not all jobs: the purge below takes ttl_past and
  // leaves other_ns, which belongs to t.
  const PurgeScope plain = PurgeScope::in_namespace(std::nullopt);
  EXPECT_EQ(
      MUST(db().purge_completed_with_ttl(std::nullopt, PurgeScope::unowned())),
      0u);
  EXPECT_EQ(MUST(db().purge_completed_with_ttl(std::nullopt, plain)), 1u);
  EXPECT_EQ(
      cmd({"EXISTS", redis().keys().key({"job_errors", "ttl_past"})}).integer,
      1)
      << "error records follow their own retention";
  // The window takes done_new and dead_old, so this purge, unlike purge_completed, is not limited
  // to Complete jobs. ttl_future finished at 900, inside the window, but its own retention still
  // protects it.
  EXPECT_EQ(MUST(db().purge_completed_with_ttl(950, plain)), 2u);
  EXPECT_EQ(ids(MUST(db().list_archived(10, 0, std::nullopt))),
            (Ids{"ttl_future", "other_ns"}));
  EXPECT_EQ(MUST(db().purge_completed_with_ttl(950, PurgeScope::everything())),
            1u);
  EXPECT_EQ(ids(MUST(db().list_archived(10, 0, std::nullopt))),
            (Ids{"ttl_future"}));
}

TEST_F(RedisListingsTest, ExpiryBackfillIndexesOlderArchivesOnceThenStops) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  clock().set(1'000'000);
  put_job({.id = "pre",
           .status = JobStatus::kComplete,
           .completed_at = 10,
           .result_ttl_ms = 100});
  archive_old();
  // Archived before the expiry index existed.
  cmd({"ZREM", redis().keys().archived_expiry(), "pre"});
  const std::string done =
      redis().keys().key({"archived", "expiry", "backfilled"});
  const std::string cursor =
      redis().keys().key({"archived", "expiry", "cursor"});

  // One call does both steps: it puts the missing entry back in the expiry index and then purges
  // the job, since 10 + 100 is long past.
  EXPECT_EQ(MUST(db().purge_completed_with_ttl(std::nullopt,
                                               PurgeScope::everything())),
            1u);
  EXPECT_EQ(MUST(db().get_job("pre", std::nullopt)), std::nullopt);
  // The finished backfill leaves its marker set and its cursor removed; the marker is what stops
  // the next purge from searching again.
  EXPECT_EQ(cmd({"GET", done}).str, "1");
  EXPECT_EQ(cmd({"EXISTS", cursor}).integer, 0);

  // Once marked, later archives without an index entry are not searched for.
  put_job({.id = "late",
           .status = JobStatus::kComplete,
           .completed_at = 10,
           .result_ttl_ms = 100});
  archive_old();
  cmd({"ZREM", redis().keys().archived_expiry(), "late"});
  EXPECT_EQ(MUST(db().purge_completed_with_ttl(std::nullopt,
                                               PurgeScope::everything())),
            0u);

  // Removing the marker makes the backfill run again, and it then has to read the saved cursor.
  // Text that is not a number must surface as an error, not count as a fresh start.
  cmd({"DEL", done});
  cmd({"SET", cursor, "not-a-number"});
  CoreError e = MUST_FAIL(
      db().purge_completed_with_ttl(std::nullopt, PurgeScope::everything()));
  EXPECT_TRUE(e.is(ErrorKind::kRedis)) << e.message();
}

TEST_F(RedisListingsTest, PurgingACompleteDependencyReleasesItsDependent) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  put_job({.id = "dep_ok", .status = JobStatus::kComplete, .completed_at = 10});
  put_job(
      {.id = "dep_bad", .status = JobStatus::kComplete, .completed_at = 10});
  archive_old();
  NewJob r = request("deps");
  r.depends_on = {"dep_ok"};
  // Enqueued after the archiving, so its dependency is found in the archive rather than among live
  // jobs.
  Job waiting = MUST(put(r));
  EXPECT_EQ(MUST(db().purge_completed(INT64_MAX)), 2u);
  // The purge removes the dependency link along with the job. If it stayed, the waiting job would
  // point to an id that no longer exists; the dequeue below shows it can run.
  EXPECT_TRUE(MUST(db().get_dependencies(waiting.id, std::nullopt)).empty());
  auto got = MUST(db().dequeue({"deps"}, now(), std::nullopt, {}));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->id, waiting.id);
}

TEST_F(RedisListingsTest, JobErrorPurgeCountsWhatItRemovesAndKeepsToItsScope) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  put_job({.id = "mine", .ns = "t"});
  auto list = [&](const char* id) {
    return redis().keys().key({"job_errors", id});
  };
  // Builds the record as fixed text, so a kept entry can be compared byte for byte after a purge.
  auto rec = [](const char* id, std::int64_t at) {
    return std::string(R"({"id":"e","job_id":")") + id +
           R"(","attempt":0,"error":"x","failed_at":)" + std::to_string(at) +
           "}";
  };
  cmd({"RPUSH", list("mine"), rec("mine", 5), "not json", rec("mine", 500)});
  cmd({"RPUSH", list("gone"), rec("gone", 5), rec("gone", 6)});

  RetentionCutoffs cutoffs;
  cutoffs.job_errors = 100;
  // Counts one old record under mine and two under gone; the entry that is not JSON is left out of
  // the preview.
  EXPECT_EQ(MUST(db().dry_run_retention(cutoffs, now())).job_errors, 3u);
  EXPECT_EQ(MUST(db().purge_job_errors(100, PurgeScope::in_namespace("other"))),
            0u);
  EXPECT_EQ(MUST(db().purge_job_errors(100, PurgeScope::in_namespace("t"))),
            1u);
  // The list goes from three entries to one although the purge returned 1: the entry that is not
  // JSON is dropped without being counted.
  Reply kept = cmd({"LRANGE", list("mine"), "0", "-1"});
  ASSERT_EQ(kept.elements.size(), 1u);
  EXPECT_EQ(kept.elements[0].str, rec("mine", 500));
  // The unowned scope covers records whose job does not exist. Both go, and Redis removes a list
  // key once its last element is gone, so EXISTS gives 0.
  EXPECT_EQ(MUST(db().purge_job_errors(100, PurgeScope::unowned())), 2u);
  EXPECT_EQ(cmd({"EXISTS", list("gone")}).integer, 0);
  EXPECT_EQ(MUST(db().purge_job_errors(100, PurgeScope::everything())), 0u);
}

TEST_F(RedisListingsTest, RetentionNamespacesAreSortedDistinctAndLimited) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  EXPECT_TRUE(MUST(db().retention_namespaces(10)).empty());
  put_job({.id = "a", .ns = "zeta"});
  put_job({.id = "b",
           .status = JobStatus::kComplete,
           .completed_at = 1,
           .ns = "alpha"});
  put_job({.id = "c", .ns = "zeta"});
  put_job({.id = "d"});
  archive_old();
  // Names come from live and archived jobs alike: alpha has only an archived job, zeta has two
  // live ones but appears once, and d adds nothing. The limit applies after sorting, so 1 gives
  // alpha.
  EXPECT_EQ(MUST(db().retention_namespaces(10)), (Ids{"alpha", "zeta"}));
  EXPECT_EQ(MUST(db().retention_namespaces(1)), (Ids{"alpha"}));
}

// The write of an enqueue that checked its dependency before a cancel:
// refused at the write, its dependency sets gone.
TEST_F(RedisListingsTest,
       ADependentWrittenAfterItsDependencyWasCancelledIsRefused) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  Job root = MUST(put(request("late")));
  Job done = new_job(request("late"));
  done.status = JobStatus::kComplete;
  done.completed_at = 1;
  ASSERT_TRUE(MUST(redis().TEST_insert_job(done)));
  ASSERT_TRUE(MUST(db().cancel_job(root.id, std::nullopt)));
  for (const Job* dep : {&root, &done}) {
    NewJob r = request("late");
    r.depends_on = {dep->id};
    Job late = new_job(std::move(r));
    // Both directions of the link are written by hand before the job itself, leaving the state of
    // an enqueue that was overtaken by the cancel.
    cmd({"SADD", redis().keys().depends_on(late.id), dep->id});
    cmd({"SADD", redis().keys().dependents(dep->id), late.id});
    auto written = redis().TEST_insert_job(late);
    if (dep == &done) {
      // A live Complete dependency is still a good one.
      EXPECT_TRUE(written.ok() && *written);
      continue;
    }
    ASSERT_FALSE(written.ok());
    EXPECT_TRUE(written.error().is(ErrorKind::kDependencyNotFound))
        << written.error().message();
    // A refusal must leave nothing behind: no job document, and neither of the two link sets
    // planted above.
    EXPECT_EQ(MUST(db().get_job(late.id, std::nullopt)), std::nullopt);
    EXPECT_TRUE(MUST(db().get_dependents(root.id, std::nullopt)).empty());
    EXPECT_TRUE(MUST(db().get_dependencies(late.id, std::nullopt)).empty());
  }
}

// Lock names are outside text: whatever they hold, and whatever glob
// characters the prefix holds, a lock key stays under the prefix and the
// lock reaper never touches a key of another prefix.
TEST_F(RedisListingsTest, LockKeysStayInsideTheirPrefix) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  const char* url = std::getenv("TOVRIN_TEST_REDIS_URL");
  ASSERT_NE(url, nullptr);
  const std::string base = "tovrin-test-" + testing_util::random_hex(6);
  // Read as a glob, the bracket would match a single a or b and the star any text, so this prefix
  // would also cover the foreign key below.
  const std::string prefix = base + "[ab]*:";
  auto opened = RedisBackend::open(url, prefix, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const RedisBackend& q = **opened;
  // Keys another queue owns that an unescaped pattern would match.
  const std::string foreign = base + "a:lock:x";
  auto conn = MUST(q.connection());
  // The planted lock has long expired, so a reap that reached it would delete it; its survival
  // shows the prefix was taken literally.
  MUST(conn->command({"HSET", foreign, "expires_at", "1"}));

  for (const char* name :
       {"tovrin:retention", "tovrin:reaper", "*", "../x", "a:b:c", "", "[x]"}) {
    EXPECT_TRUE(MUST(q.acquire_lock(name, "me", 60000))) << name;
    EXPECT_TRUE(q.keys().lock(name).starts_with(prefix)) << name;
    EXPECT_EQ(MUST(conn->command({"EXISTS", q.keys().lock(name)})).integer, 1)
        << name;
  }
  // Passing the largest time makes every lock look expired, so the count equals the seven names
  // above, the empty one included.
  EXPECT_EQ(MUST(q.reap_expired_locks(INT64_MAX)), 7u);
  EXPECT_EQ(MUST(conn->command({"EXISTS", foreign})).integer, 1);
  MUST(conn->command({"DEL", foreign}));
}

// The reap walks the index of lock names, not the key space: locks written
// before the index existed join it once, and names whose key is gone
// (released, expired by the server) leave it.
TEST_F(RedisListingsTest, LockReapWalksTheIndexOfLockNames) {
  TOVRIN_RETURN_IF_NOT_OPEN();
  const char* url = std::getenv("TOVRIN_TEST_REDIS_URL");
  ASSERT_NE(url, nullptr);
  const std::string prefix = "tovrin-test-" + testing_util::random_hex(6) + ":";
  auto opened = RedisBackend::open(url, prefix, nullptr);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  const RedisBackend& q = **opened;
  const KeySpace& k = q.keys();
  auto conn = MUST(q.connection());
  // Written as before the index: expired, and not in the set.
  MUST(conn->command({"HSET", k.lock("older"), "lock_name", "older", "owner_id",
                      "w", "expires_at", "5"}));
  EXPECT_TRUE(MUST(q.acquire_lock("released", "w", 60000)));
  EXPECT_TRUE(MUST(q.acquire_lock("vanished", "w", 60000)));
  EXPECT_TRUE(MUST(q.acquire_lock("held", "w", 60000)));
  EXPECT_TRUE(MUST(q.release_lock("released", "w")));
  MUST(conn->command({"DEL", k.lock("vanished")}));
  // Only older is counted, as its expiry of 5 lies before 1000. The names released and vanished
  // have no key left, so they leave the index without adding to the count.
  EXPECT_EQ(MUST(q.reap_expired_locks(1000)), 1u);
  EXPECT_FALSE(MUST(q.get_lock_info("older")));
  EXPECT_EQ(MUST(conn->command({"SMEMBERS", k.locks_all()})).elements.size(),
            1u);
  EXPECT_EQ(MUST(conn->command({"SISMEMBER", k.locks_all(), "held"})).integer,
            1);
  // Once indexed, a key outside the set is no longer looked for.
  MUST(conn->command({"HSET", k.lock("stray"), "expires_at", "5"}));
  // The one lock reaped is held. The stray key is expired too, but its name is not in the set, and
  // the earlier pass over unindexed locks is not repeated.
  EXPECT_EQ(MUST(q.reap_expired_locks(INT64_MAX)), 1u);
  EXPECT_EQ(MUST(conn->command({"EXISTS", k.lock("stray")})).integer, 1);
  // Removes the stray lock, the name set and the marker by hand, since the reap does not take them
  // away.
  MUST(conn->command(
      {"DEL", k.lock("stray"), k.locks_all(), k.locks_indexed()}));
}

}  // namespace
}  // namespace tovrin::storage::redis_backend
