// SPDX-License-Identifier: Apache-2.0
#include "core/storage/worker_reaper.h"

#include <algorithm>
#include <atomic>

#include "core/log.h"
#include "core/clock.h"

namespace tovrin::storage {

namespace {
constexpr const char* kTarget = "tovrin_core::storage";

std::atomic<std::int64_t> dead_after_override{0};
std::atomic<std::int64_t> heartbeat_override{0};
}  // namespace

std::int64_t worker_dead_after_ms() {
  const std::int64_t set = dead_after_override.load(std::memory_order_relaxed);
  return set > 0 ? set : kWorkerDeadAfterMs;
}

std::int64_t reaper_lock_ttl_ms() {
  const std::int64_t set = dead_after_override.load(std::memory_order_relaxed);
  return set > 0 ? std::max<std::int64_t>(set / 2, 1) : kReaperLockTtlMs;
}

std::int64_t worker_heartbeat_interval_ms() {
  const std::int64_t set = heartbeat_override.load(std::memory_order_relaxed);
  return set > 0 ? set : std::max<std::int64_t>(worker_dead_after_ms() / 6, 1);
}

void TEST_set_worker_dead_after_ms(std::int64_t ms) {
  dead_after_override.store(ms > 0 ? ms : 0, std::memory_order_relaxed);
}

void TEST_set_worker_heartbeat_ms(std::int64_t ms) {
  heartbeat_override.store(ms > 0 ? ms : 0, std::memory_order_relaxed);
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
  TOVRIN_ASSIGN_OR_RETURN(
      std::vector<std::string> live,
      coordination.list_live_workers(sat_sub(now, worker_dead_after_ms())));
  return topics.reap_ephemeral_subscriptions(live);
}

}  // namespace tovrin::storage
