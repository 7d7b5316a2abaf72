// SPDX-License-Identifier: Apache-2.0
// Hand-written parser for the seconds-first cron dialect described in
// cron_expr.h. Each field is read into a bitset of the values it allows; any
// text that is not plainly valid is refused with a message naming the field.
#include "core/scheduler/cron_expr.h"

#include <array>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <vector>

namespace tovrin::scheduler {

namespace {

// Turns cron text into a CronSchedule of bitsets, which day_matches then queries for a date.
// parse_cron splits the text on whitespace, swaps a lone shorthand for its six-field form and
// hands each field with its FieldSpec to read_into. There parse_field marks the allowed values in
// a vector offset by the field's minimum, and read_into moves those marks to the bit numbers
// CronSchedule uses. The first bad field ends the parse with its error. Fields are not checked
// against each other, so day 31 with month 2 parses.
struct FieldSpec {
  const char* name;
  int min;
  int max;
  const std::array<const char*, 13>* names;  // index = value, or null
  bool day_field;                            // allows `?`
};

// The position is the month number, so the empty slot at 0 is what puts JAN at 1.
constexpr std::array<const char*, 13> kMonthNames = {
    "", "JAN", "FEB", "MAR", "APR", "MAY", "JUN",
    "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
// The empty tail only pads the list to the array length FieldSpec::names points to.
constexpr std::array<const char*, 13> kWeekdayNames = {
    "SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT", "", "", "", "", "", ""};

constexpr FieldSpec kSeconds{"seconds", 0, 59, nullptr, false};
constexpr FieldSpec kMinutes{"minutes", 0, 59, nullptr, false};
constexpr FieldSpec kHours{"hours", 0, 23, nullptr, false};
constexpr FieldSpec kDayOfMonth{"day of month", 1, 31, nullptr, true};
constexpr FieldSpec kMonth{"month", 1, 12, &kMonthNames, false};
// 7 is accepted and folded onto 0 (Sunday) by the caller.
constexpr FieldSpec kDayOfWeek{"day of week", 0, 7, &kWeekdayNames, true};
constexpr FieldSpec kYear{"year", kCronMinYear, kCronMaxYear, nullptr, false};

CoreError field_error(const FieldSpec& f, const std::string& what) {
  return CoreError::plain(std::string(f.name) + ": " + what);
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Decimal digits only: no sign, no spaces, no overflow.
std::optional<int> number(std::string_view s) {
  // Nine digits reach at most 999999999, which fits a 32-bit int and leaves parse_field room to
  // add a step to a value without overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Text left over after the digits refuses the whole string, so "5x" is no number, nor is the
  // step "2/3" of "1/2/3".
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Numbers are tried before names and both end in the same range check: month "13" fails as out of
// range, "FOO" as invalid.
Result<int> value(const FieldSpec& f, std::string_view s) {
  std::optional<int> v = number(s);
  if (!v && f.names) {
    const std::string u = upper(s);
    for (std::size_t i = 0; i < f.names->size(); ++i) {
      // Without the test for empty names, the missing end of a month range such as "5-" would
      // match an empty slot.
      if (*(*f.names)[i] != '\0' && u == (*f.names)[i]) v = static_cast<int>(i);
    }
  }
  if (!v) return field_error(f, "invalid value '" + std::string(s) + "'");
  if (*v < f.min || *v > f.max) {
    return field_error(f, "value " + std::to_string(*v) + " out of range " +
                              std::to_string(f.min) + "-" + std::to_string(f.max));
  }
  return *v;
}

// Reads one field into `allowed` (index = value - f.min, sized for f).
// Sets `*restricted` to false when the field starts with `*` or is `?`.
Status parse_field(const FieldSpec& f, std::string_view text,
                   std::vector<bool>& allowed, bool* restricted) {
  allowed.assign(static_cast<std::size_t>(f.max - f.min + 1), false);
  *restricted = !(text.starts_with("*") || text == "?");
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = text.find(',', start);
    std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos
                                                : comma - start);
    // Catches ",5", "5,,6" and also "5,", where `start` equals the text's length and substr gives
    // an empty view.
    if (item.empty()) return field_error(f, "empty list item");
    int step = 1;
    bool stepped = false;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      std::string_view step_text = item.substr(slash + 1);
      std::optional<int> s = number(step_text);
      // A step of 0 would keep the filling loop below from ever ending.
      if (!s || *s < 1) {
        return field_error(f, "invalid step '" + std::string(step_text) + "'");
      }
      step = *s;
      stepped = true;
      item = item.substr(0, slash);
    }
    int lo = 0;
    int hi = 0;
    if (item == "*" || item == "?") {
      if (item == "?" && !f.day_field) {
        return field_error(f, "'?' is only allowed in the day fields");
      }
      // The step is already cut off the item here, so "?/2" and "?,3" are told from a lone "?" by
      // `stepped` and the whole text.
      if (item == "?" && (stepped || text != "?")) {
        return field_error(f, "'?' must stand alone");
      }
      lo = f.min;
      hi = f.max;
    } else if (const std::size_t dash = item.find('-'); dash != std::string_view::npos) {
      TOVRIN_ASSIGN_OR_RETURN(lo, value(f, item.substr(0, dash)));
      TOVRIN_ASSIGN_OR_RETURN(hi, value(f, item.substr(dash + 1)));
      // Ranges do not wrap: FRI-SUN is 5-0 and is refused, while 5-7 gives Friday, Saturday and
      // Sunday.
      if (lo > hi) {
        return field_error(f, "range " + std::string(item) +
                                  " runs backwards");
      }
    } else {
      TOVRIN_ASSIGN_OR_RETURN(lo, value(f, item));
      // In minutes, "5/15" runs on to 59 and allows 5, 20, 35 and 50; a plain "5" allows only 5.
      hi = stepped ? f.max : lo;
    }
    for (int v = lo; v <= hi; v += step) allowed[static_cast<std::size_t>(v - f.min)] = true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return ok_status();
}

// `out` is touched only after the whole field has parsed. N must exceed the largest bit number,
// since bitset::set throws past the end.
template <std::size_t N>
Status read_into(const FieldSpec& f, std::string_view text, std::bitset<N>& out,
                 bool* restricted = nullptr) {
  std::vector<bool> allowed;
  bool r = false;
  TOVRIN_TRY(parse_field(f, text, allowed, &r));
  if (restricted) *restricted = r;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    if (!allowed[i]) continue;
    std::size_t bit = i + static_cast<std::size_t>(f.min);
    // Specs are recognised by address: a copy of kDayOfWeek would skip this fold and ask a
    // seven-bit set for bit 7.
    if (&f == &kDayOfWeek && bit == 7) bit = 0;
    // The year set starts at kCronMinYear, so 2024 is bit 54 rather than bit 2024.
    if (&f == &kYear) bit = i;
    out.set(bit);
  }
  return ok_status();
}

// The returned views point into the text behind `expr`, which must outlive them.
std::vector<std::string_view> split_fields(std::string_view expr) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < expr.size()) {
    while (i < expr.size() && std::isspace(static_cast<unsigned char>(expr[i]))) ++i;
    const std::size_t start = i;
    while (i < expr.size() && !std::isspace(static_cast<unsigned char>(expr[i]))) ++i;
    if (i > start) fields.push_back(expr.substr(start, i - start));
  }
  return fields;
}

