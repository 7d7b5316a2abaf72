// SPDX-License-Identifier: Apache-2.0
// SQLite's query plan for claiming: the oldest-first dispatch reads the
// dequeue index in order, without a sort.
#include <gtest/gtest.h>

#include "core/storage/statements/jobs.h"
#include "tests/cpp/storage_fixture.h"

namespace tovrin {
namespace {

using SqliteDequeuePlanTest = testing_util::SqliteStorageTest;

TEST_F(SqliteDequeuePlanTest, OldestFirstDispatchNeedsNoSort) {
  // Jobs of one batch share a due time; a sort of each such group on every
  // claim would make claiming quadratic in the backlog.
  const auto candidates = sql::jobs::select_dequeue_candidates(
      sql::Dialect::kSqlite, "q", 0, std::nullopt, false, 100);
  const testing_util::Rows plan = peek("EXPLAIN QUERY PLAN " + candidates.text());
  ASSERT_FALSE(plan.empty());
  for (const auto& step : plan) {
    EXPECT_EQ(step.back()->find("TEMP B-TREE"), std::string::npos) << *step.back();
  }
  EXPECT_NE(plan[0].back()->find("idx_jobs_dequeue"), std::string::npos);
}

}  // namespace
}  // namespace tovrin
