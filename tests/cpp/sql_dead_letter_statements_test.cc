// SPDX-License-Identifier: Apache-2.0
// The statements over dead letters, run on a migrated SQLite file and on
// the PostgreSQL test server: rows read back with every nullable column
// set or NULL, the three listings with their orders and keyset pages, the
// automatic-retry candidates, the purge and retention windows with their
// dry-run counts (the TTL window checked against exact arithmetic over the
// whole 64-bit range) and the per-subscription counts.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/storage/statements/dead_letters.h"
#include "tests/cpp/sql_statements_fixture.h"

namespace tovrin::sql {
namespace {

namespace dl = dead_letter;
using stmt_test::dialect_name;
using stmt_test::as_set;
using stmt_test::dialect_text;
using stmt_test::exactly_before;
using stmt_test::kBothDialects;
using stmt_test::kEdges;
using stmt_test::OnBoth;

// Checks the dead-letter statement builders by storing rows through the real insert and comparing
// what each builder then selects, mostly as ids. Rows start from one template with the optional
// columns unset, and a test overrides just the columns its filter reads, so a wrong result points
// at one condition. Listings go through the summary decoder, while the purge windows are read as
// plain id columns and matched against their count statements. A few tests also pin the rendered
// SQL, where an empty set or a missing filter changes its shape.
DeadJobEntry dead(std::string id, std::int64_t failed_at) {
  DeadJobEntry e;
  e.id = std::move(id);
  e.original_job_id = "orig-" + e.id;
  e.queue = "q";
  e.task_name = "task";
  e.payload = {1, 2, 3};
  e.retry_count = 3;
  e.failed_at = failed_at;
  e.max_retries = 3;
  e.timeout_ms = 30000;
  return e;
}

// Requires each insert to affect exactly one row, so a later wrong listing can't be blamed on
// setup that silently stored nothing.
class DeadLetters : public OnBoth {
 protected:
  void put(const DeadJobEntry& e) { EXPECT_EQ(exec(dl::insert(d(), e)), 1); }

