// SPDX-License-Identifier: Apache-2.0
// What a reader or a later job relies on after a job or a message ends:
// dependents of a job that expired at claim time are cancelled, counts read
// while jobs are archived never double or drop a job, and a topic message
// appended after a purge is never hidden behind a reader's cursor.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/records/topic.h"
#include "tests/cpp/sqlite_backend_fixture.h"

namespace tovrin {
namespace {

using storage::QueueStats;
using storage::TopicMessage;
using testing_util::must;

class StorageConsistency : public testing_util::SqliteBackendTest {
 protected:
  std::pair<std::string, std::string> archived_state(const std::string& id) {
    auto job = must(db().get_job(id, std::nullopt));
    EXPECT_TRUE(job.has_value()) << id;
    if (!job) return {};
    return {std::string(status_text(job->status)), job->error.value_or("")};
  }
};

TEST_F(StorageConsistency, ExpiryAtClaimTimeCancelsThePendingDependents) {
  NewJob ra = request();
  ra.expires_at = now_ms() - 1000;  // already past when claimed
  Job a = put(ra);
  NewJob rb = request();
  rb.depends_on = {a.id};
  Job b = put(rb);
  NewJob rc = request();
  rc.depends_on = {b.id};
  Job c = put(rc);

  // The claim finds only expired or blocked jobs.
  EXPECT_FALSE(must(db().dequeue({"default"}, now_ms(), std::nullopt, {})));
  EXPECT_EQ(archived_state(a.id),
            std::make_pair(std::string("cancelled"),
                           std::string("expired before execution")));
  EXPECT_EQ(archived_state(b.id),
            std::make_pair(std::string("cancelled"),
                           "dependency cancelled: " + a.id));
  EXPECT_EQ(archived_state(c.id).first, "cancelled");
  EXPECT_EQ(must(db().stats(std::nullopt)).pending, 0);
}

TEST_F(StorageConsistency, CountsStayWholeWhileJobsAreArchived) {
  constexpr int kJobs = 300;
  std::vector<NewJob> batch(kJobs, request());
  must(db().enqueue_batch(std::move(batch)));
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (;;) {
      auto job = db().dequeue({"default"}, now_ms(), std::nullopt, {});
      if (!job.ok() || !job->has_value()) break;
      if (!db().complete_job((*job)->id, Bytes{1}, std::nullopt).ok()) break;
    }
    done = true;
  });
  auto whole = [](const QueueStats& s) {
    return s.pending + s.running + s.completed + s.failed + s.dead +
           s.cancelled;
  };
  int reads = 0;
  int torn = 0;
  while (!done || reads < 3) {
    if (whole(must(db().stats(std::nullopt))) != kJobs) ++torn;
    if (whole(must(db().stats_by_queue("default", std::nullopt))) != kJobs) {
      ++torn;
    }
    if (whole(must(db().stats_all_queues(std::nullopt))["default"]) != kJobs) {
      ++torn;
    }
    ++reads;
  }
  worker.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " rounds of reads";
  EXPECT_EQ(must(db().stats(std::nullopt)).completed, kJobs);
}

TEST_F(StorageConsistency, AMessageAppendedAfterAPurgeSortsAfterTheCursor) {
  ASSERT_TRUE(db().declare_topic("t", TopicMode::kLog, std::nullopt).ok());
  SubEntry sub;
  sub.topic = "t";
  sub.subscription_name = "reader";
  sub.task_name = "task";
  sub.queue = "q";
  sub.mode = "log";
  ASSERT_TRUE(db().register_subscription(sub).ok());
  // The reader consumed messages whose ids came from a clock that has since
  // stepped back, and the purge removed them: only its cursor is left.
  const std::string ahead =
      "ffffffff-ffff-7fff-bfff-ffffffffff00";
  ASSERT_TRUE(must(db().ack_topic_cursor("t", "reader", ahead)));
  EXPECT_EQ(must(db().purge_topic_messages(now_ms(), 100)), 0u);

  TopicMessage m = must(db().append_topic_message("t", Bytes{1}, std::nullopt,
                                                  std::nullopt, std::nullopt));
  EXPECT_GT(m.id, ahead);
  auto read = must(db().read_topic_messages("t", "reader", 10));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].id, m.id);
}

}  // namespace
}  // namespace tovrin
