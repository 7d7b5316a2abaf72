// SPDX-License-Identifier: Apache-2.0
// The statements over archived jobs, run on a migrated SQLite file and on
// the PostgreSQL test server: rows read back with every optional column set
// or NULL, listings with their filters and orderings, keyset pages,
// statistics, the dependency check, the purge and retention windows with
// their dry-run counts, the TTL window checked against exact arithmetic
// over the whole 64-bit range. Texts of both tables are pinned where the
// statement catalogue gives a full rendering (dead letters run in
// sql_dead_letter_statements_test.cc).

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/storage/statements/archived_jobs.h"
#include "core/storage/statements/dead_letters.h"
#include "core/storage/statements/job_tables.h"
#include "core/storage/statements/jobs.h"
#include "tests/cpp/sql_statements_fixture.h"

namespace tovrin::sql {
namespace {

namespace aj = archived_jobs;
namespace dl = dead_letter;
using stmt_test::dialect_name;
using stmt_test::as_set;
using stmt_test::dialect_text;
using stmt_test::exactly_before;
using stmt_test::kBothDialects;
using stmt_test::kEdges;
using stmt_test::OnBoth;

// Largest value a 64-bit column can hold; as a TTL it makes completed_at + result_ttl_ms overflow
// for any positive completion time.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Builds a job with the required columns filled and the optional ones unset, so a test sets only
// what it checks. Leaving out completed_at stores NULL, which the time windows and orderings below
// treat specially.
Job archived(std::string id, JobStatus status, std::int64_t created_at,
             std::optional<std::int64_t> completed_at = std::nullopt) {
  Job j;
  j.id = std::move(id);
  j.queue = "q";
  j.task_name = "task";
  // The zero byte in the middle would cut the payload short if it were handled as a C string
  // anywhere on the way.
  j.payload = {7, 0, 7};
  j.status = status;
  j.created_at = created_at;
  j.scheduled_at = created_at;
  j.completed_at = completed_at;
  j.max_retries = 3;
  j.timeout_ms = 30000;
  return j;
}

// ===========================================================================
// archived_jobs
// ===========================================================================

class ArchivedJobs : public OnBoth {
 protected:
  // One affected row is part of the check, so a fixture row that was not stored shows up here and
  // not as a puzzling listing later.
  void put(const Job& j) { EXPECT_EQ(exec(aj::insert(d(), j)), 1); }

  // Runs a listing, decodes it through summaries_from_rows and returns the ids in row order, so
  // callers can check the ordering as well as the content. A decoding error is recorded as a test
  // failure and yields an empty list.
  std::vector<std::string> listed(const Statement& st) {
    auto rows = query(st);
    auto s = aj::summaries_from_rows(rows);
    EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
    std::vector<std::string> ids;
    if (s.ok()) {
      for (const auto& r : *s) ids.push_back(r.id);
    }
    return ids;
  }

  std::vector<std::string> page(const Statement& st) { return listed(st); }

  // Builds one quoted IN list, so ids a and b become 'a', 'b'. An empty vector runs no statement,
  // since PostgreSQL rejects an empty IN list.
  void delete_ids(std::string_view table, const std::vector<std::string>& ids) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "'" : ", '") + id + "'";
    if (!list.empty()) {
      raw("DELETE FROM " + std::string(table) + " WHERE id IN (" + list + ")");
    }
  }
};

