// SPDX-License-Identifier: Apache-2.0
// Turns a relative timeout into a steady-clock deadline without overflow.
// Every timed wait of the sync primitives goes through here, so a caller may
// pass any duration (zero, negative, hours::max()) and get a sane deadline:
// non-positive means "now", anything too far saturates at time_point::max().
#pragma once

#include <chrono>

namespace tovrin::sync {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// The instant `d` from now, saturating. Cannot fail.
template <class Rep, class Period>
Deadline deadline_after(std::chrono::duration<Rep, Period> d) {
  const Deadline now = SteadyClock::now();
  if (d <= d.zero()) return now;
  // Compare in the caller's unit, converting the headroom (a division for
  // every unit coarser than the clock's), so the sum below cannot overflow.
  const auto room = Deadline::max() - now;
  if (d >=
      std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(room)) {
    return Deadline::max();
  }
  return now + std::chrono::ceil<SteadyClock::duration>(d);
}

}  // namespace tovrin::sync
