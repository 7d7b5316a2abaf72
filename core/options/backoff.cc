// SPDX-License-Identifier: Apache-2.0
// Retry instants. The jitter generator is per thread, seeded once from the
// kernel, so result-handler threads never contend on a shared generator.

#include "core/options/backoff.h"

#include <algorithm>
#include <random>

#include "core/clock.h"
#include "core/uuid7.h"

namespace tovrin {

namespace {

std::mt19937_64& thread_rng() {
  thread_local std::mt19937_64 rng = [] {
    std::uint64_t seed = 0;
    secure_random(&seed, sizeof seed);
    return std::mt19937_64(seed);
  }();
  return rng;
}

}  // namespace

std::int64_t retry_ceiling_ms(std::int64_t base_ms, std::int64_t max_ms,
                              std::int32_t attempt) {
  // A negative attempt does not occur; clamping keeps the shift defined.
  int k = std::clamp<std::int32_t>(attempt, 0, 30);
  std::int64_t ceiling = sat_mul(base_ms, std::int64_t{1} << k);
  return std::min(ceiling, max_ms);
}

std::int64_t jitter_ms(std::int64_t ceiling, std::uint64_t draw) {
  // ceiling + 1 is at most 2^63, so the modulus fits unsigned arithmetic.
  auto span = static_cast<std::uint64_t>(ceiling) + 1;
  return static_cast<std::int64_t>(draw % span);
}

std::int64_t next_retry_at(
    const std::optional<std::vector<std::int64_t>>& retry_delays_ms,
    std::int64_t base_ms, std::int64_t max_ms, std::int32_t attempt) {
  if (retry_delays_ms && attempt >= 0 &&
      static_cast<std::size_t>(attempt) < retry_delays_ms->size()) {
    return sat_add(now_ms(), (*retry_delays_ms)[static_cast<std::size_t>(attempt)]);
  }
  std::int64_t ceiling = retry_ceiling_ms(base_ms, max_ms, attempt);
  if (ceiling <= 0) return now_ms();
  return sat_add(now_ms(), jitter_ms(ceiling, thread_rng()()));
}

}  // namespace tovrin
