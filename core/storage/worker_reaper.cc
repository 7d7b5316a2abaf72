// SPDX-License-Identifier: Apache-2.0
#include "core/storage/worker_reaper.h"

#include <algorithm>

#include "core/log.h"
#include "core/clock.h"
#include "core/util/test_duration.h"

namespace tovrin::storage {

namespace {
// Two sweeps, one over dead workers and one over their leftover subscriptions, share a single lock
// in the coordination store. Asking for the lock also renews it, so each sweep made with an owner
// extends that owner's lead. The lock's lifetime and the default heartbeat follow the dead-worker
// window, so one override rescales all three. The worker sweep logs its failures, while the
// subscription sweep returns them.
constexpr const char* kTarget = "tovrin_core::storage";

util::TestDuration dead_after_override;
util::TestDuration heartbeat_override;
}  // namespace

std::int64_t worker_dead_after_ms() {
  return dead_after_override.ms_or(kWorkerDeadAfterMs);
}

std::int64_t reaper_lock_ttl_ms() {
  const std::int64_t set = dead_after_override.ms_or(0);
  // Zero stands for no override here. An override of 3000 gives a 1500 ms lock; an override of 1
  // would halve to 0, so the floor keeps the lifetime at 1 ms.
  return set > 0 ? std::max<std::int64_t>(set / 2, 1) : kReaperLockTtlMs;
}

std::int64_t worker_heartbeat_interval_ms() {
  // The fallback uses the window in force: 30000 gives 5000 ms, an overridden 3000 gives 500, and
  // windows under 6 are held at 1.
  return heartbeat_override.ms_or(
      std::max<std::int64_t>(worker_dead_after_ms() / 6, 1));
}

void TEST_set_worker_dead_after_ms(std::int64_t ms) {
  dead_after_override.set(ms);
}

void TEST_set_worker_heartbeat_ms(std::int64_t ms) {
  heartbeat_override.set(ms);
}

Result<bool> elect_reaper(const CoordinationStore& store,
                          const std::string& owner) {
  return store.acquire_or_extend_lock(kReaperLock, owner, reaper_lock_ttl_ms());
}

void resign_reaper(const CoordinationStore& store, const std::string& owner,
                   StoreReach* reach) {
  Result<bool> released = store.release_lock(kReaperLock, owner);
  if (!released.ok()) {
    const log::Level at =
        reach != nullptr ? reach->level_for(released.error(), log::Level::kWarn)
                         : log::Level::kWarn;
    TOVRIN_LOG(at, kTarget,
               "reaper lock release failed: " + released.error().message());
  }
}

std::vector<std::string> reap_dead_workers(const CoordinationStore& store,
                                           const std::string& owner,
                                           StoreReach* reach) {
  auto level = [reach](const CoreError& error) {
    return reach != nullptr ? reach->level_for(error, log::Level::kWarn)
                            : log::Level::kWarn;
  };
  Result<bool> leader = elect_reaper(store, owner);
  if (!leader.ok()) {
    const log::Level at = level(leader.error());
    TOVRIN_LOG(at, kTarget,
               "reaper election failed: " + leader.error().message());
    return {};
  }
  // Losing the election is a normal outcome, so nothing is logged.
  if (!leader.value()) return {};
  Result<std::vector<std::string>> reaped = store.reap_dead_workers();
  if (!reaped.ok()) {
    const log::Level at = level(reaped.error());
    TOVRIN_LOG(at, kTarget,
               "dead-worker reap failed: " + reaped.error().message());
    return {};
  }
  return std::move(reaped).value();
}

Result<std::uint64_t> reap_ephemeral_subscriptions(
    const CoordinationStore& coordination, const TopicStore& topics,
    const std::optional<std::string>& owner, std::int64_t now) {
  if (owner) {
    TOVRIN_ASSIGN_OR_RETURN(bool leader, elect_reaper(coordination, *owner));
    if (!leader) return std::uint64_t{0};
  }
  // With `now` at 100000 and the default window, the cutoff is 70000. A failed listing returns
  // here, before any subscription is removed.
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<std::string> live,
      coordination.list_live_workers(sat_sub(now, worker_dead_after_ms())));
  return topics.reap_ephemeral_subscriptions(live);
}

}  // namespace tovrin::storage
