// SPDX-License-Identifier: Apache-2.0
// What a reader or a later job relies on after a job or a message ends, on
// every backend: dependents of a job that expired at claim time are
// cancelled, counts read while jobs are archived never double or drop a
// job, and a topic message appended after a purge is never hidden behind a
// reader's cursor.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/records/topic.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin {
namespace {

using storage::QueueStats;
using storage::TopicMessage;

class StorageConsistency : public testing_util::StorageTest {
 protected:
  Result<std::pair<std::string, std::string>> ended(const std::string& id) const {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job, db().get_job(id, std::nullopt));
    if (!job) return CoreError::job_not_found(id);
    return std::make_pair(std::string(status_text(job->status)),
                          job->error.value_or(""));
  }
};

TEST_P(StorageConsistency, ExpiryAtClaimTimeCancelsThePendingDependents) {
  NewJob ra = request();
  ra.expires_at = now() - 1000;  // already past when claimed
  Job a = MUST(put(ra));
  NewJob rb = request();
  rb.depends_on = {a.id};
  Job b = MUST(put(rb));
  NewJob rc = request();
  rc.depends_on = {b.id};
  Job c = MUST(put(rc));

  // The claim finds only expired or blocked jobs.
  EXPECT_FALSE(MUST(db().dequeue({"default"}, now(), std::nullopt, {})));
  EXPECT_EQ(MUST(ended(a.id)),
            std::make_pair(std::string("cancelled"),
                           std::string("expired before execution")));
  EXPECT_EQ(MUST(ended(b.id)),
            std::make_pair(std::string("cancelled"),
                           "dependency cancelled: " + a.id));
  EXPECT_EQ(MUST(ended(c.id)).first, "cancelled");
  EXPECT_EQ(MUST(db().stats(std::nullopt)).pending, 0);
}

TEST_P(StorageConsistency, CountsStayWholeWhileJobsAreArchived) {
  constexpr int kJobs = 300;
  MUST(db().enqueue_batch(std::vector<NewJob>(kJobs, request())));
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
    auto all = db().stats(std::nullopt);
    auto one = db().stats_by_queue("default", std::nullopt);
    auto per = db().stats_all_queues(std::nullopt);
    if (!all.ok() || !one.ok() || !per.ok()) {
      ADD_FAILURE() << "a stats read failed";
      break;
    }
    if (whole(*all) != kJobs) ++torn;
    if (whole(*one) != kJobs) ++torn;
    if (whole((*per)["default"]) != kJobs) ++torn;
    ++reads;
  }
  worker.join();
  EXPECT_EQ(torn, 0) << "of " << reads << " rounds of reads";
  EXPECT_EQ(MUST(db().stats(std::nullopt)).completed, kJobs);
}

TEST_P(StorageConsistency, AMessageAppendedAfterAPurgeSortsAfterTheCursor) {
  MUST(db().declare_topic("t", TopicMode::kLog, std::nullopt));
  SubEntry sub;
  sub.topic = "t";
  sub.subscription_name = "reader";
  sub.task_name = "task";
  sub.queue = "q";
  sub.mode = "log";
  MUST(db().register_subscription(sub));
  // The reader consumed a message whose id came from a clock that has since
  // stepped back (written here behind the append, so no head remembers it),
  // and the purge removed it: only the cursor is left. On Redis ids are
  // stream ids, which never step back: the cursor is an appended message's.
  std::string ahead = "ffffffff-ffff-7fff-bfff-ffffffffff00";
  if (is_redis()) {
    ahead = MUST(db().append_topic_message("t", Bytes{0}, std::nullopt,
                                           std::nullopt, std::nullopt))
                .id;
  } else {
    MUST(arrange("INSERT INTO topic_messages (id, topic, payload, created_at) "
                 "VALUES ('" + ahead + "', 't', " +
                 (is_postgres() ? "'\\x00'::bytea" : "x'00'") + ", 0)"));
  }
  ASSERT_TRUE(MUST(db().ack_topic_cursor("t", "reader", ahead)));
  EXPECT_EQ(MUST(db().purge_topic_messages(now(), 100)), 1u);

  TopicMessage m = MUST(db().append_topic_message(
      "t", Bytes{1}, std::nullopt, std::nullopt, std::nullopt));
  if (!is_redis()) {
    EXPECT_GT(m.id, ahead);
  }
  auto read = MUST(db().read_topic_messages("t", "reader", 10));
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].id, m.id);
}

TOVRIN_ALL_BACKENDS(StorageConsistency);

}  // namespace
}  // namespace tovrin
