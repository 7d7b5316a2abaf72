// SPDX-License-Identifier: Apache-2.0
// Next run time of a cron expression, read in a named time zone or in UTC.
// Periodic-task registration and the scheduler's periodic duty use these to
// place a schedule's next firing. Expressions follow cron_expr.h.
//
// Daylight-saving rules (any change of a zone's UTC offset): a wall time
// that does not exist (the gap of a spring-forward change) fires at the
// first valid instant after it, the instant of the change; several such
// wall times fire once there. A wall time that occurs twice (the overlap of
// a fall-back change) fires at both occurrences when the expression's hour
// field allows every hour (`0 */15 * * * *` keeps firing every 15 minutes
// of real time), and only at the first otherwise (`0 30 1 * * *` fires once
// that night). The search stops at the end of year 2199.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/result.h"

namespace tovrin::scheduler {

// The first fire time strictly after `after_ms` (Unix ms) of `expr` read in
// the zone `tz` of the time-zone database, as Unix ms (always a whole
// second). Fails with a config error: "invalid timezone '{}'" (checked
// first), "invalid cron expression '{}': {}" or "no next run time for '{}'".
// Thread-safe; cannot touch storage.
Result<std::int64_t> cron_next_run(std::string_view expr, std::int64_t after_ms,
                                   std::string_view tz);

// The same with the expression read in UTC.
Result<std::int64_t> cron_next_run_utc(std::string_view expr,
                                       std::int64_t after_ms);

}  // namespace tovrin::scheduler
