// SPDX-License-Identifier: Apache-2.0
// The claim check: a Lua prelude that re-validates, inside the script of
// the write it guards, that the attempt still holds its job.
//
// KEYS[1] job:{id}   KEYS[2] exec_claim:{id}   KEYS[3] exec_claims:by_time
// ARGV[1] id   ARGV[2] owner   ARGV[3] attempt   ARGV[4] now
// ARGV[5] "Running"   ARGV[6] "" or "=" .. namespace   ARGV[7] "" or epoch
// Further ARGV and KEYS belong to the body appended after the prelude.
//
// The job must be Running at the attempt (its retry_count), in the given
// namespace; a claim, when present, must name the owner and, when both
// sides carry an epoch, the same epoch. A missing claim passes only a
// caller without an epoch (then, with `recreate`, the body's call of
// recreate_claim() writes it again as owner:now just before the body's own
// writes); a caller with an epoch has lost its claim. A failed
// check returns {'claim_lost'} before anything is written. The job's
// namespace (nil for none) is left in the Lua local `job_ns`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/storage/redis_backend/client.h"
#include "core/storage/redis_backend/keys.h"

namespace tovrin::storage::redis_backend {

// The prelude followed by `body`.
std::string claim_check_script(bool recreate, const std::string& body);

// The three KEYS and seven ARGV of the prelude.
Argv claim_check_keys(const KeySpace& keys, const std::string& job_id);
Argv claim_check_args(const std::string& job_id, const std::string& owner,
                      std::int32_t attempt, std::int64_t now,
                      const std::optional<std::string>& ns,
                      std::optional<std::int64_t> epoch);

// The claim value "owner:claimed_at.epoch".
std::string claim_value(const std::string& owner, std::int64_t claimed_at,
                        std::int64_t epoch);

// How long a claim key lives after its last write.
inline constexpr std::int64_t kClaimTtlMs = 86'400'000;

}  // namespace tovrin::storage::redis_backend
