// SPDX-License-Identifier: Apache-2.0
#include "core/storage/worker_reaper.h"

#include "core/log.h"
#include "core/clock.h"

namespace tovrin::storage {

namespace {
constexpr const char* kTarget = "tovrin_core::storage";
}  // namespace

Result<bool> elect_reaper(const CoordinationStore& store,
                          const std::string& owner) {
  return store.acquire_or_extend_lock(kReaperLock, owner, kReaperLockTtlMs);
}

std::vector<std::string> reap_dead_workers(const CoordinationStore& store,
                                           const std::string& owner) {
  Result<bool> leader = elect_reaper(store, owner);
  if (!leader.ok()) {
    TOVRIN_LOG_WARN(kTarget,
                    "reaper election failed: " + leader.error().message());
    return {};
  }
  if (!leader.value()) return {};
  Result<std::vector<std::string>> reaped = store.reap_dead_workers();
  if (!reaped.ok()) {
    TOVRIN_LOG_WARN(kTarget,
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
      coordination.list_live_workers(sat_sub(now, kWorkerDeadAfterMs)));
  return topics.reap_ephemeral_subscriptions(live);
}

}  // namespace tovrin::storage
