// SPDX-License-Identifier: Apache-2.0
// Cron schedules: next run times in UTC and in real zones across daylight-
// saving changes, and the config errors for bad zones, bad expressions and
// schedules that never fire again.
#include "core/scheduler/cron.h"

#include <date/date.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace tovrin::scheduler {
namespace {

std::int64_t utc(int y, unsigned mo, unsigned d, int h = 0, int mi = 0,
                 int s = 0, int ms = 0) {
  const date::sys_days day{date::year(y) / date::month(mo) / date::day(d)};
  return (day.time_since_epoch().count() * 86400LL + h * 3600 + mi * 60 + s) *
             1000 + ms;
}

struct NextCase {
  const char* expr;
  const char* tz;  // empty: cron_next_run_utc
  std::int64_t after;
  std::int64_t expected;
};

Result<std::int64_t> next(const char* expr, const char* tz, std::int64_t after) {
  if (*tz == '\0') return cron_next_run_utc(expr, after);
  return cron_next_run(expr, after, tz);
}

TEST(Cron, NextRunTimes) {
  const NextCase cases[] = {
      // Strictly after, on whole seconds.
      {"0 * * * * *", "", utc(2024, 1, 1), utc(2024, 1, 1, 0, 1)},
      {"0 * * * * *", "", utc(2024, 1, 1, 0, 0, 59, 999), utc(2024, 1, 1, 0, 1)},
      {"*/15 * * * * *", "", utc(2024, 1, 1, 0, 0, 14, 999), utc(2024, 1, 1, 0, 0, 15)},
      {"*/15 * * * * *", "", utc(2024, 1, 1, 0, 0, 15), utc(2024, 1, 1, 0, 0, 30)},
      {"5/20 * * * * *", "", utc(2024, 1, 1, 0, 0, 6), utc(2024, 1, 1, 0, 0, 25)},
      {"0 0 9-17/4 * * MON-FRI", "", utc(2024, 1, 6, 12), utc(2024, 1, 8, 9)},
      {"0 0 12 * jan,Mar sun", "", utc(2024, 1, 31), utc(2024, 3, 3, 12)},
      {"0 0 0 * * 7", "", utc(2024, 1, 1), utc(2024, 1, 7)},
      {"0 0 0 ? * 0", "", utc(2024, 1, 1), utc(2024, 1, 7)},
      // Both day fields restricted: either one matching is enough.
      {"0 0 0 13 * FRI", "", utc(2024, 1, 1), utc(2024, 1, 5)},
      // A `*/n` day of month is no restriction of its own: the days must
      // match both fields (odd Mondays here).
      {"0 0 0 */2 * MON", "", utc(2024, 1, 1), utc(2024, 1, 15)},
      {"@yearly", "", utc(2024, 6, 1), utc(2025, 1, 1)},
      {"@annually", "", utc(2024, 6, 1), utc(2025, 1, 1)},
      {"@monthly", "", utc(2024, 1, 15), utc(2024, 2, 1)},
      {"@weekly", "", utc(2024, 1, 1), utc(2024, 1, 7)},
      {"@daily", "", utc(2024, 5, 5, 10), utc(2024, 5, 6)},
      {"@MIDNIGHT", "", utc(2024, 5, 5, 10), utc(2024, 5, 6)},
      {"@hourly", "", utc(2024, 5, 5, 10), utc(2024, 5, 5, 11)},
      // Last days of months.
      {"0 0 0 29 2 *", "", utc(2024, 3, 1), utc(2028, 2, 29)},
      {"0 0 0 31 * *", "", utc(2024, 1, 31, 12), utc(2024, 3, 31)},
      // The optional year.
      {"0 0 0 1 1 * 2030", "", utc(2024, 1, 1), utc(2030, 1, 1)},
      {"0 0 0 1 1 * 2025-2199/100", "", utc(2025, 1, 1), utc(2125, 1, 1)},
      // A named zone: 09:00 in New York is 14:00 UTC in winter.
      {"0 0 9 * * *", "America/New_York", utc(2024, 1, 15), utc(2024, 1, 15, 14)},
      // Spring forward, Berlin 2024-03-31 02:00 CET -> 03:00 CEST at 01:00
      // UTC: 02:30 does not exist that day and fires at 03:00 CEST.
      {"0 30 2 * * *", "Europe/Berlin", utc(2024, 3, 30, 12), utc(2024, 3, 31, 1)},
      {"0 0 * * * *", "Europe/Berlin", utc(2024, 3, 31, 0, 30), utc(2024, 3, 31, 1)},
      {"0 30 2 * * *", "America/New_York", utc(2024, 3, 9, 12), utc(2024, 3, 10, 7)},
      // Fall back, Berlin 2024-10-27 03:00 CEST -> 02:00 CET at 01:00 UTC:
      // 02:30 occurs twice and a daily 02:30 fires only at the first
      // (00:30 UTC), not at 01:30 UTC; an hourly schedule fires in both.
      {"0 30 2 * * *", "Europe/Berlin", utc(2024, 10, 26, 12), utc(2024, 10, 27, 0, 30)},
      {"0 30 2 * * *", "Europe/Berlin", utc(2024, 10, 27, 0, 30), utc(2024, 10, 28, 1, 30)},
      {"0 0 * * * *", "Europe/Berlin", utc(2024, 10, 27), utc(2024, 10, 27, 1)},
      // Any input instant is safe; nothing fires before 1970.
      {"@yearly", "", std::numeric_limits<std::int64_t>::min(), 0},
  };
  for (const NextCase& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " in '" + c.tz + "' after " +
                 std::to_string(c.after));
    Result<std::int64_t> got = next(c.expr, c.tz, c.after);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
}

// Successive fire times (each searched from the one before) through
// daylight-saving changes. A wall time in a gap fires at the first valid
// instant after it, the change itself; in an overlap a schedule that runs
// every hour keeps its real-time cadence through both passes, one that
// names its hours fires at the first pass only.
TEST(Cron, DaylightSavingChangesKeepEverySlot) {
  struct Walk {
    const char* expr;
    const char* tz;
    std::int64_t after;
    std::vector<std::int64_t> fires;
  };
  const Walk walks[] = {
      // New York 2027-03-14: 02:00 EST -> 03:00 EDT at 07:00 UTC.
      {"0 30 2 * * *", "America/New_York", utc(2027, 3, 13, 12),
       {utc(2027, 3, 14, 7), utc(2027, 3, 15, 6, 30)}},
      {"0 30 2 14 3 * 2027", "America/New_York", utc(2027, 1, 1),
       {utc(2027, 3, 14, 7)}},
      {"0 30 2 * * *", "America/New_York", utc(2027, 3, 14, 6, 59, 59, 999),
       {utc(2027, 3, 14, 7), utc(2027, 3, 15, 6, 30)}},
      // 02:00 to 02:45 do not exist; they fire once, with 03:00.
      {"0 */15 * * * *", "America/New_York", utc(2027, 3, 14, 6, 30),
       {utc(2027, 3, 14, 6, 45), utc(2027, 3, 14, 7), utc(2027, 3, 14, 7, 15)}},
      // New York 2027-11-07: 02:00 EDT -> 01:00 EST at 06:00 UTC; 01:00 to
      // 01:59 pass twice.
      {"0 */15 * * * *", "America/New_York", utc(2027, 11, 7, 5, 30),
       {utc(2027, 11, 7, 5, 45), utc(2027, 11, 7, 6), utc(2027, 11, 7, 6, 15),
        utc(2027, 11, 7, 6, 30), utc(2027, 11, 7, 6, 45), utc(2027, 11, 7, 7)}},
      {"0 0 * * * *", "America/New_York", utc(2027, 11, 7, 4, 30),
       {utc(2027, 11, 7, 5), utc(2027, 11, 7, 6), utc(2027, 11, 7, 7)}},
      {"0 30 1 * * *", "America/New_York", utc(2027, 11, 6, 12),
       {utc(2027, 11, 7, 5, 30), utc(2027, 11, 8, 6, 30)}},
      // Searched from inside the second pass.
      {"0 30 1 * * *", "America/New_York", utc(2027, 11, 7, 6, 10),
       {utc(2027, 11, 8, 6, 30)}},
      {"0 */15 * * * *", "America/New_York", utc(2027, 11, 7, 6, 10),
       {utc(2027, 11, 7, 6, 15)}},
      // Lord Howe moves by half an hour. 2024-04-07: 02:00 +11 -> 01:30
      // +10:30 at 15:00 UTC (the day before); 2024-10-06: 02:00 +10:30 ->
      // 02:30 +11 at 15:30 UTC.
      {"0 */15 * * * *", "Australia/Lord_Howe", utc(2024, 4, 6, 14, 40),
       {utc(2024, 4, 6, 14, 45), utc(2024, 4, 6, 15), utc(2024, 4, 6, 15, 15),
        utc(2024, 4, 6, 15, 30)}},
      {"0 */15 * * * *", "Australia/Lord_Howe", utc(2024, 10, 5, 15, 10),
       {utc(2024, 10, 5, 15, 15), utc(2024, 10, 5, 15, 30), utc(2024, 10, 5, 15, 45)}},
      {"0 0 2 * * *", "Australia/Lord_Howe", utc(2024, 10, 5, 12),
       {utc(2024, 10, 5, 15, 30), utc(2024, 10, 6, 15)}},
  };
  for (const Walk& w : walks) {
    SCOPED_TRACE(std::string(w.expr) + " in " + w.tz);
    std::int64_t after = w.after;
    for (std::int64_t expected : w.fires) {
      Result<std::int64_t> got = cron_next_run(w.expr, after, w.tz);
      ASSERT_TRUE(got.ok()) << got.error().message();
      EXPECT_EQ(*got, expected) << "after " << after;
      after = *got;
    }
  }
}

struct ErrorCase {
  const char* expr;
  const char* tz;
  std::int64_t after;
  const char* message;
};

TEST(Cron, ConfigErrors) {
  const std::int64_t t = utc(2024, 1, 1);
  const ErrorCase cases[] = {
      // The zone is checked before the expression.
      {"not cron", "Mars/Olympus", t, "invalid timezone 'Mars/Olympus'"},
      {"@daily", "", t, nullptr},  // control: valid
      {"", "", t,
       "invalid cron expression '': expected 6 or 7 fields (seconds minutes "
       "hours day-of-month month day-of-week [year]), got 0"},
      {"* * * * *", "UTC", t,
       "invalid cron expression '* * * * *': expected 6 or 7 fields (seconds "
       "minutes hours day-of-month month day-of-week [year]), got 5"},
      {"60 * * * * *", "", t,
       "invalid cron expression '60 * * * * *': seconds: value 60 out of range 0-59"},
      {"0 0 24 * * *", "", t,
       "invalid cron expression '0 0 24 * * *': hours: value 24 out of range 0-23"},
      {"0 0 0 0 * *", "", t,
       "invalid cron expression '0 0 0 0 * *': day of month: value 0 out of range 1-31"},
      {"0 0 0 * 13 *", "", t,
       "invalid cron expression '0 0 0 * 13 *': month: value 13 out of range 1-12"},
      {"0 0 0 * * 8", "", t,
       "invalid cron expression '0 0 0 * * 8': day of week: value 8 out of range 0-7"},
      {"0 0 0 1 1 * 1969", "", t,
       "invalid cron expression '0 0 0 1 1 * 1969': year: value 1969 out of range 1970-2199"},
      {"*/0 * * * * *", "", t,
       "invalid cron expression '*/0 * * * * *': seconds: invalid step '0'"},
      {"0 */x * * * *", "", t,
       "invalid cron expression '0 */x * * * *': minutes: invalid step 'x'"},
      {"0 0 0 * FOO *", "", t,
       "invalid cron expression '0 0 0 * FOO *': month: invalid value 'FOO'"},
      {"? * * * * *", "", t,
       "invalid cron expression '? * * * * *': seconds: '?' is only allowed in the day fields"},
      {"0 0 0 5-1 * *", "", t,
       "invalid cron expression '0 0 0 5-1 * *': day of month: range 5-1 runs backwards"},
      {"1,,2 * * * * *", "", t,
       "invalid cron expression '1,,2 * * * * *': seconds: empty list item"},
      {"@fortnightly", "", t,
       "invalid cron expression '@fortnightly': unknown shorthand '@fortnightly'"},
      {"0 0 0 * * * 2030 x", "", t,
       "invalid cron expression '0 0 0 * * * 2030 x': expected 6 or 7 fields "
       "(seconds minutes hours day-of-month month day-of-week [year]), got 8"},
      // Valid but never again (or never at all).
      {"0 0 0 1 1 * 2020", "Europe/Berlin", t, "no next run time for '0 0 0 1 1 * 2020'"},
      {"0 0 0 30 2 *", "", t, "no next run time for '0 0 0 30 2 *'"},
      {"@daily", "", std::numeric_limits<std::int64_t>::max(),
       "no next run time for '@daily'"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " in '" + c.tz + "'");
    Result<std::int64_t> got = next(c.expr, c.tz, c.after);
    if (!c.message) {
      EXPECT_TRUE(got.ok());
      continue;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().is(ErrorKind::kConfig));
    EXPECT_EQ(got.error().message(), std::string("config error: ") + c.message);
  }
}

}  // namespace
}  // namespace tovrin::scheduler
