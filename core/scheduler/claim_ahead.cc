// SPDX-License-Identifier: Apache-2.0
#include "core/scheduler/claim_ahead.h"

#include <algorithm>
#include <limits>

namespace tovrin::scheduler {

void ClaimAhead::note(std::int64_t wall_time_ns) {
  if (wall_time_ns <= 0) return;
  const std::int64_t mean = mean_ns_.load(std::memory_order_relaxed);
  // At most about 146 years an attempt: the weighted sum cannot overflow.
  const std::int64_t sample =
      std::min<std::int64_t>(wall_time_ns, std::int64_t{1} << 62);
  const std::int64_t next =
      mean == 0 ? sample : mean - mean / 16 + sample / 16;
  mean_ns_.store(std::max<std::int64_t>(next, 1), std::memory_order_relaxed);
}

std::uint64_t ClaimAhead::now() const {
  if (cap_ == 0) return 0;
  const std::int64_t mean = mean_ns_.load(std::memory_order_relaxed);
  if (mean <= 0) return 0;
  constexpr std::int64_t kHorizonNs = kClaimAheadHorizonMs * 1'000'000;
  // Jobs the slots get through in the horizon, rounded down: a worker whose
  // attempts outlast the horizon claims only for its free slots.
  const std::uint64_t per_slot = static_cast<std::uint64_t>(kHorizonNs / mean);
  const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t jobs =
      per_slot > limit / slots_ ? limit : per_slot * slots_;
  return std::min(jobs, cap_);
}

}  // namespace tovrin::scheduler
