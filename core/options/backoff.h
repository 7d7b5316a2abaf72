// SPDX-License-Identifier: Apache-2.0
// When a failed job runs again: an explicit per-attempt delay when the task
// lists one for this attempt, else exponential back-off with full jitter
// (a uniform delay between 0 and base * 2^min(attempt, 30), capped by
// max_ms). All sums saturate, so extreme inputs push a retry far into the
// future instead of overflowing.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace tovrin {

// Defaults the result handler uses for a task it does not know.
inline constexpr std::int64_t kDefaultRetryBaseMs = 1000;
inline constexpr std::int64_t kDefaultRetryMaxMs = 300000;

// Instant (Unix ms) of the next attempt. `attempt` is the job's retry count
// when the attempt failed (0 after the first attempt). An empty list acts as
// no list. Reads the wall clock and, for jittered delays, the calling
// thread's generator. Cannot fail.
std::int64_t next_retry_at(
    const std::optional<std::vector<std::int64_t>>& retry_delays_ms,
    std::int64_t base_ms, std::int64_t max_ms, std::int32_t attempt);

// The exponential rule's upper bound: base_ms * 2^k with k = attempt clamped
// to [0, 30], saturating, then capped by max_ms. A value <= 0 means no
// delay.
std::int64_t retry_ceiling_ms(std::int64_t base_ms, std::int64_t max_ms,
                              std::int32_t attempt);

// Full jitter: draw mod (ceiling + 1), a delay in [0, ceiling].
// REQUIRES: ceiling > 0.
std::int64_t jitter_ms(std::int64_t ceiling, std::uint64_t draw);

}  // namespace tovrin
