// SPDX-License-Identifier: Apache-2.0
// Claims for some tasks only, on every backend: the jobs of the other
// tasks are passed over wherever they stand, however many lie ahead.
#include <gtest/gtest.h>

#include "tests/cpp/storage_fixture.h"

namespace tovrin {
namespace {

using storage::TaskFilter;

class StorageClaimByTaskTest : public testing_util::StorageTest {
 protected:
  std::vector<Job> put_many(const std::string& task, int n, std::int64_t due) {
    NewJob r = request("q");
    r.task_name = task;
    r.scheduled_at = due;
    Result<std::vector<Job>> put =
        db().enqueue_batch(std::vector<NewJob>(n, r));
    EXPECT_TRUE(put.ok()) << put.error().message();
    return put.ok() ? std::move(put).value() : std::vector<Job>();
  }
  static std::vector<std::string> ids(const std::vector<Job>& jobs) {
    std::vector<std::string> out;
    for (const Job& j : jobs) out.push_back(j.id);
    return out;
  }
};

TEST_P(StorageClaimByTaskTest, OtherTasksJobsAheadHideNoneOfTheTasksAsked) {
  // More jobs of another task ahead than a walk of the pending set reads
  // before it gives up on a queue of held-back jobs.
  const std::vector<Job> plain = put_many("plain", 1500, 1);
  const std::vector<Job> coro = put_many("coro", 3, 2);
  const TaskFilter only = TaskFilter::of({"coro", "it's \"other\""}, true);
  const TaskFilter but = TaskFilter::of({"coro"}, false);

  auto batch = MUST(db().dequeue_and_claim_batch({"q"}, now(), std::nullopt, 2,
                                                 {}, "w1", only));
  ASSERT_FALSE(batch.claim_error);
  EXPECT_EQ(ids(batch.jobs),
            (std::vector<std::string>{coro[0].id, coro[1].id}));
  ASSERT_EQ(batch.epochs.size(), 2u);
  EXPECT_TRUE(batch.epochs[0] && batch.epochs[1]);
  for (const Job& j : batch.jobs) EXPECT_EQ(j.status, JobStatus::kRunning);

  auto others =
      MUST(db().dequeue_batch({"q"}, now(), std::nullopt, 3, {}, but));
  EXPECT_EQ(ids(others),
            (std::vector<std::string>{plain[0].id, plain[1].id, plain[2].id}));
  auto last = MUST(db().dequeue({"q"}, now(), std::nullopt, {}, only));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->id, coro[2].id);

  // None of the tasks asked for is Pending any more: nothing is claimed,
  // and the others stay Pending.
  EXPECT_FALSE(MUST(db().dequeue({"q"}, now(), std::nullopt, {}, only)));
  EXPECT_TRUE(MUST(db().dequeue_and_claim_batch({"q"}, now(), std::nullopt, 5,
                                                {}, "w1", only))
                  .jobs.empty());
  EXPECT_TRUE(MUST(db().dequeue_batch({"q"}, now(), std::nullopt, 5, {},
                                      TaskFilter::of({}, true)))
                  .empty());
  EXPECT_EQ(MUST(db().count_pending_by_queue("q")), 1497);
  // Every task but one: the first of the rest, in order.
  EXPECT_EQ(MUST(db().dequeue({"q"}, now(), std::nullopt, {},
                              TaskFilter::of({"coro"}, false)))
                ->id,
            plain[3].id);
}

TEST(TaskFilterTest, AdmitsByName) {
  const TaskFilter only = TaskFilter::of({"b", "a", "b"}, true);
  EXPECT_EQ(only.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(only.admits("a"));
  EXPECT_FALSE(only.admits("c"));
  const TaskFilter but = TaskFilter::of({"a"}, false);
  EXPECT_FALSE(but.admits("a"));
  EXPECT_TRUE(but.admits("c"));
  EXPECT_TRUE(TaskFilter::all().is_all());
  EXPECT_TRUE(TaskFilter::all().admits("anything"));
  EXPECT_TRUE(TaskFilter::of({}, true).is_none());
  EXPECT_FALSE(TaskFilter::of({}, true).admits("a"));
}

TOVRIN_ALL_BACKENDS(StorageClaimByTaskTest);

}  // namespace
}  // namespace tovrin