// The expansions are string literals, so the views parse_cron splits from them stay valid after
// this returns.
std::optional<std::string_view> shorthand(std::string_view word) {
  const std::string u = upper(word);
  if (u == "@YEARLY" || u == "@ANNUALLY") return "0 0 0 1 1 *";
  if (u == "@MONTHLY") return "0 0 0 1 * *";
  if (u == "@WEEKLY") return "0 0 0 * * 0";
  if (u == "@DAILY" || u == "@MIDNIGHT") return "0 0 0 * * *";
  if (u == "@HOURLY") return "0 0 * * * *";
  return std::nullopt;
}

}  // namespace

bool CronSchedule::day_matches(unsigned day_of_month, unsigned weekday) const {
  const bool dom = days_of_month.test(day_of_month);
  const bool dow = days_of_week.test(weekday);
  if (dom_restricted && dow_restricted) return dom || dow;
  return dom && dow;
}

Result<CronSchedule> parse_cron(std::string_view expr) {
  std::vector<std::string_view> fields = split_fields(expr);
  // A shorthand counts only when it stands alone; "@daily 5" falls through to the field count
  // error.
  if (fields.size() == 1 && fields[0].starts_with("@")) {
    std::optional<std::string_view> expanded = shorthand(fields[0]);
    if (!expanded) {
      return CoreError::plain("unknown shorthand '" + std::string(fields[0]) + "'");
    }
    fields = split_fields(*expanded);
  }
  if (fields.size() != 6 && fields.size() != 7) {
    return CoreError::plain(
        "expected 6 or 7 fields (seconds minutes hours day-of-month month "
        "day-of-week [year]), got " + std::to_string(fields.size()));
  }
  CronSchedule s;
  TOVRIN_TRY(read_into(kSeconds, fields[0], s.seconds));
  TOVRIN_TRY(read_into(kMinutes, fields[1], s.minutes));
  TOVRIN_TRY(read_into(kHours, fields[2], s.hours));
  TOVRIN_TRY(read_into(kDayOfMonth, fields[3], s.days_of_month, &s.dom_restricted));
  TOVRIN_TRY(read_into(kMonth, fields[4], s.months));
  TOVRIN_TRY(read_into(kDayOfWeek, fields[5], s.days_of_week, &s.dow_restricted));
  if (fields.size() == 7) {
    TOVRIN_TRY(read_into(kYear, fields[6], s.years));
  } else {
    s.years.set();
  }
  return s;
}

}  // namespace tovrin::scheduler
