// SPDX-License-Identifier: Apache-2.0
// Settings and distributed locks on every backend: compare-and-set
// answers, racing acquirers (exactly one wins), expiry and take-over,
// release by a non-owner, and the reaping boundary.
#include <atomic>
#include <thread>
#include <vector>

#include "tests/cpp/storage_fixture.h"

namespace tovrin::storage {
namespace {

using StorageLocksSettingsTest = testing_util::StorageTest;

TEST_P(StorageLocksSettingsTest, SettingsCompareAndSetListAndDelete) {
  // Unset key: only the "must be unset" form applies, once.
  EXPECT_TRUE(MUST(db().set_setting_if("k", std::nullopt, "v")));
  EXPECT_FALSE(MUST(db().set_setting_if("k", std::nullopt, "w")));
  // Compared exactly: case and spaces count.
  struct Case {
    std::optional<std::string> expected;
    bool applied;
  } cases[] = {{"V", false}, {"v ", false}, {"v", true}, {"v", false}};
  // The cases run in order against one stored value. The first two leave "v" in place, the third
  // swaps it for "w", and so the fourth, though identical to the third, no longer matches.
  for (const Case& c : cases) {
    EXPECT_EQ(MUST(db().set_setting_if("k", c.expected, "w")), c.applied)
        << *c.expected;
  }
  EXPECT_EQ(MUST(db().get_setting("k")), std::optional<std::string>("w"));
  // Expecting a value never creates a missing key, which the full listing below confirms.
  EXPECT_FALSE(MUST(db().set_setting_if("missing", std::string("v"), "x")));

  MUST(db().set_setting("other", "1"));
  auto all = MUST(db().list_settings());
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"k", "w"}, {"other", "1"}}));
  EXPECT_TRUE(MUST(db().delete_setting("k")));
  EXPECT_FALSE(MUST(db().delete_setting("k")));
  EXPECT_FALSE(MUST(db().get_setting("k")).has_value());
}

TEST_P(StorageLocksSettingsTest, RacingAcquirersExactlyOneWins) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    // A fresh name each round keeps the 30000 ms lock won in an earlier round from blocking this
    // one.
    const std::string name = "race-" + std::to_string(round);
    std::atomic<int> wins{0};
    std::atomic<int> errors{0};
    // The gate holds the threads until all have been created, so that they compete instead of the
    // first finishing before the last starts.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is captured by value because the loop changes it while threads run. The rest is
      // shared by reference and outlives them, since they are joined within the round.
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto r = db().acquire_lock(name, "w" + std::to_string(i), 30000);
        // Errors are counted apart from lost races, so a backend failing under contention cannot
        // pass as a refusal.
        if (!r.ok()) {
          ++errors;
          return;
        }
        if (*r) ++wins;
      });
    }
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_EQ(wins.load(), 1) << name;
  }
}

TEST_P(StorageLocksSettingsTest, HolderRenewsByExtendingNotByAcquiring) {
  clock().set(5000);
  EXPECT_TRUE(MUST(db().acquire_lock("a", "w1", 30000)));
  // An unexpired lock refuses even its own holder here; renewal goes through extend_lock.
  EXPECT_FALSE(MUST(db().acquire_lock("a", "w1", 30000)));
  EXPECT_FALSE(MUST(db().acquire_lock("a", "w2", 30000)));
  EXPECT_TRUE(MUST(db().extend_lock("a", "w1", 60000)));
  EXPECT_FALSE(MUST(db().extend_lock("a", "w2", 60000)));
  auto info = MUST(db().get_lock_info("a"));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->owner_id, "w1");
  EXPECT_EQ(info->acquired_at, 5000);
  // The new expiry counts from the current time, 5000 + 60000 = 65000, and is not added to the
  // earlier expiry of 35000.
  EXPECT_EQ(info->expires_at, 5000 + 60000);
}

TEST_P(StorageLocksSettingsTest, ExpiredLockIsTakenOverAndExtendableByItsOwner) {
  // ttl 0: expires_at equals the acquire time, so the next acquire at that
  // same instant wins.
  clock().set(7000);
  EXPECT_TRUE(MUST(db().acquire_lock("a", "w1", 0)));
  const auto before = MUST(db().get_lock_info("a"));
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->expires_at, before->acquired_at);
  // The expired row still names w1, who may extend it.
  EXPECT_TRUE(MUST(db().extend_lock("a", "w1", 0)));
  // Extending by 0 at the same instant left the expiry at 7000, so the lock is still expired and
  // w2 can take it.
  EXPECT_TRUE(MUST(db().acquire_lock("a", "w2", 30000)));
  auto after = MUST(db().get_lock_info("a"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->owner_id, "w2");
  EXPECT_EQ(after->acquired_at, 7000);
  EXPECT_EQ(after->expires_at, 7000 + 30000);
}

TEST_P(StorageLocksSettingsTest, ReleaseByANonOwnerChangesNothing) {
  EXPECT_TRUE(MUST(db().acquire_lock("a", "w1", 30000)));
  const auto held = MUST(db().get_lock_info("a"));
  EXPECT_FALSE(MUST(db().release_lock("a", "w2")));
  // Comparing the whole record shows that the refused release altered neither the owner nor the
  // times.
  EXPECT_EQ(MUST(db().get_lock_info("a")), held);
  EXPECT_TRUE(MUST(db().release_lock("a", "w1")));
  EXPECT_FALSE(MUST(db().get_lock_info("a")).has_value());
  // Once the lock is gone, even its former owner gets false.
  EXPECT_FALSE(MUST(db().release_lock("a", "w1")));
}

TEST_P(StorageLocksSettingsTest, ReapDeletesLocksExpiringAtOrBeforeNow) {
  // Acquired at 0: each expires at its ttl.
  clock().set(0);
  EXPECT_TRUE(MUST(db().acquire_lock("old", "w", 999)));
  EXPECT_TRUE(MUST(db().acquire_lock("edge", "w", 1000)));
  EXPECT_TRUE(MUST(db().acquire_lock("live", "w", 1001)));
  // The cutoff comes from the argument, as the clock still reads 0, when none of the three has
  // expired. Expiries 999 and 1000 are reaped and 1001 stays.
  EXPECT_EQ(MUST(db().reap_expired_locks(1000)), 2u);
  EXPECT_FALSE(MUST(db().get_lock_info("old")));
  EXPECT_FALSE(MUST(db().get_lock_info("edge")));
  auto live = MUST(db().get_lock_info("live"));
  ASSERT_TRUE(live);
  EXPECT_EQ(live->expires_at, 1001);
}

TEST_P(StorageLocksSettingsTest, AcquireOrExtendHoldsTheLockForItsOwner) {
  EXPECT_TRUE(MUST(db().acquire_or_extend_lock("r", "w1", 30000)));
  // Unlike acquire_lock, a repeated call by the holder succeeds, so one call can serve both for
  // taking the lock and for keeping it.
  EXPECT_TRUE(MUST(db().acquire_or_extend_lock("r", "w1", 30000)));
  EXPECT_FALSE(MUST(db().acquire_or_extend_lock("r", "w2", 30000)));
}

TOVRIN_ALL_BACKENDS(StorageLocksSettingsTest);

}  // namespace
}  // namespace tovrin::storage
