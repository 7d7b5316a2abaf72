// SPDX-License-Identifier: Apache-2.0
// Seconds from Python into milliseconds: checked products for the strict
// enqueue path and the finite, non-negative rule for relative times.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

namespace tovrin::py {

inline constexpr double kMaxRelativeSeconds = 9223372036854776.0;

// seconds x 1000; nullopt when the product overflows.
inline std::optional<std::int64_t> checked_ms(std::int64_t seconds) {
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1000}, &ms)) {
    return std::nullopt;
  }
  return ms;
}

// seconds x 1000 for a stored duration that the deadline sweeps later add
// to an instant: nullopt unless both the product and now + product fit.
inline std::optional<std::int64_t> bounded_duration_ms(std::int64_t seconds,
                                                       std::int64_t now) {
  std::optional<std::int64_t> ms = checked_ms(seconds);
  std::int64_t sum = 0;
  if (!ms || __builtin_add_overflow(now, *ms, &sum)) return std::nullopt;
  return ms;
}

// A finite, non-negative number of seconds (-0.0 counts as zero).
inline bool valid_relative_seconds(double seconds) {
  return std::isfinite(seconds) && !(seconds < 0.0);
}

// seconds x 1000 truncated toward zero, capped at INT64_MAX.
// REQUIRES: valid_relative_seconds(seconds).
inline std::int64_t relative_ms(double seconds) {
  double product = seconds * 1000.0;
  if (product >= 9223372036854775807.0) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return static_cast<std::int64_t>(product);
}

}  // namespace tovrin::py
