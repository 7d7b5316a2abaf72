// SPDX-License-Identifier: Apache-2.0
// The CoDel decision, one job at a time.
#include "core/scheduler/codel.h"

#include <cmath>
#include <limits>

#include "core/clock.h"

namespace tovrin::scheduler {

std::int64_t codel_step(std::int64_t interval_ms, std::uint32_t count) {
  // An interval of 100 ms gives steps of 100, 70, 57 and 50 ms for counts 1 to 4.
  const double step = static_cast<double>(interval_ms) /
                      std::sqrt(static_cast<double>(count == 0 ? 1 : count));
  std::int64_t whole = 0;
  // An interval near the int64 maximum rounds up to 2^63 as a double, and casting that back would
  // be undefined.
  if (!(step < 9.2233720368547758e18)) {
    whole = std::numeric_limits<std::int64_t>::max();
  } else {
    whole = static_cast<std::int64_t>(step);
  }
  return whole < 1 ? 1 : whole;
}

std::int64_t codel_sojourn(std::int64_t now, std::int64_t scheduled_at) {
  const std::int64_t waited = sat_sub(now, scheduled_at);
  return waited < 0 ? 0 : waited;
}

bool codel_should_shed(CodelState& state, const CodelSettings& settings,
                       std::int64_t sojourn, std::int64_t now) {
  // One job below target ends the episode, but count and drop_next stay for the next one to judge
  // by.
  if (sojourn < settings.target_ms) {
    state.first_above_time = 0;
    state.dropping = false;
    return false;
  }
  if (state.first_above_time == 0) {
    // The first job above target only starts the clock; shedding waits a full interval.
    state.first_above_time = sat_add(now, settings.interval_ms);
    return false;
  }
  if (now < state.first_above_time) return false;
  if (state.dropping) {
    if (now < state.drop_next) return false;
    if (state.count < UINT32_MAX) ++state.count;
    state.drop_next = sat_add(now, codel_step(settings.interval_ms, state.count));
    return true;
  }
  state.dropping = true;
  // An episode starting within eight intervals of the last drop_next resumes near the old rate: a
  // count of 10 restarts at 8, so a 100 ms interval steps by 35 ms.
  const bool recent = sat_sub(now, state.drop_next) <
                      sat_mul(8, settings.interval_ms);
  state.count = (state.count > 2 && recent) ? state.count - 2 : 1;
  state.drop_next = sat_add(now, codel_step(settings.interval_ms, state.count));
  return true;
}

std::string codel_message(std::int64_t sojourn, std::int64_t target_ms) {
  return "codel: sojourn " + std::to_string(sojourn) + "ms exceeded target " +
         std::to_string(target_ms) + "ms under sustained overload";
}

}  // namespace tovrin::scheduler
