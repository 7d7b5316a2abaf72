// SPDX-License-Identifier: Apache-2.0
// The elected sweeps after dead workers. However many workers heartbeat,
// only the holder of the reaper lock scans: a leader renews its 15 s lease
// with every heartbeat (every 5 s), and when it stops the lock lapses and
// the next heartbeat that finds it free takes over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/storage/coordination_store.h"
#include "core/storage/store_reach.h"
#include "core/storage/topic_store.h"

namespace tovrin::storage {

inline constexpr const char* kReaperLock = "tovrin:reaper";
inline constexpr std::int64_t kReaperLockTtlMs = 15000;
// A worker is live while its last heartbeat is at most this old.
inline constexpr std::int64_t kWorkerDeadAfterMs = 30000;

// The dead-worker window in force: kWorkerDeadAfterMs, unless a test
// shortened it. Every liveness judgement (the reap, the live-worker lists
// of the sweeps, a worker's own check before it claims) uses it, and the
// reaper lock lives half as long. Any thread; cannot fail.
std::int64_t worker_dead_after_ms();
std::int64_t reaper_lock_ttl_ms();
// How often a running worker renews its row: a sixth of the window (5 s),
// so that several beats may be missed before the others count it dead;
// unless a test set it.
std::int64_t worker_heartbeat_interval_ms();
// For process tests: a window of `ms` (> 0), or the default again (0).
void TEST_set_worker_dead_after_ms(std::int64_t ms);
// For process tests: heartbeats every `ms` (> 0), or the default again (0).
void TEST_set_worker_heartbeat_ms(std::int64_t ms);

// The election: extends `owner`'s hold on the reaper lock, else tries to
// take it. True when `owner` leads; an error is a failed election.
Result<bool> elect_reaper(const CoordinationStore& store,
                          const std::string& owner);

// Releases the reaper lock when `owner` holds it: a stopping worker's
// successor leads at its next heartbeat. Errors are logged (warn, target
// "tovrin_core::storage"; debug while `reach`, when given, has told the
// store unavailable); cannot fail.
void resign_reaper(const CoordinationStore& store, const std::string& owner,
                   StoreReach* reach = nullptr);

// As the elected reaper, removes the workers silent for more than 30 s and
// returns their ids; a worker that is not elected gets an empty list.
// Never fails: a failed election or reap is logged at warn level (target
// "tovrin_core::storage"; debug while `reach`, when given, has told the
// store unavailable) and gives an empty list.
std::vector<std::string> reap_dead_workers(const CoordinationStore& store,
                                           const std::string& owner,
                                           StoreReach* reach = nullptr);

// Removes the non-durable subscriptions whose worker is not live (a
// heartbeat within 30 s of `now`). With an owner only the elected reaper
// sweeps (others get 0); without one the sweep runs unconditionally.
// Every storage error, the election's included, is returned.
Result<std::uint64_t> reap_ephemeral_subscriptions(
    const CoordinationStore& coordination, const TopicStore& topics,
    const std::optional<std::string>& owner, std::int64_t now);

}  // namespace tovrin::storage
