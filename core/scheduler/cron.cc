// SPDX-License-Identifier: Apache-2.0
// The next-run search of cron schedules. It goes through the zone's
// periods of one UTC offset each, in time order; within a period it walks
// local wall-clock time forward, jumping a whole year, month, day, hour or
// minute whenever that unit cannot match, and maps a matching wall time
// back to an instant with the period's offset. The wall times a change of
// offset skips or shows twice are settled at the period that follows it.
#include "core/scheduler/cron.h"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "core/scheduler/cron_expr.h"

namespace tovrin::scheduler {

namespace {

using std::chrono::seconds;
using LocalSeconds = date::local_seconds;
using SysSeconds = date::sys_seconds;

// Instants beyond this cannot have a fire time (and would overflow the
// calendar types): one day past the last searchable year.
constexpr std::int64_t kLastSearchSecond =
    (static_cast<std::int64_t>(kCronMaxYear + 1 - 1970) * 366 + 1) * 86400;

constexpr std::int64_t kFirstSearchSecond = -2 * 86400;

LocalSeconds local_at(SysSeconds t, seconds offset) {
  return LocalSeconds(t.time_since_epoch() + offset);
}

// The first wall time in [from, until) that the schedule matches.
std::optional<LocalSeconds> first_match(const CronSchedule& s,
                                        LocalSeconds from, LocalSeconds until) {
  LocalSeconds t = from;
  while (t < until) {
    const date::local_days day = date::floor<date::days>(t);
    const date::year_month_day ymd(day);
    const int year = static_cast<int>(ymd.year());
    if (year > kCronMaxYear) return std::nullopt;
    if (year < kCronMinYear || !s.years.test(static_cast<std::size_t>(year - kCronMinYear))) {
      t = LocalSeconds(date::local_days((ymd.year() + date::years(1)) / date::January / 1));
      continue;
    }
    if (!s.months.test(static_cast<unsigned>(ymd.month()))) {
      const date::year_month next = date::year_month(ymd.year(), ymd.month()) + date::months(1);
      t = LocalSeconds(date::local_days(next / 1));
      continue;
    }
    const unsigned weekday = date::weekday(day).c_encoding();
    if (!s.day_matches(static_cast<unsigned>(ymd.day()), weekday)) {
      t = LocalSeconds(day + date::days(1));
      continue;
    }
    const date::hh_mm_ss<seconds> tod(t - LocalSeconds(day));
    const auto hour = static_cast<std::size_t>(tod.hours().count());
    const auto minute = static_cast<std::size_t>(tod.minutes().count());
    const auto second = static_cast<std::size_t>(tod.seconds().count());
    if (!s.hours.test(hour)) {
      t = date::floor<std::chrono::hours>(t) + std::chrono::hours(1);
      continue;
    }
    if (!s.minutes.test(minute)) {
      t = date::floor<std::chrono::minutes>(t) + std::chrono::minutes(1);
      continue;
    }
    if (!s.seconds.test(second)) {
      t += seconds(1);
      continue;
    }
    return t;
  }
  return std::nullopt;
}

// The first fire time at or after `first` in `zone`. Where the offset
// changes:
// - wall times the change skips (a spring-forward gap) fire at the first
//   valid instant after them, the change itself: once, however many of
//   them match;
// - wall times the change shows a second time (a fall-back overlap) fire
//   on the second pass only for a schedule that runs in every hour, which
//   so keeps its real-time cadence; a schedule that names its hours fires
//   them on the first pass only.
// No instant is ever returned for two slots: each search starts after the
// last fire time.
std::optional<SysSeconds> next_in_zone(const CronSchedule& s,
                                       const date::time_zone& zone,
                                       SysSeconds first, SysSeconds limit) {
  const bool every_hour = s.hours.all();
  date::sys_info period = zone.get_info(first);
  // The offset before the period began matters only when that was lately.
  seconds before = period.offset;
  if (period.begin > first - date::days(1)) {
    before = zone.get_info(period.begin - seconds(1)).offset;
  }
  while (true) {
    const seconds offset = period.offset;
    if (before < offset && period.begin >= first) {
      if (first_match(s, local_at(period.begin, before),
                      local_at(period.begin, offset))) {
        return period.begin;
      }
    }
    LocalSeconds from = local_at(std::max(period.begin, first), offset);
    if (before > offset && !every_hour) {
      from = std::max(from, local_at(period.begin, before));
    }
    const SysSeconds end = std::min(period.end, limit);
    if (std::optional<LocalSeconds> wall =
            first_match(s, from, local_at(end, offset))) {
      return SysSeconds(wall->time_since_epoch() - offset);
    }
    if (period.end >= limit) return std::nullopt;
    before = offset;
    period = zone.get_info(period.end);
  }
}

std::optional<std::int64_t> next_fire(const CronSchedule& s,
                                      const date::time_zone* zone,
                                      std::int64_t after_ms) {
  // Fire times are whole seconds; the first candidate is the next one.
  std::int64_t start = after_ms / 1000;
  if (after_ms % 1000 < 0) --start;
  ++start;
  if (start > kLastSearchSecond) return std::nullopt;
  // No fire time lies before 1970; starting there keeps the calendar types
  // in range for any input.
  if (start < kFirstSearchSecond) start = kFirstSearchSecond;
  const SysSeconds first{seconds(start)};
  const SysSeconds limit{seconds(kLastSearchSecond)};
  std::optional<SysSeconds> at;
  if (zone) {
    at = next_in_zone(s, *zone, first, limit);
  } else if (std::optional<LocalSeconds> wall = first_match(
                 s, local_at(first, seconds(0)), local_at(limit, seconds(0)))) {
    at = SysSeconds(wall->time_since_epoch());
  }
  if (!at) return std::nullopt;
  return at->time_since_epoch().count() * 1000;
}

Result<std::int64_t> next_run(std::string_view expr, std::int64_t after_ms,
                              const date::time_zone* zone) {
  Result<CronSchedule> schedule = parse_cron(expr);
  if (!schedule.ok()) {
    return CoreError::config("invalid cron expression '" + std::string(expr) +
                             "': " + schedule.error().message());
  }
  std::optional<std::int64_t> at = next_fire(*schedule, zone, after_ms);
  if (!at) {
    return CoreError::config("no next run time for '" + std::string(expr) + "'");
  }
  return *at;
}

}  // namespace

Result<std::int64_t> cron_next_run(std::string_view expr, std::int64_t after_ms,
                                   std::string_view tz) {
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(std::string(tz));
  } catch (const std::exception&) {
    // Unknown name, or no readable time-zone database at all.
  }
  if (!zone) {
    return CoreError::config("invalid timezone '" + std::string(tz) + "'");
  }
  return next_run(expr, after_ms, zone);
}

Result<std::int64_t> cron_next_run_utc(std::string_view expr,
                                       std::int64_t after_ms) {
  return next_run(expr, after_ms, nullptr);
}

}  // namespace tovrin::scheduler
