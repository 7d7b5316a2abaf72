// SPDX-License-Identifier: Apache-2.0
// The cron expression parser of periodic tasks. An expression has six or
// seven whitespace-separated fields, seconds first: seconds, minutes, hours,
// day of month, month, day of week and an optional year; or one of the
// shorthands @yearly/@annually, @monthly, @weekly, @daily/@midnight, @hourly.
//
// Syntax of a field: a comma list of items; an item is `*`, a value, or a
// range `a-b`, each optionally followed by `/step` (`a/step` runs from a to
// the field's maximum). `?` stands for `*` in the two day fields. Months
// take JAN-DEC and weekdays SUN-SAT, case-insensitively. Weekdays use the
// Unix numbering 0-7 with both 0 and 7 meaning Sunday. Years run 1970-2199.
#pragma once

#include <bitset>
#include <string_view>

#include "core/result.h"

namespace tovrin::scheduler {

inline constexpr int kCronMinYear = 1970;
inline constexpr int kCronMaxYear = 2199;

struct CronSchedule {
  std::bitset<60> seconds;
  std::bitset<60> minutes;
  std::bitset<24> hours;
  std::bitset<32> days_of_month;  // bit d for day d, 1-31
  std::bitset<13> months;         // bit m for month m, 1-12
  std::bitset<7> days_of_week;    // bit 0 = Sunday
  std::bitset<kCronMaxYear - kCronMinYear + 1> years;  // bit y - kCronMinYear
  // A day field that starts with `*` (or is `?`) does not restrict the day.
  // When both day fields restrict it, a day matches if either matches;
  // otherwise it must match both, so `*/2` in one field still thins the
  // days of the other (the Unix cron rule).
  bool dom_restricted = false;
  bool dow_restricted = false;

  // Whether the calendar day (month day 1-31, weekday 0-6) matches the two
  // day fields. Cannot fail.
  bool day_matches(unsigned day_of_month, unsigned weekday) const;
};

// Parses `expr`. On failure returns a plain error whose text is the parser's
// own message (for example "expected 6 or 7 fields ..., got 5"), with no
// mention of the expression itself. Cannot touch any global state.
Result<CronSchedule> parse_cron(std::string_view expr);

}  // namespace tovrin::scheduler
