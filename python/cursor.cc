// SPDX-License-Identifier: Apache-2.0
// Cursor text form and parsing, and the status filter's accepted texts.
#include "python/cursor.h"

#include <array>
#include <climits>

#include "python/binding/errors.h"

namespace tovrin::py {

namespace {

// Optional single sign, then one or more ASCII digits, within int64.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool negative = false;
  // Only one sign is taken off, so "--5" fails at the digit check and a lone "-" at the empty
  // check.
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Both steps report overflow instead of wrapping. "-12" takes value through 0, -1, -10, -12;
    // "12" takes the same path and is negated at the end.
    if (__builtin_mul_overflow(value, 10, &value) ||
        __builtin_sub_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  // Accumulated as a negative number so INT64_MIN fits.
  if (!negative) {
    // Unsigned "9223372036854775808" gets this far, but its positive value does not fit in int64.
    if (value == INT64_MIN) return std::nullopt;
    value = -value;
  }
  return value;
}

// Matched exactly, case included; "complete" and "completed" select the same status.
constexpr std::array<std::pair<std::string_view, JobStatus>, 7> kStatusTexts = {{
    {"pending", JobStatus::kPending},
    {"running", JobStatus::kRunning},
    {"complete", JobStatus::kComplete},
    {"completed", JobStatus::kComplete},
    {"failed", JobStatus::kFailed},
    {"dead", JobStatus::kDead},
    {"cancelled", JobStatus::kCancelled},
}};

}  // namespace

std::optional<std::string> format_cursor(std::size_t page_len,
                                         std::int64_t limit,
                                         std::int64_t last_timestamp,
                                         std::string_view last_id) {
  // A short page is the last one: with limit 50, 49 entries give no cursor and 50 give one. The
  // empty check also covers a limit of zero or less, where there is no last entry to name.
  if (page_len == 0 || static_cast<std::int64_t>(page_len) < limit) {
    return std::nullopt;
  }
  return std::to_string(last_timestamp) + ":" + std::string(last_id);
}

std::string invalid_cursor_message(std::string_view text) {
  return "invalid cursor: " + std::string(text);
}

std::optional<Cursor> parse_cursor(std::string_view text) {
  // The first colon splits the text, so an id may itself hold colons: "17:a:b" gives timestamp 17
  // and id "a:b".
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::optional<std::int64_t> ts = parse_i64(text.substr(0, colon));
  // Keeps the promises of Cursor: "-5:x" and "17:" are both refused.
  if (!ts || *ts < 0 || colon + 1 == text.size()) return std::nullopt;
  return Cursor{*ts, std::string(text.substr(colon + 1))};
}

bool parse_after_cursor(const std::optional<std::string>& after,
                        std::optional<Cursor>* out) {
  // Cleared first, so true with an empty result means no cursor was given; only the return value
  // tells that from an error.
  out->reset();
  if (!after) return true;
  *out = parse_cursor(*after);
  if (!*out) {
    raise_value(invalid_cursor_message(*after));
    return false;
  }
  return true;
}

bool parse_status_filter(const std::optional<std::string>& status,
                         std::optional<JobStatus>* out) {
  out->reset();
  if (!status) return true;
  for (const auto& [text, value] : kStatusTexts) {
    if (*status == text) {
      *out = value;
      return true;
    }
  }
  raise_value("Invalid status: " + *status +
              ". Use: pending, running, complete, failed, dead, cancelled");
  return false;
}

PyObject* optional_text(const std::optional<std::string>& text) {
  // Only nullopt becomes None; an empty string still gives an empty str.
  if (!text) Py_RETURN_NONE;
  return PyUnicode_FromStringAndSize(text->data(),
                                     static_cast<Py_ssize_t>(text->size()));
}

}  // namespace tovrin::py
