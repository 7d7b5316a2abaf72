// SPDX-License-Identifier: Apache-2.0
#include "core/clock.h"

#include <time.h>

namespace tovrin {

// Nanoseconds are cut to whole milliseconds: 1 second and 2,999,999 ns give 1002. Seconds too
// large to scale end at kMaxMillis, and adding the remainder keeps it there.
std::int64_t millis_from_timespec(std::int64_t seconds, std::int64_t nanos) {
  if (seconds < 0 || (seconds == 0 && nanos < 0)) return 0;
  return sat_add(sat_mul(seconds, 1000), nanos / 1'000'000);
}

std::int64_t now_ms() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  return millis_from_timespec(ts.tv_sec, ts.tv_nsec);
}

std::int64_t SystemClock::now_ms() const { return tovrin::now_ms(); }

}  // namespace tovrin