// Stores one job with its optional columns set and one without, then reads both back twice: whole
// through select_by_id, and field by field through the summary listing.
TEST_P(ArchivedJobs, RowReadsBackWithEveryOptionalColumnSetOrNull) {
  Job full = archived("full", JobStatus::kComplete, 1'700'000'000'001,
                      1'700'000'000'999);
  full.priority = -3;
  full.started_at = 1'700'000'000'500;
  full.retry_count = 2;
  full.max_retries = 7;
  // Contains a zero byte and 0xfe, which is not valid UTF-8, so the column has to carry raw bytes
  // and not text.
  full.result = Bytes{0, 1, 0xfe};
  // Both kinds of quote check that the text travels as a bound value and comes back unchanged.
  full.error = "it's \"fine\"";
  // Too large for 32 bits, so a narrowing anywhere between the job and the column would change it.
  full.timeout_ms = 123'456'789'012;
  full.unique_key = "uk";
  full.progress = 100;
  full.metadata = R"({"a":1})";
  full.notes = "n";
  full.cancel_requested = true;
  full.expires_at = 1'800'000'000'000;
  full.result_ttl_ms = 86'400'000;
  full.namespace_ = "tenant";
  put(full);
  Job bare = archived("bare", JobStatus::kCancelled, 5);
  // An empty payload must come back as an empty payload; the column is not one of the optional
  // ones.
  bare.payload.clear();
  put(bare);

  // Comparing the whole Job catches a column that is lost or swapped with another between the
  // insert and the read.
  for (const Job& want : {full, bare}) {
    auto rows = query(aj::select_by_id(d(), want.id));
    ASSERT_EQ(rows.size(), 1u);
    auto got = aj::job_from_row(rows[0]);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  EXPECT_TRUE(query(aj::select_by_id(d(), "missing")).empty());

  // The summary list reads neither payload nor result.
  auto rows = query(aj::list_archived(d(), 10, 0, std::nullopt));
  ASSERT_EQ(rows.size(), 2u);
  auto summaries = aj::summaries_from_rows(rows);
  ASSERT_TRUE(summaries.ok()) << summaries.error().message();
  std::map<std::string, JobSummaryRow> by_id;
  // Keyed by id because the listing sorts by completed_at, and the place of the NULL in "bare"
  // depends on the dialect.
  for (auto& s : *summaries) by_id[s.id] = s;
  const JobSummaryRow& f = by_id.at("full");
  // Summary rows carry the status as its stored number: 2 is kComplete, and 5 further down is
  // kCancelled.
  EXPECT_EQ(f.status, 2);
  EXPECT_EQ(f.priority, -3);
  EXPECT_EQ(f.started_at, full.started_at);
  EXPECT_EQ(f.completed_at, full.completed_at);
  EXPECT_EQ(f.error, full.error);
  EXPECT_EQ(f.timeout_ms, full.timeout_ms);
  EXPECT_EQ(f.unique_key, "uk");
  EXPECT_EQ(f.progress, 100);
  EXPECT_EQ(f.metadata, full.metadata);
  EXPECT_EQ(f.notes, "n");
  EXPECT_EQ(f.cancel_requested, 1);
  EXPECT_EQ(f.expires_at, full.expires_at);
  EXPECT_EQ(f.result_ttl_ms, full.result_ttl_ms);
  EXPECT_EQ(f.namespace_, "tenant");
  // The archived column list selects neither has_deps nor debounce_key, so both fields stay unset
  // whatever the job held.
  EXPECT_EQ(f.has_deps, std::nullopt);
  EXPECT_EQ(f.debounce_key, std::nullopt);
  const JobSummaryRow& b = by_id.at("bare");
  EXPECT_EQ(b.status, 5);
  EXPECT_EQ(b.started_at, std::nullopt);
  EXPECT_EQ(b.completed_at, std::nullopt);
  EXPECT_EQ(b.error, std::nullopt);
  EXPECT_EQ(b.unique_key, std::nullopt);
  EXPECT_EQ(b.progress, std::nullopt);
  EXPECT_EQ(b.metadata, std::nullopt);
  EXPECT_EQ(b.notes, std::nullopt);
  EXPECT_EQ(b.expires_at, std::nullopt);
  EXPECT_EQ(b.result_ttl_ms, std::nullopt);
  EXPECT_EQ(b.namespace_, std::nullopt);
}

// Four jobs are laid out so that each filter picks a different subset. a3 and a4 share created_at
// 300, and this listing sorts by created_at alone, so their relative order is open and they are
// compared as a set.
TEST_P(ArchivedJobs, FilteredListingAppliesEachFilterInOrder) {
  Job a1 = archived("a1", JobStatus::kComplete, 100, 150);
  a1.queue = "q1";
  a1.task_name = "t1";
  a1.metadata = R"({"k":"alpha"})";
  a1.namespace_ = "n1";
  Job a2 = archived("a2", JobStatus::kFailed, 200, 250);
  a2.queue = "q1";
  a2.task_name = "t2";
  // Upper case on purpose: this row tells a case-sensitive LIKE from one that ignores case.
  a2.error = "boom ALPHA";
  Job a3 = archived("a3", JobStatus::kDead, 300, 350);
  a3.queue = "q2";
  a3.task_name = "t1";
  a3.error = "alpha fail";
  a3.metadata = R"({"k":"beta"})";
  a3.namespace_ = "n1";
  Job a4 = archived("a4", JobStatus::kCancelled, 300, 360);
  a4.queue = "q2";
  a4.task_name = "t1";
  a4.namespace_ = "n2";
  for (const Job& j : {a1, a2, a3, a4}) put(j);

  auto list = [&](const jobs::JobFilter& f, std::int64_t limit = 50,
                  std::int64_t offset = 0) {
    return listed(aj::list_jobs_filtered(d(), f, limit, offset));
  };
  const auto all = list({});
  ASSERT_EQ(all.size(), 4u);
  // The two jobs created at 300 come first in either order; after them a2 (200) and a1 (100) have
  // fixed places.
  EXPECT_EQ(as_set({all[0], all[1]}), (std::set<std::string>{"a3", "a4"}));
  EXPECT_EQ(all[2], "a2");
  EXPECT_EQ(all[3], "a1");
  // Skipping two rows steps over the tied pair, so the rest can be compared in exact order.
  EXPECT_EQ(list({}, 2, 2), (std::vector<std::string>{"a2", "a1"}));

  // Status 3 is kFailed, which only a2 has.
  EXPECT_EQ(list({.status = 3}), (std::vector<std::string>{"a2"}));
  EXPECT_EQ(as_set(list({.queue = "q2"})), (std::set<std::string>{"a3", "a4"}));
  auto t1 = list({.task_name = "t1"});
  ASSERT_EQ(t1.size(), 3u);
  // a1 is the oldest of the three t1 jobs, so it is last; the two before it are tied.
  EXPECT_EQ(t1[2], "a1");
  EXPECT_EQ(list({.metadata_like = "alpha"}), (std::vector<std::string>{"a1"}));
  // LIKE: SQLite ignores ASCII case, PostgreSQL does not; NULL never matches.
  const std::set<std::string> like_alpha =
      pg() ? std::set<std::string>{"a3"} : std::set<std::string>{"a2", "a3"};
  EXPECT_EQ(as_set(list({.error_like = "alpha"})), like_alpha);
  EXPECT_EQ(as_set(list({.error_like = ""})),
            (std::set<std::string>{"a2", "a3"}));
  // Both bounds are inclusive: a2 at exactly 200 and a3, a4 at exactly 300 are kept, while a1 at
  // 100 falls out.
  EXPECT_EQ(as_set(list({.created_after = 200, .created_before = 300})),
            (std::set<std::string>{"a2", "a3", "a4"}));
  // With equal bounds the range shrinks to a single instant and still matches, which it would not
  // if either bound were exclusive.
  EXPECT_EQ(as_set(list({.created_after = 300, .created_before = 300})),
            (std::set<std::string>{"a3", "a4"}));
  EXPECT_EQ(list({.ns = "n1"}), (std::vector<std::string>{"a3", "a1"}));

  // a4 shares queue q2 but has status 5 and namespace n2, so only a3 passes the combined
  // conditions.
  const jobs::JobFilter three{.status = 4, .queue = "q2", .ns = "n1"};
  EXPECT_EQ(list(three), (std::vector<std::string>{"a3"}));
  const Statement st = aj::list_jobs_filtered(d(), three, 10, 0);
  const std::string where =
      "WHERE (((archived_jobs.status = ?) AND (archived_jobs.queue = ?)) AND "
      "(archived_jobs.namespace = ?)) ORDER BY archived_jobs.created_at DESC "
      "LIMIT ? OFFSET ?";
  // The select list binds nothing, so the first placeholder of the WHERE clause is also the first
  // of the statement. That is why the fragment can be rendered by itself and searched for in the
  // full PostgreSQL text with its numbered placeholders.
  EXPECT_NE(st.text().find(dialect_text(where, d())), std::string::npos)
      << st.text();
  // Three filter values plus the limit and the offset.
  EXPECT_EQ(st.binds().size(), 5u);
  // The status is bound as an integer, while limits and times are bound as bigint; the bind type
  // is part of what is pinned.
  EXPECT_EQ(st.binds()[0], SqlValue::integer(4));
}

// Pages are cut by the position (created_at, id), both descending. Three jobs share created_at 400
// and a page holds two, so a page has to end inside the tie, where a cursor on the time alone
// would lose or repeat rows.
TEST_P(ArchivedJobs, KeysetPagesBreakTiesByIdDescending) {
  // created_at: k1 500; k2, k3, k4 400; k5 300.
  const std::pair<const char*, std::int64_t> rows[] = {
      {"k1", 500}, {"k2", 400}, {"k3", 400}, {"k4", 400}, {"k5", 300}};
  for (auto [id, at] : rows) {
    put(archived(id, JobStatus::kComplete, at, at + 1));
  }
  using V = std::vector<std::string>;
  // Fetches the page of two that follows the cursor; no cursor means the first page.
  auto after = [&](std::optional<JobCursor> c, jobs::JobFilter f = {}) {
    return page(aj::list_jobs_filtered_after(d(), f, c, 2));
  };
  // k1 is newest at 500, then k4 has the highest id among the jobs at 400.
  EXPECT_EQ(after(std::nullopt), (V{"k1", "k4"}));
  // Continues inside the tie: k3 and k2 have the same time as the cursor but lower ids.
  EXPECT_EQ(after(JobCursor{400, "k4"}), (V{"k3", "k2"}));
  // k2 has the lowest id at 400, so the next row is k5 at 300 and the page is short.
  EXPECT_EQ(after(JobCursor{400, "k2"}), (V{"k5"}));
  EXPECT_EQ(after(JobCursor{300, "k5"}), V{});
  // The filter and the cursor combine: after k3 come k2 at the same time and then k5.
  EXPECT_EQ(after(JobCursor{400, "k3"}, {.status = 2}), (V{"k2", "k5"}));

  const Statement st =
      aj::list_jobs_filtered_after(d(), {.status = 2}, JobCursor{400, "k3"}, 2);
  // The cursor time is bound twice, once for earlier rows and once for the tie. After k3 a bare
  // created_at < 400 would jump straight to k5 and skip k2.
  EXPECT_NE(
      st.text().find(dialect_text(
          "WHERE ((archived_jobs.status = ?) AND ((archived_jobs.created_at "
          "< ?) OR ((archived_jobs.created_at = ?) AND (archived_jobs.id < "
          "?)))) ORDER BY archived_jobs.created_at DESC, archived_jobs.id "
          "DESC LIMIT ?",
          d())),
      std::string::npos)
      << st.text();
  // A keyset page finds its start by comparison, so rows inserted or deleted ahead of the cursor
  // do not shift it as they would an offset.
  EXPECT_EQ(st.text().find("OFFSET"), std::string::npos);
}

// Creation times rise from c1 to cn while completion times fall, so a listing sorted by created_at
// by mistake would come out reversed and fail.
TEST_P(ArchivedJobs, ArchivedListingsOrderByCompletion) {
  // completed_at: c1 900; c2, c3 800; c4 700; cn NULL; c2 and cn elsewhere.
  Job c1 = archived("c1", JobStatus::kComplete, 1, 900);
  Job c2 = archived("c2", JobStatus::kComplete, 2, 800);
  Job c3 = archived("c3", JobStatus::kDead, 3, 800);
  Job c4 = archived("c4", JobStatus::kComplete, 4, 700);
  Job cn = archived("cn", JobStatus::kCancelled, 5);
  // Only c2 and c4 are in namespace "n"; their completion times differ, so the namespaced listings
  // have one correct order.
  c2.namespace_ = "n";
  c4.namespace_ = "n";
  for (const Job& j : {c1, c2, c3, c4, cn}) put(j);
  using V = std::vector<std::string>;

  // A NULL completed_at sorts first on PostgreSQL, last on SQLite.
  const auto all = listed(aj::list_archived(d(), 10, 0, std::nullopt));
  ASSERT_EQ(all.size(), 5u);
  // Only the place of the NULL row is checked here; c2 and c3 tie at 800 and this listing has no
  // second sort key.
  EXPECT_EQ(pg() ? all.front() : all.back(), "cn");
  EXPECT_EQ(listed(aj::list_archived(d(), 10, 0, "n")), (V{"c2", "c4"}));
  EXPECT_EQ(listed(aj::list_archived(d(), 1, 1, "n")), (V{"c4"}));

  // The builder returns an optional statement. If it is empty the lambda records a failure and
  // returns no ids, which keeps the comparisons below from dereferencing nothing.
  auto after = [&](std::optional<aj::CompletedCursor> c,
                   std::optional<std::string> ns = std::nullopt) {
    auto st = aj::list_archived_after(d(), 2, c, ns);
    EXPECT_TRUE(st.has_value());
    return st ? page(*st) : V{};
  };
  const V first = after(std::nullopt);
  // PostgreSQL opens with the NULL row and then c1. SQLite starts at c1 and goes on to c3, which
  // beats c2 at 800 by its higher id.
  EXPECT_EQ(first, pg() ? (V{"cn", "c1"}) : (V{"c1", "c3"}));
  EXPECT_EQ(after(aj::CompletedCursor{900, "c1"}), (V{"c3", "c2"}));
  EXPECT_EQ(after(aj::CompletedCursor{800, "c3"}), (V{"c2", "c4"}));
  EXPECT_EQ(after(aj::CompletedCursor{800, "c2"}), (V{"c4"}));
  // The NULL row never follows a cursor.
  EXPECT_EQ(after(aj::CompletedCursor{700, "c4"}), V{});
  // c3 is outside namespace "n" and still works as a cursor: a cursor is a position, not a row
  // that has to be in the listing. c2 follows because it has the same time and a lower id.
  EXPECT_EQ(after(aj::CompletedCursor{800, "c3"}, "n"), (V{"c2", "c4"}));
  EXPECT_EQ(after(aj::CompletedCursor{800, "c2"}, "n"), (V{"c4"}));

  // A page size of 0 gives no statement at all, so callers have to test the result before running
  // it.
  EXPECT_FALSE(aj::list_archived_after(d(), 0, std::nullopt, std::nullopt));
  const auto st =
      aj::list_archived_after(d(), 5, aj::CompletedCursor{1, "x"}, "n");
  ASSERT_TRUE(st.has_value());
  EXPECT_NE(
      st->text().find(dialect_text(
          "WHERE ((archived_jobs.namespace = ?) AND "
          "((archived_jobs.completed_at "
          "< ?) OR ((archived_jobs.completed_at = ?) AND (archived_jobs.id < "
          "?)))) ORDER BY archived_jobs.completed_at DESC, archived_jobs.id "
          "DESC "
          "LIMIT ?",
          d())),
      std::string::npos)
      << st->text();
  // The namespace, the completion time twice, the id and the limit.
  EXPECT_EQ(st->binds().size(), 5u);
}

// Five jobs over two queues, with some namespaces NULL, feed three grouped counts. Passing no
// namespace means no restriction, so s2 and s5 are counted there; passing one leaves them out.
TEST_P(ArchivedJobs, StatisticsCountPerGroup) {
  const std::tuple<const char*, const char*, JobStatus,
                   std::optional<std::string>>
      rows[] = {{"s1", "q1", JobStatus::kComplete, "n1"},
                {"s2", "q1", JobStatus::kComplete, std::nullopt},
                {"s3", "q1", JobStatus::kDead, "n1"},
                {"s4", "q2", JobStatus::kComplete, "n2"},
                {"s5", "q2", JobStatus::kCancelled, std::nullopt}};
  for (const auto& [id, queue, status, ns] : rows) {
    Job j = archived(id, status, 1, 2);
    j.queue = queue;
    j.namespace_ = ns;
    put(j);
  }
  using M = std::map<std::int64_t, std::int64_t>;
  // Reads column 0 as the status and column 1 as the count. GROUP BY yields no row for an absent
  // status, so the maps hold no zero entries and an unknown queue gives an empty map.
  auto per_status = [&](const Statement& st) {
    M out;
    for (const SqlRow& r : query(st)) out[*r.bigint(0)] = *r.bigint(1);
    return out;
  };
  // Complete counts s1, s2 and s4; Dead is s3 and Cancelled is s5.
  EXPECT_EQ(per_status(aj::count_per_status(d(), std::nullopt)),
            (M{{2, 3}, {4, 1}, {5, 1}}));
  EXPECT_EQ(per_status(aj::count_per_status(d(), "n1")), (M{{2, 1}, {4, 1}}));
  EXPECT_EQ(per_status(aj::count_per_status_in_queue(d(), "q1", std::nullopt)),
            (M{{2, 2}, {4, 1}}));
  EXPECT_EQ(per_status(aj::count_per_status_in_queue(d(), "q1", "n1")),
            (M{{2, 1}, {4, 1}}));
  EXPECT_EQ(per_status(aj::count_per_status_in_queue(d(), "q3", std::nullopt)),
            M{});

  using QM = std::map<std::pair<std::string, std::int64_t>, std::int64_t>;
  // Queue and status together form the key, because the same status occurs in both queues.
  auto per_queue = [&](const Statement& st) {
    QM out;
    for (const SqlRow& r : query(st)) {
      out[{*r.text(0), *r.bigint(1)}] = *r.bigint(2);
    }
    return out;
  };
  EXPECT_EQ(
      per_queue(aj::count_per_queue_status(d(), std::nullopt)),
      (QM{{{"q1", 2}, 2}, {{"q1", 4}, 1}, {{"q2", 2}, 1}, {{"q2", 5}, 1}}));
  EXPECT_EQ(per_queue(aj::count_per_queue_status(d(), "n2")),
            (QM{{{"q2", 2}, 1}}));
}

// Pins what counts as an unfinished dependency: an id that is in the archive with a status other
// than Complete.
TEST_P(ArchivedJobs, DependencyCheckCountsArchivedJobsNotComplete) {
  put(archived("d2", JobStatus::kComplete, 1, 2));
  put(archived("d4", JobStatus::kDead, 1, 2));
  // The builder may spread the ids over several statements, so the answer is the sum of their
  // counts. A build error is recorded and adds nothing.
  auto unfinished = [&](std::vector<std::string> ids) {
    auto sts = aj::count_by_ids_status_not(d(), std::move(ids));
    EXPECT_TRUE(sts.ok());
    std::int64_t sum = 0;
    if (sts.ok()) {
      for (const Statement& st : *sts) sum += count(st);
    }
    return sum;
  };
  EXPECT_EQ(unfinished({"d2"}), 0);
  EXPECT_EQ(unfinished({"d4"}), 1);
  // An id that is not archived counts as 0, so a result of 0 does not prove that the job exists or
  // completed.
  EXPECT_EQ(unfinished({"missing"}), 0);
  EXPECT_EQ(unfinished({"d2", "d4", "missing"}), 1);
  EXPECT_EQ(unfinished({}), 0);
}

// Runs three windows over the same rows: by status, without a TTL, and TTL expired. Each dry-run
// count is compared with the number of ids its window returns, since a count that drifted from the
// window would announce the wrong number of deletions.
TEST_P(ArchivedJobs, PurgeAndRetentionWindowsWithDryRunCounts) {
  auto row = [&](const char* id, JobStatus s, std::optional<std::int64_t> done,
                 std::optional<std::int64_t> ttl) {
    Job j = archived(id, s, 1, done);
    j.result_ttl_ms = ttl;
    put(j);
  };
  row("c_old", JobStatus::kComplete, 100, std::nullopt);
  // Completed exactly at the cutoff of 1000; the comparison is strict, so this job stays.
  row("c_edge", JobStatus::kComplete, 1000, std::nullopt);
  row("f_old", JobStatus::kFailed, 100, std::nullopt);
  // A NULL completion time is not before any cutoff, so this job appears in none of the windows.
  row("n_null", JobStatus::kComplete, std::nullopt, std::nullopt);
  row("t_exp", JobStatus::kComplete, 100, 500);   // 600 < 1000
  row("t_edge", JobStatus::kComplete, 500, 500);  // 1000, not before
  row("t_live", JobStatus::kComplete, 900, 500);
  // Has a TTL but no completion time to count it from, so it cannot expire.
  row("t_nullc", JobStatus::kCancelled, std::nullopt, 10);
  using S = std::set<std::string>;
  // This window ignores TTLs, so t_edge (500) and t_live (900) are listed too. f_old is old enough
  // but Failed, and the window takes Complete jobs only.
  EXPECT_EQ(as_set(texts(
                query(aj::select_ids_by_status_completed_before(d(), 1000)))),
            (S{"c_old", "t_exp", "t_edge", "t_live"}));
  // Here the status does not matter, so f_old is included; jobs with a TTL of their own are left
  // to the TTL window.
  EXPECT_EQ(as_set(texts(
                query(aj::select_ids_without_ttl_completed_before(d(), 1000)))),
            (S{"c_old", "f_old"}));
  EXPECT_EQ(count(aj::count_without_ttl_completed_before(d(), 1000)), 2);
  EXPECT_EQ(as_set(texts(query(aj::select_ids_ttl_expired(d(), 1000)))),
            (S{"t_exp"}));
  EXPECT_EQ(count(aj::count_ttl_expired(d(), 1000)), 1);
  // One millisecond later t_edge counts as well, because 500 + 500 = 1000 is now before 1001.
  EXPECT_EQ(count(aj::count_ttl_expired(d(), 1001)), 2);
  // The earliest completion time is 100, so a cutoff of 0 matches nothing.
  EXPECT_EQ(count(aj::count_without_ttl_completed_before(d(), 0)), 0);
}

// Shows how a window is drained: run it, delete what it returned, and run it again until it comes
// back empty. With 501 matching rows the first pass is full and the second finds the one left
// over.
TEST_P(ArchivedJobs, WindowsTakeAtMostFiveHundredIdsPerBatch) {
  // One transaction around the inserts avoids a commit for each of the 501 rows.
  raw("BEGIN");
  for (int i = 0; i < 501; ++i) {
    put(archived("b" + std::to_string(i), JobStatus::kComplete, 1, 10));
  }
  raw("COMMIT");
  // The rows completed at 10, so a cutoff of 11 takes them in. The same statement object is reused
  // for each pass.
  const Statement window = aj::select_ids_without_ttl_completed_before(d(), 11);
  auto first = texts(query(window));
  EXPECT_EQ(first.size(), 500u);
  delete_ids("archived_jobs", first);
  auto second = texts(query(window));
  EXPECT_EQ(second.size(), 1u);
  delete_ids("archived_jobs", second);
  EXPECT_TRUE(query(window).empty());
}

// Stores a job for each pairing of a completion time and a TTL from kEdges, then asks at each edge
// value of the current time which have expired. The expected ids come from exactly_before,
// computed apart from the SQL. The window stops at 500 ids, so kEdges should stay at 22 values or
// fewer: 22 x 22 is 484 rows, 23 x 23 is already 529.
TEST_P(ArchivedJobs, TtlWindowIsExactAcrossTheWholeRangeAndNeverFails) {
  raw("BEGIN");
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> rows;
  int n = 0;
  for (std::int64_t done : kEdges) {
    for (std::int64_t ttl : kEdges) {
      const std::string id = "h" + std::to_string(n++);
      Job j = archived(id, JobStatus::kComplete, 1, done);
      j.result_ttl_ms = ttl;
      put(j);
      rows[id] = {done, ttl};
    }
  }
  // Commit before the failing query below: on PostgreSQL an error inside an open transaction
  // aborts it, and the rows would be gone.
  raw("COMMIT");
  // The plain sum would fail on PostgreSQL with these rows.
  if (pg()) {
    // Confirms that the data really reaches the overflow, without which the checks below would
    // prove little. SQLite is left out because it turns an overflowing integer sum into a
    // floating-point value and reports no error.
    EXPECT_FALSE(pg_->exec("SELECT count(*) FROM archived_jobs WHERE "
                           "completed_at + result_ttl_ms < 0")
                     .ok());
  }
  for (std::int64_t now : kEdges) {
    // Names the current time in any failure message, since the loop repeats the same checks for
    // each value.
    SCOPED_TRACE("now " + std::to_string(now));
    std::set<std::string> want;
    for (const auto& [id, v] : rows) {
      if (exactly_before(v.first, v.second, now)) want.insert(id);
    }
    // An overflow in any single row would fail the whole query, so success is asserted before the
    // ids are compared.
    auto got = try_query(aj::select_ids_ttl_expired(d(), now));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(as_set(texts(*got)), want);
    // The dry-run count has to agree with the exact set too, so it needs the same protection from
    // overflow as the id window.
    EXPECT_EQ(count(aj::count_ttl_expired(d(), now)),
              static_cast<std::int64_t>(want.size()));
  }
}

// The TTL case with realistic clock values: two jobs whose expiry time does not fit in 64 bits sit
// beside one that has plainly expired. The first two must neither raise an error nor wrap round to
// a negative expiry and be listed.
TEST_P(ArchivedJobs, HugeTtlRowIsKeptWithoutError) {
  Job j = archived("forever", JobStatus::kComplete, 1, 1'700'000'000'000);
  j.result_ttl_ms = kMax;
  put(j);
  Job k = archived("nearly", JobStatus::kComplete, 1, 1'700'000'000'000);
  // Taking off 1,000 is not enough to avoid the overflow, because the completion time adds 1.7
  // trillion.
  k.result_ttl_ms = kMax - 1'000;
  put(k);
  // Expires at 1,000 + 1 = 1,001, long before the current time used below.
  Job e = archived("expired", JobStatus::kComplete, 1, 1'000);
  e.result_ttl_ms = 1;
  put(e);
  // 65 billion milliseconds after the two long-lived jobs completed, far less than either TTL, so
  // subtracting gives the right answer where adding would overflow.
  const std::int64_t now = 1'765'000'000'000;
  auto ids = try_query(aj::select_ids_ttl_expired(d(), now));
  ASSERT_TRUE(ids.ok()) << ids.error().message();
  EXPECT_EQ(texts(*ids), std::vector<std::string>{"expired"});
  auto n = try_query(aj::count_ttl_expired(d(), now));
  ASSERT_TRUE(n.ok()) << n.error().message();
  EXPECT_EQ(*(*n)[0].bigint(0), 1);
}

// Runs each ArchivedJobs test once per dialect; pg() inside the tests picks the expectations that
// differ.
INSTANTIATE_TEST_SUITE_P(Dialects, ArchivedJobs,
                         ::testing::ValuesIn(kBothDialects), dialect_name);

// ===========================================================================
// Texts
// ===========================================================================

TEST(ArchiveStatementTexts, RenderingsOfTheCatalogue) {
  // Quoted verbatim from the catalogue's PostgreSQL renderings.
  EXPECT_EQ(
      dl::select_ids_without_ttl_failed_before(Dialect::kPostgres, 1).text(),
      "SELECT \"dead_letter\".\"id\" FROM \"dead_letter\" WHERE "
      "((\"dead_letter\".\"result_ttl_ms\" IS NULL) AND "
      "(\"dead_letter\".\"failed_at\" < $1)) LIMIT $2");
  // Passing a namespace adds a second condition, bound after the queue.
  EXPECT_EQ(
      aj::count_per_status_in_queue(Dialect::kPostgres, "q", "n").text(),
      "SELECT \"archived_jobs\".\"status\", count(\"archived_jobs\".\"id\") "
      "FROM \"archived_jobs\" WHERE ((\"archived_jobs\".\"queue\" = $1) AND "
      "(\"archived_jobs\".\"namespace\" = $2)) GROUP BY "
      "\"archived_jobs\".\"status\"");
  EXPECT_EQ(dl::count_per_topic_subscription(Dialect::kPostgres).text(),
            "SELECT \"dead_letter\".\"topic\", "
            "\"dead_letter\".\"subscription_name\", "
            "count(\"dead_letter\".\"id\") FROM \"dead_letter\" WHERE "
            "(\"dead_letter\".\"subscription_name\" IS NOT NULL) GROUP BY "
            "\"dead_letter\".\"topic\", \"dead_letter\".\"subscription_name\"");
  // PostgreSQL takes the ids as a single array bind, so the text does not depend on how many there
  // are and both fit in one statement.
  auto dep = aj::count_by_ids_status_not(Dialect::kPostgres, {"a", "b"});
  ASSERT_TRUE(dep.ok());
  ASSERT_EQ(dep->size(), 1u);
  EXPECT_EQ((*dep)[0].text(),
            "SELECT COUNT(*) FROM \"archived_jobs\" WHERE "
            "((\"archived_jobs\".\"id\" = ANY($1)) AND "
            "(\"archived_jobs\".\"status\" != $2))");
  // The status to exclude is bound after the id array; 2 is Complete.
  EXPECT_EQ((*dep)[0].binds()[1], SqlValue::integer(2));
  // An empty id list still gives a runnable statement: the id condition becomes 1=0, the count is
  // 0, and the status is the only bind left.
  auto empty = aj::count_by_ids_status_not(Dialect::kSqlite, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ((*empty)[0].text(),
            "SELECT COUNT(*) FROM `archived_jobs` WHERE ((1=0) AND "
            "(`archived_jobs`.`status` != ?))");
  EXPECT_EQ((*empty)[0].binds().size(), 1u);
  auto three = aj::count_by_ids_status_not(Dialect::kSqlite, {"a", "b", "c"});
  ASSERT_TRUE(three.ok());
  EXPECT_NE((*three)[0].text().find("`archived_jobs`.`id` IN (?, ?, ?)"),
            std::string::npos);
  // SQLite gets one placeholder per id, so the text changes with the length of the list and the
  // statement is marked as not cacheable.
  EXPECT_FALSE((*three)[0].cacheable());

  // Renders only a select list into a statement, without FROM or WHERE; column references bind
  // nothing.
  Statement tuple(Dialect::kPostgres);
  write_list(tuple, job_tables::select_queue_status_count(aj::kTable));
  EXPECT_EQ(tuple.text(),
            "\"archived_jobs\".\"queue\", \"archived_jobs\".\"status\", "
            "count(\"archived_jobs\".\"id\")");
  EXPECT_TRUE(tuple.binds().empty());
}

// Each expected text is written once, with bare names and question marks, and dialect_text turns
// it into the quoting and placeholders of the dialect under test. The column lists are pinned in
// order as well as in content.
TEST(ArchiveStatementTexts, SelectListsAndNeutralForms) {
  const std::string row =
      "archived_jobs.id, archived_jobs.queue, archived_jobs.task_name, "
      "archived_jobs.payload, archived_jobs.status, archived_jobs.priority, "
      "archived_jobs.created_at, archived_jobs.scheduled_at, "
      "archived_jobs.started_at, archived_jobs.completed_at, "
      "archived_jobs.retry_count, archived_jobs.max_retries, "
      "archived_jobs.result, archived_jobs.error, archived_jobs.timeout_ms, "
      "archived_jobs.unique_key, archived_jobs.progress, "
      "archived_jobs.metadata, archived_jobs.notes, "
      "archived_jobs.cancel_requested, archived_jobs.expires_at, "
      "archived_jobs.result_ttl_ms, archived_jobs.namespace";
  // Compared with the full list checked below, this one lacks topic, subscription_name and shed,
  // which sit there between dlq_retry_count and origin_job_id.
  const std::string dl_row =
      "dead_letter.id, dead_letter.original_job_id, dead_letter.queue, "
      "dead_letter.task_name, dead_letter.payload, dead_letter.error, "
      "dead_letter.retry_count, dead_letter.failed_at, dead_letter.metadata, "
      "dead_letter.notes, dead_letter.priority, dead_letter.max_retries, "
      "dead_letter.timeout_ms, dead_letter.result_ttl_ms, "
      "dead_letter.namespace, dead_letter.dlq_retry_count, "
      "dead_letter.origin_job_id, dead_letter.job_metadata";
  for (Dialect d : kBothDialects) {
    SCOPED_TRACE(d == Dialect::kPostgres ? "pg" : "sqlite");
    const Statement by_id = aj::select_by_id(d, "x");
    EXPECT_EQ(by_id.text(),
              dialect_text("SELECT " + row +
                               " FROM archived_jobs WHERE (archived_jobs.id = "
                               "?) LIMIT ?",
                           d));
    // The lookup limits itself to one row, and that limit is a bound value like the id.
    EXPECT_EQ(by_id.binds()[1], SqlValue::bigint(1));
    EXPECT_EQ(dl::select_by_id(d, "x").text(),
              dialect_text("SELECT " + dl_row +
                               " FROM dead_letter WHERE (dead_letter.id = ?) "
                               "LIMIT ?",
                           d));
    Statement full(d);
    write_list(full, dl::select_list_full());
    EXPECT_EQ(
        full.text(),
        dialect_text("dead_letter.id, dead_letter.original_job_id, "
                     "dead_letter.queue, dead_letter.task_name, "
                     "dead_letter.payload, dead_letter.error, "
                     "dead_letter.retry_count, dead_letter.failed_at, "
                     "dead_letter.metadata, dead_letter.notes, "
                     "dead_letter.priority, dead_letter.max_retries, "
                     "dead_letter.timeout_ms, dead_letter.result_ttl_ms, "
                     "dead_letter.namespace, dead_letter.dlq_retry_count, "
                     "dead_letter.topic, dead_letter.subscription_name, "
                     "dead_letter.shed, dead_letter.origin_job_id, "
                     "dead_letter.job_metadata",
                     d));
    // Unlike the TTL window further down, this text has no dependency condition; it selects by one
    // status and a cutoff.
    EXPECT_EQ(aj::select_ids_by_status_completed_before(d, 5).text(),
              dialect_text("SELECT archived_jobs.id FROM archived_jobs WHERE "
                           "((archived_jobs.status = ?) AND "
                           "(archived_jobs.completed_at < ?)) LIMIT ?",
                           d));
    // The listing leaves out payload and job_metadata, which select_by_id does read.
    EXPECT_EQ(dl::dead_letters(d, 10, 0, "n").text(),
              dialect_text(
                  "SELECT dead_letter.id, dead_letter.original_job_id, "
                  "dead_letter.queue, dead_letter.task_name, "
                  "dead_letter.error, dead_letter.retry_count, "
                  "dead_letter.failed_at, dead_letter.metadata, "
                  "dead_letter.notes, dead_letter.priority, "
                  "dead_letter.max_retries, dead_letter.timeout_ms, "
                  "dead_letter.result_ttl_ms, dead_letter.namespace, "
                  "dead_letter.dlq_retry_count, dead_letter.origin_job_id "
                  "FROM dead_letter WHERE (dead_letter.namespace = ?) ORDER BY "
                  "dead_letter.failed_at DESC LIMIT ? OFFSET ?",
                  d));
  }
}

// The purge windows leave out what the purge must keep (an unfinished job
// a Pending job waits for); written as is in both dialects.
const std::string kNotAwaitedUnfinished =
    "NOT (archived_jobs.status <> 2 AND EXISTS (SELECT 1 FROM "
    "job_dependencies JOIN jobs ON jobs.id = job_dependencies.job_id WHERE "
    "job_dependencies.depends_on_job_id = archived_jobs.id AND jobs.status "
    "= 0))";

// Expiry is tested as ttl < now - completed_at: with now 1000, completed 100 and TTL 500, 500 <
// 900 has expired. The outer CASE splits on the sign of now because each sign can overflow on one
// side only. For now >= 0, a completion time below now - kMax is more than any TTL ago, so the
// answer is true. For now < 0, one above now + kMax gives a difference no TTL can be below, so it
// is false. Otherwise the subtraction fits.
TEST(ArchiveStatementTexts, TtlWindowIsWrittenWithoutTheSum) {
  // The deliberate departure: the catalogue's "(completed_at +
  // result_ttl_ms) < ?" is written as a guarded CASE of subtractions that
  // cannot leave the 64-bit range; the current time is bound five times.
  const std::string ttl =
      "(CASE WHEN (? >= 0) THEN (CASE WHEN (archived_jobs.completed_at < (? - "
      "9223372036854775807)) THEN (1=1) ELSE (archived_jobs.result_ttl_ms < "
      "(? - archived_jobs.completed_at)) END) ELSE (CASE WHEN "
      "(archived_jobs.completed_at > (? + 9223372036854775807)) THEN (1=0) "
      "ELSE (archived_jobs.result_ttl_ms < (? - archived_jobs.completed_at)) "
      "END) END)";
  for (Dialect d : kBothDialects) {
    const Statement st = aj::select_ids_ttl_expired(d, 42);
    std::string expected =
        dialect_text("SELECT archived_jobs.id FROM archived_jobs WHERE "
                     "((((archived_jobs.result_ttl_ms IS NOT NULL) AND "
                     "(archived_jobs.completed_at IS NOT NULL)) AND " +
                         ttl + ") AND KEPT) LIMIT ?",
                     d);
    // The marker is replaced after rendering, so dialect_text does not touch the condition, whose
    // names stay unquoted in both dialects.
    expected.replace(expected.find("KEPT"), 4, kNotAwaitedUnfinished);
    EXPECT_EQ(st.text(), expected);
    ASSERT_EQ(st.binds().size(), 6u);
    // The first five binds are the current time, one for each place it appears in the CASE; the
    // sixth is the batch limit.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(st.binds()[i], SqlValue::bigint(42));
    EXPECT_EQ(st.binds()[5], SqlValue::bigint(500));
    // Times and limit are bound, so the text is the same on each run and the statement can be
    // cached.
    EXPECT_TRUE(st.cacheable());
  }
}

}  // namespace
}  // namespace tovrin::sql
