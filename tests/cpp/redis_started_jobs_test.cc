// SPDX-License-Identifier: Apache-2.0
// The started-jobs table: taken once, bounded in entries and in bytes.
#include <gtest/gtest.h>

#include "core/storage/redis_backend/started_jobs.h"

namespace tovrin::storage::redis_backend {
namespace {

Job job_named(const std::string& id) {
  Job j;
  j.id = id;
  return j;
}

TEST(RedisStartedJobsTest, EachJobIsTakenOnceWithItsLatestText) {
  StartedJobs t;
  t.put(job_named("a"), "a1");
  t.put(job_named("a"), "a2");  // a later attempt replaces the earlier one
  t.put(job_named("b"), "b1");
  auto got = t.take({"a", "missing", "b"});
  ASSERT_EQ(got.size(), 3u);
  ASSERT_TRUE(got[0]);
  EXPECT_EQ(got[0]->text, "a2");
  EXPECT_EQ(got[0]->job.id, "a");
  EXPECT_FALSE(got[1]);
  ASSERT_TRUE(got[2]);
  EXPECT_EQ(got[2]->text, "b1");
  EXPECT_FALSE(t.take({"a"})[0]);
}

TEST(RedisStartedJobsTest, StaysWithinItsBounds) {
  StartedJobs t;
  // A job too large is not kept, and drops its earlier attempt's entry.
  t.put(job_named("big"), "small");
  t.put(job_named("big"), std::string(StartedJobs::kMaxJobBytes + 1, 'x'));
  EXPECT_FALSE(t.take({"big"})[0]);
  // A full table starts over.
  for (std::size_t i = 0; i <= StartedJobs::kCapacity; ++i) {
    t.put(job_named("j" + std::to_string(i)), "t");
  }
  EXPECT_FALSE(t.take({"j0"})[0]);
  EXPECT_TRUE(t.take({"j" + std::to_string(StartedJobs::kCapacity)})[0]);
  // So does one whose texts would pass the byte bound.
  const std::string half(StartedJobs::kMaxJobBytes, 'y');
  const std::size_t fit = StartedJobs::kMaxBytes / half.size();
  for (std::size_t i = 0; i <= fit; ++i) {
    t.put(job_named("h" + std::to_string(i)), half);
  }
  EXPECT_FALSE(t.take({"h0"})[0]);
  EXPECT_TRUE(t.take({"h" + std::to_string(fit)})[0]);
}

}  // namespace
}  // namespace tovrin::storage::redis_backend
