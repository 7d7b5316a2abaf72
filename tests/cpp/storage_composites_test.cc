// SPDX-License-Identifier: Apache-2.0
// The order and error rules of the operations the storage value composes
// for a backend that dequeues one queue at a time and has no batch publish.
#include "core/storage/storage_composites.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovrin::storage {
namespace {

// Only the id is set, as the tests below tell jobs apart by it alone.
Job job_named(std::string id) {
  Job j;
  j.id = std::move(id);
  return j;
}

// Each fake dequeue notes the queue it was asked for, so the test sees which queues were tried as
// well as what came back. With work only in b, asked ends as a, b and c is never reached.
TEST(StorageComposites, DequeueStopsAtTheFirstJobOrError) {
  std::vector<std::string> asked;
  auto only_b_has_work = [&](const std::string& q) -> Result<std::optional<Job>> {
    asked.push_back(q);
    if (q == "b") return std::optional<Job>(job_named("jb"));
    return std::optional<Job>();
  };
  auto got = dequeue_first_queue({"a", "b", "c"}, only_b_has_work);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ((*got)->id, "jb");
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b"}));

  // The next fake appends to the same vector; without the clear, a and b from the first call would
  // still be in it.
  asked.clear();
  // Queue b would yield a job here, so passing over the error as if a were empty would show up as
  // a success.
  auto a_fails = [&](const std::string& q) -> Result<std::optional<Job>> {
    asked.push_back(q);
    if (q == "a") return CoreError::redis("Connection refused");
    return std::optional<Job>(job_named("jb"));
  };
  auto failed = dequeue_first_queue({"a", "b"}, a_fails);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "redis error: Connection refused");
  EXPECT_EQ(asked, std::vector<std::string>{"a"});

  // Running out of queues is a success holding no job, not an error.
  auto none = dequeue_first_queue({"a"}, [](const std::string&) {
    return Result<std::optional<Job>>(std::optional<Job>());
  });
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(StorageComposites, PublishKeepsOrderSkipsNothingAndStopsAtAnError) {
  std::vector<NewJob> requests(3);
  for (int i = 0; i < 3; ++i) requests[i].task_name = "t" + std::to_string(i);
  std::vector<std::string> stored;
  // The name is stored only after the error check, so t2 in the list would mean publishing went on
  // past t1's failure.
  auto second_fails = [&](NewJob r) -> Result<std::optional<Job>> {
    if (r.task_name == "t1") return CoreError::redis("OOM");
    stored.push_back(r.task_name);
    return std::optional<Job>(job_named(r.task_name));
  };
  auto failed = publish_each(requests, second_fails);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(stored, std::vector<std::string>{"t0"});  // the first stays

  auto middle_yields_nothing = [](NewJob r) -> Result<std::optional<Job>> {
    if (r.task_name == "t1") return std::optional<Job>();
    return std::optional<Job>(job_named(r.task_name));
  };
  auto jobs = publish_each(requests, middle_yields_nothing);
  ASSERT_TRUE(jobs.ok());
  // A request that yields no job leaves no gap: t2 moves up to index 1.
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ((*jobs)[0].id, "t0");
  EXPECT_EQ((*jobs)[1].id, "t2");
}

}  // namespace
}  // namespace tovrin::storage
