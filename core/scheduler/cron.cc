// SPDX-License-Identifier: Apache-2.0
// The next-run search of cron schedules. It walks local wall-clock time
// forward from the instant after the given one, jumping a whole year, month,
// day, hour or minute whenever that unit cannot match, and maps each
// matching wall time back to an instant through the zone's offsets.
#include "core/scheduler/cron.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>

#include "core/scheduler/cron_expr.h"

namespace tovrin::scheduler {

namespace {

using std::chrono::seconds;
using LocalSeconds = date::local_seconds;

// Instants beyond this cannot have a fire time (and would overflow the
// calendar types): one day past the last searchable year.
constexpr std::int64_t kLastSearchSecond =
    (static_cast<std::int64_t>(kCronMaxYear + 1 - 1970) * 366 + 1) * 86400;

constexpr std::int64_t kFirstSearchSecond = -2 * 86400;

// The instant a matching wall time fires at, or none when it is skipped.
// `zone` null means UTC.
std::optional<date::sys_seconds> resolve(const date::time_zone* zone,
                                         LocalSeconds wall) {
  if (!zone) return date::sys_seconds(wall.time_since_epoch());
  const date::local_info info = zone->get_info(wall);
  switch (info.result) {
    case date::local_info::nonexistent:
      return std::nullopt;  // in a spring-forward gap
    case date::local_info::ambiguous:
    case date::local_info::unique:
      // For an overlap `first` holds the offset in force before the change,
      // so this is the earlier of the two occurrences.
      return date::sys_seconds(wall.time_since_epoch()) - info.first.offset;
  }
  return std::nullopt;
}

LocalSeconds to_local(const date::time_zone* zone, date::sys_seconds t) {
  if (!zone) return LocalSeconds(t.time_since_epoch());
  return zone->to_local(t);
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
  const date::sys_seconds first_instant{seconds(start)};
  LocalSeconds t = to_local(zone, first_instant);
  while (true) {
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
    // A wall time whose first occurrence already passed (the second pass
    // of an overlap) is skipped like one that does not exist.
    std::optional<date::sys_seconds> at = resolve(zone, t);
    if (at && *at >= first_instant) return at->time_since_epoch().count() * 1000;
    t += seconds(1);
  }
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