  // Decodes through entries_from_summary_rows instead of reading the id column, so a column list
  // the decoder can't read fails here too. Row order is kept because callers compare it. A
  // decoding failure is recorded and yields an empty list.
  std::vector<std::string> listed(const Statement& st) {
    auto entries = dl::entries_from_summary_rows(query(st));
    EXPECT_TRUE(entries.ok())
        << (entries.ok() ? "" : entries.error().message());
    std::vector<std::string> ids;
    if (entries.ok()) {
      for (const auto& e : *entries) ids.push_back(e.id);
    }
    return ids;
  }
};

TEST_P(DeadLetters, RowAndSummaryReadBackWithNullableColumns) {
  // The late failed_at puts this row ahead of "bare" (5) in the newest-first listing. The timeout
  // of 9,000,000,000 doesn't fit in 32 bits, so narrowing anywhere on the round trip would show.
  DeadJobEntry full = dead("full", 1'700'000'000'000);
  full.error = "boom";
  full.metadata = R"({"m":1})";
  full.notes = "note";
  full.priority = 9;
  full.max_retries = 5;
  full.timeout_ms = 9'000'000'000;
  full.result_ttl_ms = 60'000;
  full.namespace_ = "tenant";
  full.dlq_retry_count = 2;
  full.shed = true;
  full.origin_job_id = "origin";
  full.job_metadata = R"({"topic":"orders","subscription":"billing"})";
  put(full);
  // Covers an empty payload as well as unset optional columns.
  DeadJobEntry bare = dead("bare", 5);
  bare.payload.clear();
  put(bare);

  for (DeadJobEntry want : {full, bare}) {
    auto rows = query(dl::select_by_id(d(), want.id));
    ASSERT_EQ(rows.size(), 1u);
    auto got = dl::entry_from_row(rows[0]);
    ASSERT_TRUE(got.ok()) << got.error().message();
    want.shed = false;  // not in the row list
    EXPECT_EQ(*got, want);
  }
  EXPECT_TRUE(query(dl::select_by_id(d(), "missing")).empty());

  auto entries = dl::entries_from_summary_rows(
      query(dl::dead_letters(d(), 10, 0, std::nullopt)));
  ASSERT_TRUE(entries.ok()) << entries.error().message();
  ASSERT_EQ(entries->size(), 2u);
  // Summary rows carry neither the payload nor job_metadata nor the shed flag, so the expected
  // entry must lose them before comparing. "bare" needs no such change, as its payload is already
  // empty.
  DeadJobEntry want_full = full;
  want_full.payload.clear();
  want_full.job_metadata.reset();
  want_full.shed = false;
  EXPECT_EQ((*entries)[0], want_full);
  DeadJobEntry want_bare = bare;
  EXPECT_EQ((*entries)[1], want_bare);
}

TEST_P(DeadLetters, ListingsOrderFilterAndPage) {
  // Three rows share failed_at 300 but differ in task or namespace, which exercises ties. e2 has
  // no namespace.
  const std::tuple<const char*, std::int64_t, const char*,
                   std::optional<std::string>>
      rows[] = {{"e1", 100, "A", "n1"},
                {"e2", 200, "B", std::nullopt},
                {"e3", 300, "A", "n1"},
                {"e4", 300, "A", "n2"},
                {"e5", 300, "B", "n1"}};
  for (const auto& [id, at, task, ns] : rows) {
    DeadJobEntry e = dead(id, at);
    e.task_name = task;
    e.namespace_ = ns;
    put(e);
  }
  using V = std::vector<std::string>;
  using S = std::set<std::string>;
  // Without a namespace this listing covers every row, with or without one. It leaves the order of
  // equal failed_at values open, so the three tied rows are compared as a set and only e2 and e1
  // by position.
  const V all = listed(dl::dead_letters(d(), 10, 0, std::nullopt));
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(as_set({all[0], all[1], all[2]}), (S{"e3", "e4", "e5"}));
  EXPECT_EQ(all[3], "e2");
  EXPECT_EQ(all[4], "e1");
  const V n1 = listed(dl::dead_letters(d(), 10, 0, "n1"));
  ASSERT_EQ(n1.size(), 3u);
  EXPECT_EQ(as_set({n1[0], n1[1]}), (S{"e3", "e5"}));
  EXPECT_EQ(n1[2], "e1");
  // Offset 3 skips the whole tied group whatever its internal order, which makes this page
  // predictable.
  EXPECT_EQ(listed(dl::dead_letters(d(), 2, 3, std::nullopt)), (V{"e2", "e1"}));

  auto by_task = [&](std::int64_t limit, std::int64_t offset,
                     std::optional<std::string> ns) {
    // The builder may return no statement, as it does for limit 0 below. The marker keeps that
    // apart from a statement that matches no rows.
    auto st = dl::dead_letters_by_task(d(), "A", limit, offset, ns);
    return st ? listed(*st) : V{"<none>"};
  };
  const V a = by_task(10, 0, std::nullopt);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(as_set({a[0], a[1]}), (S{"e3", "e4"}));
  EXPECT_EQ(a[2], "e1");
  EXPECT_EQ(by_task(10, -5, "n1"), (V{"e3", "e1"}));  // offset below 1 -> 0
  EXPECT_EQ(by_task(1, 1, "n1"), (V{"e1"}));
  EXPECT_EQ(by_task(0, 0, std::nullopt), (V{"<none>"}));

  auto after = [&](std::optional<dl::FailedCursor> c,
                   std::optional<std::string> ns) {
    // The cursor is the failed_at and id of the last row already seen. Here id breaks ties in
    // descending order, so pages can be compared exactly.
    auto st = dl::dead_letters_after(d(), 2, c, ns);
    EXPECT_TRUE(st.has_value());
    return st ? listed(*st) : V{};
  };
  EXPECT_EQ(after(std::nullopt, std::nullopt), (V{"e5", "e4"}));
  // e3 shares time 300 with the cursor but has a smaller id, so it comes next. e2 at 200 follows,
  // and the limit of 2 holds back e1.
  EXPECT_EQ(after(dl::FailedCursor{300, "e4"}, std::nullopt), (V{"e3", "e2"}));
  EXPECT_EQ(after(dl::FailedCursor{200, "e2"}, std::nullopt), (V{"e1"}));
  EXPECT_EQ(after(std::nullopt, "n1"), (V{"e5", "e3"}));
  // e5 is also at 300 in n1, but its id is above "e3", so it belongs to an earlier page and must
  // not return.
  EXPECT_EQ(after(dl::FailedCursor{300, "e3"}, "n1"), (V{"e1"}));
  EXPECT_FALSE(dl::dead_letters_after(d(), 0, std::nullopt, std::nullopt));

  const auto none = dl::dead_letters_after(d(), 3, std::nullopt, std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->text().find("WHERE"), std::string::npos);
  const auto both =
      dl::dead_letters_after(d(), 3, dl::FailedCursor{1, "x"}, "n");
  ASSERT_TRUE(both.has_value());
  // The cursor test needs its own parentheses: AND binds tighter than OR, so without them rows
  // with an earlier failed_at would bypass the namespace filter.
  EXPECT_NE(both->text().find(dialect_text(
                " FROM dead_letter WHERE (((dead_letter.failed_at < ?) OR "
                "((dead_letter.failed_at = ?) AND (dead_letter.id < ?))) AND "
                "(dead_letter.namespace = ?)) ORDER BY dead_letter.failed_at "
                "DESC, dead_letter.id DESC LIMIT ?",
                d())),
            std::string::npos)
      << both->text();
}

TEST_P(DeadLetters, AutoRetryCandidates) {
  struct R {
    const char* id;
    std::int64_t failed_at;
    const char* queue;
    std::int32_t dlq;
    bool shed;
    std::optional<std::string> ns;
  };
  // With cutoff 500 and a retry limit of 3, most rows break one condition: r2 is shed, r3 has used
  // 3 retries, r5 is one past the cutoff, r6 is in another queue and r7 has a namespace. r4 sits
  // on the last accepted values, 500 and 2.
  const R rows[] = {{"r1", 100, "q1", 0, false, std::nullopt},
                    {"r2", 100, "q1", 0, true, std::nullopt},
                    {"r3", 100, "q1", 3, false, std::nullopt},
                    {"r4", 500, "q1", 2, false, std::nullopt},
                    {"r5", 501, "q1", 0, false, std::nullopt},
                    {"r6", 50, "q2", 0, false, std::nullopt},
                    {"r7", 60, "q1", 0, false, "n1"}};
  for (const R& r : rows) {
    DeadJobEntry e = dead(r.id, r.failed_at);
    e.queue = r.queue;
    e.dlq_retry_count = r.dlq;
    e.shed = r.shed;
    e.namespace_ = r.ns;
    put(e);
  }
  using V = std::vector<std::string>;
  auto cands = [&](std::optional<std::string> ns, std::vector<std::string> qs,
                   std::int64_t limit = 50) {
    return listed(dl::dlq_auto_retry_candidates(d(), 500, 3, ns, qs, limit));
  };
  // Unlike in the listings above, no namespace here means the column must be NULL, so r7 is left
  // out although it meets the other conditions.
  EXPECT_EQ(cands(std::nullopt, {"q1"}), (V{"r1", "r4"}));
  EXPECT_EQ(cands("n1", {"q1"}), (V{"r7"}));
  // Candidates come oldest first across all the queues: 50, 100, 500. The limit of 1 below
  // therefore keeps r6.
  EXPECT_EQ(cands(std::nullopt, {"q1", "q2"}), (V{"r6", "r1", "r4"}));
  EXPECT_EQ(cands(std::nullopt, {"q1", "q2"}, 1), (V{"r6"}));
  // An empty queue list selects nothing; it doesn't mean every queue.
  EXPECT_EQ(cands(std::nullopt, {}), V{});

  const Statement empty =
      dl::dlq_auto_retry_candidates(d(), 500, 3, std::nullopt, {}, 50);
  // PostgreSQL binds the list as one array even when it is empty. SQLite gets a constant false
  // condition and no bind, hence 5 binds against 4 below.
  const std::string queue_test =
      pg() ? "(dead_letter.queue = ANY(?))" : "(1=0)";
  EXPECT_EQ(empty.text(),
            dialect_text(
                "SELECT dead_letter.id, dead_letter.original_job_id, "
                "dead_letter.queue, dead_letter.task_name, "
                "dead_letter.error, dead_letter.retry_count, "
                "dead_letter.failed_at, dead_letter.metadata, "
                "dead_letter.notes, dead_letter.priority, "
                "dead_letter.max_retries, dead_letter.timeout_ms, "
                "dead_letter.result_ttl_ms, dead_letter.namespace, "
                "dead_letter.dlq_retry_count, dead_letter.origin_job_id "
                "FROM dead_letter WHERE (((((dead_letter.failed_at <= ?) AND "
                "(dead_letter.dlq_retry_count < ?)) AND " +
                    queue_test +
                    ") AND (dead_letter.shed = ?)) AND "
                    "(dead_letter.namespace IS NULL)) ORDER BY "
                    "dead_letter.failed_at ASC LIMIT ?",
                d()));
  EXPECT_EQ(empty.binds().size(), pg() ? 5u : 4u);
}

TEST_P(DeadLetters, PurgeAndRetentionWindowsWithDryRunCounts) {
  auto row = [&](const char* id, std::int64_t failed,
                 std::optional<std::int64_t> ttl) {
    DeadJobEntry e = dead(id, failed);
    e.result_ttl_ms = ttl;
    put(e);
  };
  row("x_old", 100, std::nullopt);
  row("x_ttl_old", 100, 10'000);  // deadline 10100
  row("x_edge", 1000, std::nullopt);
  row("x_exp", 100, 500);    // 600 < 1000
  row("x_tedge", 500, 500);  // 1000, not before
  using S = std::set<std::string>;
  // This window ignores the TTL and is strict, so only x_edge, failing exactly at 1000, stays out.
  EXPECT_EQ(as_set(texts(query(dl::select_ids_failed_before(d(), 1000)))),
            (S{"x_old", "x_ttl_old", "x_exp", "x_tedge"}));
  EXPECT_EQ(
      as_set(texts(query(dl::select_ids_without_ttl_failed_before(d(), 1000)))),
      (S{"x_old"}));
  EXPECT_EQ(count(dl::count_without_ttl_failed_before(d(), 1000)), 1);
  // Moving the cutoff by one brings in x_edge, which shows the count uses the same strict
  // comparison as the select.
  EXPECT_EQ(count(dl::count_without_ttl_failed_before(d(), 1001)), 2);
  EXPECT_EQ(as_set(texts(query(dl::select_ids_ttl_expired(d(), 1000)))),
            (S{"x_exp"}));
  EXPECT_EQ(count(dl::count_ttl_expired(d(), 1000)), 1);
  // x_tedge has its deadline at 1000, so it expires only once now reaches 1001. By 1,000,000 the
  // 10100 deadline has passed too, giving 3; rows without a TTL are not counted.
  EXPECT_EQ(count(dl::count_ttl_expired(d(), 1001)), 2);
  EXPECT_EQ(count(dl::count_ttl_expired(d(), 1'000'000)), 3);
}

TEST_P(DeadLetters, FailedBeforeWindowTakesFiveHundredPerBatch) {
  // One transaction avoids a commit for each of the 501 inserts.
  raw("BEGIN");
  for (int i = 0; i < 501; ++i) put(dead("w" + std::to_string(i), 10));
  raw("COMMIT");
  const Statement window = dl::select_ids_failed_before(d(), 11);
  auto first = texts(query(window));
  EXPECT_EQ(first.size(), 500u);
  // Which 500 rows go doesn't matter, since all 501 fall in the window. Running the same statement
  // again must then find the one left over.
  raw("DELETE FROM dead_letter WHERE id IN (SELECT id FROM dead_letter "
      "WHERE failed_at < 11 ORDER BY id LIMIT 500)");
  EXPECT_EQ(texts(query(window)).size(), 1u);
}

TEST_P(DeadLetters, TtlWindowIsExactAcrossTheWholeRangeAndNeverFails) {
  raw("BEGIN");
  // Keeps the inputs of each row by id, so the expected set can be worked out in C++ independently
  // of the SQL.
  std::map<std::string, std::pair<std::int64_t, std::int64_t>> rows;
  int n = 0;
  for (std::int64_t failed : kEdges) {
    for (std::int64_t ttl : kEdges) {
      const std::string id = "h" + std::to_string(n++);
      DeadJobEntry e = dead(id, failed);
      e.result_ttl_ms = ttl;
      put(e);
      rows[id] = {failed, ttl};
    }
  }
  raw("COMMIT");
  for (std::int64_t now : kEdges) {
    SCOPED_TRACE("now " + std::to_string(now));
    std::set<std::string> want;
    for (const auto& [id, v] : rows) {
      if (exactly_before(v.first, v.second, now)) want.insert(id);
    }
    // The sum of failed_at and TTL can leave the 64-bit range. A plain addition would raise an
    // error on PostgreSQL and fall back to inexact floating point on SQLite, so both success and
    // the exact set are checked.
    auto got = try_query(dl::select_ids_ttl_expired(d(), now));
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(as_set(texts(*got)), want);
    EXPECT_EQ(count(dl::count_ttl_expired(d(), now)),
              static_cast<std::int64_t>(want.size()));
  }
}

TEST_P(DeadLetters, CountsPerTopicSubscription) {
  // An empty table yields no groups at all, not a row with a zero count.
  EXPECT_TRUE(query(dl::count_per_topic_subscription(d())).empty());
  // The origin columns are set directly: how the insert derives them is
  // not what this test is about.
  auto origin = [&](const char* id, const char* topic, const char* sub) {
    put(dead(id, 1));
    raw(std::string("UPDATE dead_letter SET topic = '") + topic +
        "', subscription_name = '" + sub + "' WHERE id = '" + id + "'");
  };
  origin("s1", "T", "S");
  origin("s2", "T", "S");
  origin("s3", "T", "S2");
  put(dead("s4", 1));  // no subscription: left out
  origin("s5", "T", "S");
  // Clears the topic but keeps the subscription name. The row is still counted, in a group of its
  // own with a null topic.
  raw("UPDATE dead_letter SET topic = NULL WHERE id = 's5'");
  auto counts = dl::subscription_counts_from_rows(
      query(dl::count_per_topic_subscription(d())));
  ASSERT_TRUE(counts.ok()) << counts.error().message();
  std::vector<dl::SubscriptionCount> got = *counts;
  // Sorting here makes the comparison independent of row order and of where each database places
  // NULL. "<null>" sorts before "T", so that group comes first in the expected list.
  auto key = [](const dl::SubscriptionCount& c) {
    return std::make_tuple(c.topic.value_or("<null>"), c.subscription_name);
  };
  std::sort(got.begin(), got.end(),
            [&](const auto& a, const auto& b) { return key(a) < key(b); });
  const std::vector<dl::SubscriptionCount> want = {
      {std::nullopt, "S", 1}, {"T", "S", 2}, {"T", "S2", 1}};
  EXPECT_EQ(got, want);
}

// The TEST_P cases above run only through this instantiation, once for each dialect.
INSTANTIATE_TEST_SUITE_P(Dialects, DeadLetters,
                         ::testing::ValuesIn(kBothDialects), dialect_name);

}  // namespace
}  // namespace tovrin::sql
