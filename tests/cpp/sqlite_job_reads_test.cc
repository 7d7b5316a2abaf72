// SPDX-License-Identifier: Apache-2.0
// Reads over live and archived jobs on the SQLite backend: get_job,
// offset and keyset listings, statistics and dependency lists.
#include <gtest/gtest.h>

#include "tests/cpp/sqlite_backend_fixture.h"

namespace tovrin {
namespace {

using testing_util::must;

// Checks that reads treat live rows in `jobs` and archived rows as one set, for single lookups,
// listings, statistics and dependency lists. six() builds the mixed set for the listing and
// statistics tests: it enqueues, rewrites created_at by SQL, then dequeues and completes half of
// the jobs so that they move to the archive. ids_of() reduces a listing to its ids, which makes
// the order easy to compare.
class SqliteReadsTest : public testing_util::SqliteBackendTest {
 protected:
  // Three live and three archived jobs, created_at 1..6 (6 newest).
  std::vector<std::string> six() {
    std::vector<std::string> ids;
    for (int i = 1; i <= 6; ++i) {
      NewJob r = request(i <= 3 ? "done" : "live");
      // Only the second job differs from the pattern "a_c" used later: a literal underscore would
      // match five jobs, the wildcard matches all six.
      r.metadata = i == 2 ? "abc" : "a_c";
      Job j = put(r);
      // Fixed times make the listing order independent of the clock. This has to happen before the
      // completions below, since the update reaches only rows still in `jobs`.
      testing_util::sqlite_exec(path_, "UPDATE jobs SET created_at=" +
                                           std::to_string(i) + " WHERE id='" +
                                           j.id + "'");
      ids.push_back(j.id);
    }
    for (int i = 0; i < 3; ++i) {
      Job j = *must(db().dequeue({"done"}, now_ms(), std::nullopt, {}));
      must(db().complete_job(j.id, std::nullopt, std::nullopt));
    }
    // ids[n] has created_at n + 1, so ids[0] to ids[2] are archived and ids[5] is the newest.
    return ids;
  }
  static std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.id);
    return out;
  }
};

TEST_F(SqliteReadsTest, ListingsSpanBothTables) {
  auto ids = six();
  storage::JobFilter none;
  // Newest first, skipping ids[5] and ids[4], the page holds one live and one archived job. It
  // therefore crosses the border between the tables.
  EXPECT_EQ(ids_of(must(db().list_jobs_filtered(none, 2, 2))),
            (std::vector<std::string>{ids[3], ids[2]}));
  storage::JobFilter complete;
  complete.status = 2;
  EXPECT_EQ(must(db().list_jobs_filtered(complete, 10, 0)).size(), 3u);
  storage::JobFilter pending;
  pending.status = 0;
  EXPECT_EQ(must(db().list_jobs_filtered(pending, 10, 0)).size(), 3u);
  storage::JobFilter like;
  like.metadata_like = "a_c";  // "_" is a wildcard
  EXPECT_EQ(must(db().list_jobs_filtered(like, 10, 0)).size(), 6u);

  auto page = must(db().list_jobs_after(std::nullopt, std::nullopt, std::nullopt,
                                        4, std::nullopt, std::nullopt));
  ASSERT_EQ(page.size(), 4u);
  // The first page covers created_at 6 down to 3, so the cursor stands on 3. The next page starts
  // strictly after it, with 2 and 1, and does not repeat the cursor's row.
  JobCursor cursor{page.back().created_at, page.back().id};
  auto rest = must(db().list_jobs_filtered_after(none, 4, cursor));
  EXPECT_EQ(ids_of(rest), (std::vector<std::string>{ids[1], ids[0]}));
  EXPECT_TRUE(must(db().list_jobs_filtered_after(none, 0, std::nullopt)).empty());
}

TEST_F(SqliteReadsTest, GetJobAndNamespaces) {
  NewJob r = request();
  r.namespace_ = "tenant";
  Job live = put(r);
  EXPECT_TRUE(must(db().get_job(live.id, "tenant")));
  EXPECT_FALSE(must(db().get_job(live.id, "other")));
  EXPECT_FALSE(must(db().get_job("missing", std::nullopt)));
  Job running = *must(db().dequeue({"default"}, now_ms(), "tenant", {}));
  must(db().complete_job(running.id, std::nullopt, "tenant"));
  auto archived = must(db().get_job(live.id, "tenant"));
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->status, JobStatus::kComplete);
  // The namespace check applies to archived rows too, not just to live ones.
  EXPECT_FALSE(must(db().get_job(live.id, "other")));
}

TEST_F(SqliteReadsTest, StatsAddLiveAndArchivedCounts) {
  six();
  auto all = must(db().stats(std::nullopt));
  EXPECT_EQ(all, (storage::QueueStats{3, 0, 3, 0, 0, 0}));
  // A finished row left in `jobs` is counted with the archived ones.
  Job stray = put(request("live"));
  testing_util::sqlite_exec(path_, "UPDATE jobs SET status=2 WHERE id='" + stray.id + "'");
  // Three archived jobs plus the stray row make four.
  EXPECT_EQ(must(db().stats(std::nullopt)).completed, 4);
  // The stray row belongs to the queue "live", so the count for "done" stays at three.
  EXPECT_EQ(must(db().stats_by_queue("done", std::nullopt)),
            (storage::QueueStats{0, 0, 3, 0, 0, 0}));
  auto per_queue = must(db().stats_all_queues(std::nullopt));
  EXPECT_EQ(per_queue.size(), 2u);
  EXPECT_EQ(per_queue["live"].pending, 3);
  EXPECT_EQ(per_queue["live"].completed, 1);
  EXPECT_EQ(must(db().stats("tenant")), storage::QueueStats{});
}

TEST_F(SqliteReadsTest, DependencyLists) {
  Job a = put(request());
  NewJob rb = request();
  rb.depends_on = {a.id};
  Job b = put(rb);
  EXPECT_EQ(must(db().get_dependents(a.id, std::nullopt)),
            (std::vector<std::string>{b.id}));
  EXPECT_EQ(must(db().get_dependencies(b.id, std::nullopt)),
            (std::vector<std::string>{a.id}));
  // A namespace that does not match gives an empty list, not an error.
  EXPECT_TRUE(must(db().get_dependencies(b.id, "tenant")).empty());
}

}  // namespace
}  // namespace tovrin
