// SPDX-License-Identifier: Apache-2.0
// A batch's writes gathered folded: one command per key and command, one
// DEL, one MSET, and long commands cut at whole members.
#include <gtest/gtest.h>

#include "core/storage/redis_backend/merged_writes.h"

namespace tovrin::storage::redis_backend {
namespace {

TEST(RedisFoldedWritesTest, FoldsMemberChangesDeletesAndSetsPerKey) {
  FoldedWrites w;
  w.del("job:a");
  w.member("SREM", "running", "a");
  w.set("archived:a", "A");
  w.scored("all", "5", "a");
  w.del("job:b");
  w.del("steps:b");
  w.member("SREM", "running", "b");
  w.set("archived:b", "B");
  w.scored("all", "6", "b");
  w.member("SREM", "by_queue:q", "b");
  const std::vector<Argv> want = {
      {"SREM", "running", "a", "b"},
      {"ZADD", "all", "5", "a", "6", "b"},
      {"SREM", "by_queue:q", "b"},
      {"DEL", "job:a", "job:b", "steps:b"},
      {"MSET", "archived:a", "A", "archived:b", "B"},
  };
  EXPECT_EQ(w.take(), want);
  EXPECT_TRUE(w.empty());
  EXPECT_TRUE(w.take().empty());
}

TEST(RedisFoldedWritesTest, CutsLongCommandsAtWholeMembers) {
  FoldedWrites w;
  for (const char* id : {"a", "b", "c"}) {
    w.member("SREM", "s", id);
    w.scored("z", "1", id);
    w.del(std::string("k:") + id);
    w.set(std::string("v:") + id, id);
  }
  // Five arguments at most: name and key repeated, then whole groups.
  const std::vector<Argv> want = {
      {"SREM", "s", "a", "b", "c"}, {"ZADD", "z", "1", "a"},
      {"ZADD", "z", "1", "b"},      {"ZADD", "z", "1", "c"},
      {"DEL", "k:a", "k:b", "k:c"}, {"MSET", "v:a", "a", "v:b", "b"},
      {"MSET", "v:c", "c"},
  };
  EXPECT_EQ(w.take(5), want);
}

}  // namespace
}  // namespace tovrin::storage::redis_backend
