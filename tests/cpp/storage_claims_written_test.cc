// SPDX-License-Identifier: Apache-2.0
// claims_written_between on every backend: the claims an owner holds that
// were written within a window of time, which a worker that lost the reply
// of a claim call reads to learn of them.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/cpp/storage_fixture.h"

namespace tovrin {
namespace {

using Claims = std::vector<std::pair<std::string, std::optional<std::int64_t>>>;

constexpr std::int64_t kT = 1'700'000'000'000;

class StorageClaimsWrittenTest : public testing_util::StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    TOVRIN_RETURN_IF_NOT_OPEN();
    clock().set(kT);
  }

  Result<Claims> between(const std::string& owner, std::int64_t from,
                         std::int64_t to) const {
    return db().claims_written_between(owner, from, to);
  }

  // Claims in job id order (the order of claims written at one instant).
  static Claims sorted(Claims claims) {
    std::sort(claims.begin(), claims.end());
    return claims;
  }
};

TEST_P(StorageClaimsWrittenTest, AnOwnersClaimsWithinTheWindow) {
  for (int i = 0; i < 6; ++i) MUST(put(request("q")));
  // Two claimed by the batch claim at kT, one by another owner at kT + 10
  // (an owner holding ':', as Redis splits its claim values at the last
  // one), two more of the first owner's at kT + 20.
  auto batch =
      MUST(db().dequeue_and_claim_batch({"q"}, kT, std::nullopt, 2, {}, "w1"));
  ASSERT_EQ(batch.jobs.size(), 2u);
  ASSERT_TRUE(batch.epochs.at(0) && batch.epochs.at(1));
  const Claims at_start = sorted({{batch.jobs[0].id, batch.epochs[0]},
                                  {batch.jobs[1].id, batch.epochs[1]}});
  auto rest = MUST(db().dequeue_batch({"q"}, kT, std::nullopt, 4, {}));
  ASSERT_EQ(rest.size(), 4u);
  clock().set(kT + 10);
  const auto other = MUST(db().claim_execution(rest[0].id, "host:7"));
  ASSERT_TRUE(other);
  clock().set(kT + 20);
  const auto later =
      MUST(db().claim_executions({rest[1].id, rest[2].id}, "w1"));
  ASSERT_TRUE(later.at(0) && later.at(1));
  const Claims at_end =
      sorted({{rest[1].id, later[0]}, {rest[2].id, later[1]}});
  Claims all = at_start;
  all.insert(all.end(), at_end.begin(), at_end.end());

  struct Case {
    std::string owner;
    std::int64_t from;
    std::int64_t to;
    Claims want;
  };
  const std::vector<Case> cases = {
      {"w1", kT, kT, at_start},
      {"w1", kT - 1, kT + 19, at_start},
      {"w1", kT + 1, kT + 19, {}},
      {"w1", kT + 20, kT + 20, at_end},
      {"w1", kT, kT + 20, all},
      {"w1", 0, kMaxMillis, all},
      {"host:7", 0, kMaxMillis, {{rest[0].id, other}}},
      {"host", 0, kMaxMillis, {}},
      {"w2", 0, kMaxMillis, {}},
      {"w1", kT + 20, kT, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.owner + " " + std::to_string(c.from - kT) + ".." +
                 std::to_string(c.to - kT));
    EXPECT_EQ(MUST(between(c.owner, c.from, c.to)), c.want);
  }

  // A claim recovered by another owner is that owner's, written when it
  // moved; one deleted with its job's end is nobody's.
  clock().set(kT + 30);
  const std::string moved_id = batch.jobs[0].id;
  const std::string kept_id = batch.jobs[1].id;
  const auto moved = MUST(db().reclaim_execution(moved_id, "w1", "w9"));
  ASSERT_TRUE(moved);
  MUST(db().complete_job(rest[1].id, std::nullopt, std::nullopt,
                         storage::ClaimFence{"w1", 0, later[0]}));
  EXPECT_EQ(MUST(between("w1", 0, kMaxMillis)),
            (Claims{{kept_id, batch.epochs[1]}, {rest[2].id, later[1]}}));
  EXPECT_EQ(MUST(between("w9", kT + 30, kT + 30)), (Claims{{moved_id, moved}}));
  EXPECT_TRUE(MUST(between("w9", kT, kT + 29)).empty());
}

// A claim written without an epoch (the fence repair of a step commit
// whose attempt carries none) comes back without one.
TEST_P(StorageClaimsWrittenTest, AClaimWithoutAnEpochComesBackWithoutOne) {
  MUST(put(request("q")));
  auto [job, epoch] = MUST(claim_next("q"));
  MUST(db().clear_execution_claim(job.id, std::nullopt));
  clock().set(kT + 5);
  EXPECT_FALSE(MUST(db().commit_step({job.id, "a", Bytes{1}, 0}, "w1", 0,
                                     std::nullopt, {}, std::nullopt)));
  EXPECT_EQ(MUST(between("w1", kT, kT + 5)),
            (Claims{{job.id, std::optional<std::int64_t>()}}));
}

// Which instant a batch claim records: the backend's own clock on SQL, the
// `now` its caller passes on Redis (a caller brackets its call with both).
TEST_P(StorageClaimsWrittenTest, TheBatchClaimsInstant) {
  const std::int64_t passed = kT - 1000;
  NewJob due = request("q");
  due.scheduled_at = passed;
  MUST(put(due));
  auto batch = MUST(
      db().dequeue_and_claim_batch({"q"}, passed, std::nullopt, 1, {}, "w1"));
  ASSERT_EQ(batch.jobs.size(), 1u);
  const std::int64_t written = is_redis() ? passed : kT;
  EXPECT_EQ(MUST(between("w1", written, written)),
            (Claims{{batch.jobs[0].id, batch.epochs.at(0)}}));
  EXPECT_TRUE(MUST(between("w1", written + 1, kMaxMillis)).empty());
}

TOVRIN_ALL_BACKENDS(StorageClaimsWrittenTest);

}  // namespace
}  // namespace tovrin
