// SPDX-License-Identifier: Apache-2.0
// Settings and distributed locks on a real SQLite file: compare-and-set
// answers, racing acquirers (exactly one wins), expiry and take-over,
// release by a non-owner, and the reaping boundary.
#include <atomic>
#include <thread>
#include <vector>

#include "core/storage/storage.h"
#include "tests/cpp/sqlite_side_fixture.h"

namespace tovrin::storage {
namespace {

using LocksSettings = testing_util::SqliteSideTest;

// Checks the true or false answers of the settings and lock calls, and the rows behind them.
// Losing a race, naming the wrong owner or expecting the wrong value is a successful call that
// answers false, so tests look at value() separately from ok(). Locks are driven by owner name and
// ttl: a ttl of 0 gives an expired lock without waiting, and the reaping test inserts rows with
// exact times.
TEST_F(LocksSettings, SettingsCompareAndSetListAndDelete) {
  // Unset key: only the "must be unset" form applies, once.
  EXPECT_TRUE(db().set_setting_if("k", std::nullopt, "v").value());
  EXPECT_FALSE(db().set_setting_if("k", std::nullopt, "w").value());
  // Compared exactly: case and spaces count.
  struct Case {
    std::optional<std::string> expected;
    bool applied;
  } cases[] = {{"V", false}, {"v ", false}, {"v", true}, {"v", false}};
  // The cases run in order on one key. The third matches and writes "w", so the fourth, which
  // expects "v" again, no longer applies.
  for (const Case& c : cases) {
    EXPECT_EQ(db().set_setting_if("k", c.expected, "w").value(), c.applied)
        << *c.expected;
  }
  EXPECT_EQ(db().get_setting("k").value(), std::optional<std::string>("w"));
  // An expected value never matches an unset key, so the call does not create it.
  EXPECT_FALSE(db().set_setting_if("missing", std::string("v"), "x").value());

  ASSERT_TRUE(db().set_setting("other", "1").ok());
  auto all = db().list_settings().value();
  EXPECT_EQ(all, (std::map<std::string, std::string>{{"k", "w"}, {"other", "1"}}));
  EXPECT_TRUE(db().delete_setting("k").value());
  EXPECT_FALSE(db().delete_setting("k").value());
  EXPECT_FALSE(db().get_setting("k").value().has_value());
}

TEST_F(LocksSettings, RacingAcquirersExactlyOneWins) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    // Locks are not released between rounds and last 30 seconds, so each round needs a fresh name.
    const std::string name = "race-" + std::to_string(round);
    std::atomic<int> wins{0};
    std::atomic<int> errors{0};
    // Holds the threads back until all have been created. Without it the first could finish before
    // the last starts, and nothing would race.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The index is copied because the loop changes it. The other captures may be references, as
      // the threads are joined before the round ends.
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto r = db().acquire_lock(name, "w" + std::to_string(i), 30000);
        // A failed call is counted apart from a lost race, which is a successful call answering
        // false.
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

TEST_F(LocksSettings, HolderRenewsByExtendingNotByAcquiring) {
  EXPECT_TRUE(db().acquire_lock("a", "w1", 30000).value());
  // Even the holder is refused while its lock is live; acquire_or_extend_lock is the call that
  // accepts it.
  EXPECT_FALSE(db().acquire_lock("a", "w1", 30000).value());
  EXPECT_FALSE(db().acquire_lock("a", "w2", 30000).value());
  EXPECT_TRUE(db().extend_lock("a", "w1", 60000).value());
  EXPECT_FALSE(db().extend_lock("a", "w2", 60000).value());
  auto info = db().get_lock_info("a").value();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->owner_id, "w1");
  // At least, not exactly: time may pass between the acquire and the extend.
  EXPECT_GE(info->expires_at - info->acquired_at, 60000);
}

TEST_F(LocksSettings, ExpiredLockIsTakenOverAndExtendableByItsOwner) {
  // ttl 0: expires_at equals the acquire time, so the next acquire wins.
  EXPECT_TRUE(db().acquire_lock("a", "w1", 0).value());
  const auto before = db().get_lock_info("a").value();
  // The expired row still names w1, who may extend it.
  EXPECT_TRUE(db().extend_lock("a", "w1", 0).value());
  // Extending by 0 left the lock expired, so another owner can take it at once.
  EXPECT_TRUE(db().acquire_lock("a", "w2", 30000).value());
  auto after = db().get_lock_info("a").value();
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->owner_id, "w2");
  EXPECT_GE(after->acquired_at, before->acquired_at);
  EXPECT_GE(after->expires_at, after->acquired_at + 30000);
}

TEST_F(LocksSettings, ReleaseByANonOwnerChangesNothing) {
  ASSERT_TRUE(db().acquire_lock("a", "w1", 30000).value());
  const auto held = db().get_lock_info("a").value();
  EXPECT_FALSE(db().release_lock("a", "w2").value());
  // Compares the whole row, so the refused release must not have touched the times either.
  EXPECT_EQ(db().get_lock_info("a").value(), held);
  EXPECT_TRUE(db().release_lock("a", "w1").value());
  EXPECT_FALSE(db().get_lock_info("a").value().has_value());
  EXPECT_FALSE(db().release_lock("a", "w1").value());
}

TEST_F(LocksSettings, ReapDeletesLocksExpiringAtOrBeforeNow) {
  exec("INSERT INTO distributed_locks VALUES ('old', 'w', 0, 999), "
       "('edge', 'w', 0, 1000), ('live', 'w', 0, 1001)");
  // With now at 1000, the locks expiring at 999 and 1000 go and the one at 1001 stays.
  EXPECT_EQ(db().reap_expired_locks(1000).value(), 2u);
  EXPECT_EQ(scalar("SELECT group_concat(lock_name) FROM distributed_locks"),
            "live");
}

TEST_F(LocksSettings, AcquireOrExtendHoldsTheLockForItsOwner) {
  EXPECT_TRUE(db().acquire_or_extend_lock("r", "w1", 30000).value());
  EXPECT_TRUE(db().acquire_or_extend_lock("r", "w1", 30000).value());
  EXPECT_FALSE(db().acquire_or_extend_lock("r", "w2", 30000).value());
}

}  // namespace
}  // namespace tovrin::storage
