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
#include <string_view>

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
// A claim value read as the scripts read it. The owner is everything before
// the last ':' (the owner itself may hold ':'), the whole value when it has
// none. The epoch is the digit run of "claimed_at.epoch" after that ':';
// none for a claim written without one ("owner:claimed_at"), or whose epoch
// does not fit a signed 64-bit value. Cannot fail.
std::string claim_owner(std::string_view claim);
std::optional<std::int64_t> claim_epoch(std::string_view claim);

// How long a claim key lives after its last write: the longest its attempt
// may run (the job's timeout) and a day more, so a running attempt never
// outlives its claim (a missing claim fails a fence with an epoch). The
// key's expiry only tidies up claims nothing else removed.
inline constexpr std::int64_t kClaimMarginMs = 86'400'000;
// Timeouts are held to 2^52 ms (about 140,000 years) so the lifetime stays
// a whole number in Lua and in the server's expiry arithmetic.
inline constexpr std::int64_t kClaimTimeoutCapMs = std::int64_t{1} << 52;
std::int64_t claim_ttl_ms(std::int64_t timeout_ms);
// Lua: claim_ttl(job) answers the same lifetime as decimal text for a
// decoded job document (nil: the margin alone).
const std::string& claim_ttl_lua();

}  // namespace tovrin::storage::redis_backend
