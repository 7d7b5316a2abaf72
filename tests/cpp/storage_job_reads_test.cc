// SPDX-License-Identifier: Apache-2.0
// Reads over live and archived jobs on every backend: get_job, offset and
// keyset listings, statistics and dependency lists.
#include <gtest/gtest.h>

#include "tests/cpp/storage_fixture.h"

namespace tovrin {
namespace {

// Builds a small, fully known set of jobs and checks that each read sees the right ones, whichever
// table holds them. six() enqueues, rewrites creation times and completes half the jobs, then
// returns the ids oldest first, so ids[0] has created_at 1 and tests can name expected rows by
// index. ids_of() reduces a listing to its ids, which makes order part of the comparison. Tests
// that rewrite rows through SQL use the derived fixture, while the others run on every backend.
class StorageJobReadsTest : public testing_util::StorageTest {
 protected:
  // Three live and three archived jobs, created_at 1..6 (6 newest).
  Result<std::vector<std::string>> six() {
    std::vector<std::string> ids;
    for (int i = 1; i <= 6; ++i) {
      NewJob r = request(i <= 3 ? "done" : "live");
      // Only the second job differs, so a pattern of "a_c" matches all six when "_" is a wildcard
      // but would match five if taken literally.
      r.metadata = i == 2 ? "abc" : "a_c";
      TOVRIN_ASSIGN_OR_RETURN(Job j, put(r));
      // Enqueue stamps the creation time itself.
      TOVRIN_TRY(arrange("UPDATE jobs SET created_at=" + std::to_string(i) +
                         " WHERE id='" + j.id + "'"));
      ids.push_back(j.id);
    }
    // Claiming from "done" alone leaves the three "live" jobs pending. Claim order does not
    // matter, because all three end up completed.
    for (int i = 0; i < 3; ++i) {
      TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> j,
                              db().dequeue({"done"}, now(), std::nullopt, {}));
      if (!j) return CoreError::plain("nothing to claim in queue done");
      TOVRIN_TRY(db().complete_job(j->id, std::nullopt, std::nullopt));
    }
    return ids;
  }
  static std::vector<std::string> ids_of(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.id);
    return out;
  }
};

// These tests arrange with raw SQL creation times no operation writes; they run
// on the SQL kinds.
class StorageJobReadsSqlTest : public StorageJobReadsTest {};

TEST_P(StorageJobReadsSqlTest, ListingsSpanBothTables) {
  auto ids = MUST(six());
  storage::JobFilter none;
  // Newest first the times run 6, 5, 4, 3, 2, 1. Skipping two and taking two gives 4 and 3, one
  // live and one archived job, so the page crosses the table boundary.
  EXPECT_EQ(ids_of(MUST(db().list_jobs_filtered(none, 2, 2))),
            (std::vector<std::string>{ids[3], ids[2]}));
  storage::JobFilter complete;
  complete.status = 2;
  EXPECT_EQ(MUST(db().list_jobs_filtered(complete, 10, 0)).size(), 3u);
  storage::JobFilter pending;
  pending.status = 0;
  EXPECT_EQ(MUST(db().list_jobs_filtered(pending, 10, 0)).size(), 3u);
  storage::JobFilter like;
  like.metadata_like = "a_c";  // "_" is a wildcard
  EXPECT_EQ(MUST(db().list_jobs_filtered(like, 10, 0)).size(), 6u);

  auto page = MUST(db().list_jobs_after(std::nullopt, std::nullopt, std::nullopt,
                                        4, std::nullopt, std::nullopt));
  ASSERT_EQ(page.size(), 4u);
  // The cursor is the last row of the first page, here created_at 3, and the next page starts
  // strictly after it, leaving only 2 and 1.
  JobCursor cursor{page.back().created_at, page.back().id};
  auto rest = MUST(db().list_jobs_filtered_after(none, 4, cursor));
  EXPECT_EQ(ids_of(rest), (std::vector<std::string>{ids[1], ids[0]}));
  // A limit of zero means an empty page, not an unlimited one.
  EXPECT_TRUE(MUST(db().list_jobs_filtered_after(none, 0, std::nullopt)).empty());
}

TEST_P(StorageJobReadsTest, GetJobAndNamespaces) {
  NewJob r = request();
  r.namespace_ = "tenant";
  Job live = MUST(put(r));
  EXPECT_TRUE(MUST(db().get_job(live.id, "tenant")));
  EXPECT_FALSE(MUST(db().get_job(live.id, "other")));
  EXPECT_FALSE(MUST(db().get_job("missing", std::nullopt)));
  Job running = *MUST(db().dequeue({"default"}, now(), "tenant", {}));
  MUST(db().complete_job(running.id, std::nullopt, "tenant"));
  // The same id must still resolve after completion, now with its final status, and the namespace
  // check below applies to it as before.
  auto archived = MUST(db().get_job(live.id, "tenant"));
  ASSERT_TRUE(archived);
  EXPECT_EQ(archived->status, JobStatus::kComplete);
  EXPECT_FALSE(MUST(db().get_job(live.id, "other")));
}

TEST_P(StorageJobReadsSqlTest, StatsAddLiveAndArchivedCounts) {
  MUST(six());
  EXPECT_EQ(MUST(db().stats(std::nullopt)), (storage::QueueStats{3, 0, 3, 0, 0, 0}));
  // A finished row left in `jobs` is counted with the archived ones.
  Job stray = MUST(put(request("live")));
  MUST(arrange("UPDATE jobs SET status=2 WHERE id='" + stray.id + "'"));
  // Three archived jobs plus the stray row make 4. The stray is in "live", so the counts of "done"
  // below stay at 3.
  EXPECT_EQ(MUST(db().stats(std::nullopt)).completed, 4);
  EXPECT_EQ(MUST(db().stats_by_queue("done", std::nullopt)),
            (storage::QueueStats{0, 0, 3, 0, 0, 0}));
  auto per_queue = MUST(db().stats_all_queues(std::nullopt));
  EXPECT_EQ(per_queue.size(), 2u);
  EXPECT_EQ(per_queue["live"].pending, 3);
  EXPECT_EQ(per_queue["live"].completed, 1);
  EXPECT_EQ(MUST(db().stats("tenant")), storage::QueueStats{});
}

TEST_P(StorageJobReadsTest, DependencyLists) {
  Job a = MUST(put(request()));
  NewJob rb = request();
  rb.depends_on = {a.id};
  Job b = MUST(put(rb));
  EXPECT_EQ(MUST(db().get_dependents(a.id, std::nullopt)),
            (std::vector<std::string>{b.id}));
  EXPECT_EQ(MUST(db().get_dependencies(b.id, std::nullopt)),
            (std::vector<std::string>{a.id}));
  // A namespace that does not match yields an empty list rather than an error.
  EXPECT_TRUE(MUST(db().get_dependencies(b.id, "tenant")).empty());
}

TOVRIN_ALL_BACKENDS(StorageJobReadsTest);
TOVRIN_SQL_BACKENDS(StorageJobReadsSqlTest);

}  // namespace
}  // namespace tovrin
