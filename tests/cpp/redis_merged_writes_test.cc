// SPDX-License-Identifier: Apache-2.0
// Folding a batch's writes: folded only where the order cannot matter.
#include <gtest/gtest.h>

#include "core/storage/redis_backend/merged_writes.h"

namespace tovrin::storage::redis_backend {
namespace {

TEST(RedisMergedWritesTest, FoldsMemberChangesDeletesAndSetsPerKey) {
  const std::vector<Argv> in = {
      {"DEL", "job:a"},
      {"SREM", "running", "a"},
      {"SET", "archived:a", "A"},
      {"ZADD", "all", "5", "a"},
      {"DEL", "job:b", "steps:b"},
      {"SREM", "running", "b"},
      {"SET", "archived:b", "B"},
      {"ZADD", "all", "6", "b"},
      {"SREM", "by_queue:q", "b"},
  };
  const std::vector<Argv> want = {
      {"DEL", "job:a", "job:b", "steps:b"},
      {"SREM", "running", "a", "b"},
      {"MSET", "archived:a", "A", "archived:b", "B"},
      {"ZADD", "all", "5", "a", "6", "b"},
      {"SREM", "by_queue:q", "b"},
  };
  EXPECT_EQ(merge_writes(in), want);
}

TEST(RedisMergedWritesTest, LeavesABatchWhoseOrderCouldMatterAsItIs) {
  struct Case {
    const char* name;
    std::vector<Argv> commands;
  };
  const std::vector<Case> cases = {
      {"key deleted and set",
       {{"SET", "k", "1"}, {"SREM", "s", "a"}, {"DEL", "k"}}},
      {"member changed twice",
       {{"SREM", "s", "a"}, {"SREM", "t", "a"}, {"SREM", "s", "a"}}},
      {"added to and removed from one set",
       {{"SADD", "s", "a"}, {"SREM", "s", "b"}}},
      {"ZADD with an option", {{"ZADD", "z", "NX", "1", "a"}}},
      {"SET with an expiry", {{"SET", "k", "v", "PX", "10"}, {"DEL", "j"}}},
      {"another command", {{"DEL", "a"}, {"HSET", "h", "f", "v"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merge_writes(c.commands), c.commands);
  }
}

}  // namespace
}  // namespace tovrin::storage::redis_backend
