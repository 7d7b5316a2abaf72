// SPDX-License-Identifier: Apache-2.0
// What the backend learns of its Redis server when it opens: the largest
// string the server takes in one command argument (proto-max-bulk-len), which
// bounds a job document, and its eviction policy (maxmemory-policy), which
// decides whether the server may drop the queue's keys under memory
// pressure.
#pragma once

#include <cstdint>
#include <string>

#include "core/storage/redis_backend/client.h"

namespace tovrin::storage::redis_backend {

// Redis's own default for proto-max-bulk-len: 512 MB.
inline constexpr std::uint64_t kDefaultMaxBulkBytes = 512ull * 1024 * 1024;

struct ServerSettings {
  std::uint64_t max_bulk_bytes = kDefaultMaxBulkBytes;
  // Empty when the server did not say (INFO refused).
  std::string eviction_policy;
};

// Reads both with one exchange (INFO memory, CONFIG GET proto-max-bulk-len).
// Cannot fail: what the server refuses to tell (CONFIG is often disabled on
// managed servers) keeps its default. A lost connection is returned.
Result<ServerSettings> read_server_settings(RedisConnection& conn);

// True for a policy under which the server may evict keys of ours: any but
// "noeviction" (the volatile-* policies evict keys with an expiry, and
// locks, claims and retention entries carry one).
bool policy_may_evict(const std::string& policy);

// Logs one warning (target "tovrin_core::storage") naming maxmemory-policy
// when the policy may evict keys, and nothing otherwise. `where` names the
// server (no credentials).
void warn_if_evicting(const ServerSettings& settings, const std::string& where);

}  // namespace tovrin::storage::redis_backend
