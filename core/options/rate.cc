// SPDX-License-Identifier: Apache-2.0
// RateSpec::parse. The number grammar is checked here by hand (sign, digits
// with an optional fraction and exponent, or inf/infinity/nan in any case)
// and only then converted in the "C" locale, so neither the process locale
// nor strtod's extensions (hex floats, "nan(...)") change what is accepted.

#include "core/options/rate.h"

#include <locale.h>

#include <array>
#include <cstdlib>
#include <string>

namespace tovrin {

namespace {

// UTF-8 forms of the Unicode White_Space code points: U+0009-U+000D,
// U+0020, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F,
// U+205F and U+3000.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t",           "\n",           "\v",           "\f",
    "\r",           " ",            "\xC2\x85",     "\xC2\xA0",
    "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
    "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

std::string_view trim(std::string_view s) {
  bool moved = true;
  while (moved && !s.empty()) {
    moved = false;
    for (std::string_view ws : kWhiteSpace) {
      if (s.starts_with(ws)) {
        s.remove_prefix(ws.size());
        moved = true;
      }
      if (s.ends_with(ws)) {
        s.remove_suffix(ws.size());
        moved = true;
      }
    }
  }
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

bool is_float_literal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (iequals(s, "inf") || iequals(s, "infinity") || iequals(s, "nan")) {
    return true;
  }
  std::size_t i = 0;
  auto digit_run = [&s, &i] {
    std::size_t start = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    return i - start;
  };
  std::size_t digits = digit_run();
  if (i < s.size() && s[i] == '.') {
    ++i;
    digits += digit_run();
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digit_run() == 0) return false;
  }
  return i == s.size();
}

std::optional<double> parse_float(std::string_view s) {
  if (!is_float_literal(s)) return std::nullopt;
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (c_locale == locale_t{}) return std::nullopt;
  // Out-of-range literals give +-inf or a (sub)normal/zero, as wanted.
  std::string text(s);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

std::optional<double> unit_seconds(std::string_view unit) {
  if (unit == "s" || unit == "sec" || unit == "second") return 1.0;
  if (unit == "m" || unit == "min" || unit == "minute") return 60.0;
  if (unit == "h" || unit == "hr" || unit == "hour") return 3600.0;
  return std::nullopt;
}

}  // namespace

std::optional<RateSpec> RateSpec::parse(std::string_view text) {
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos ||
      text.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto count = parse_float(trim(text.substr(0, slash)));
  if (!count) return std::nullopt;
  auto seconds = unit_seconds(trim(text.substr(slash + 1)));
  if (!seconds) return std::nullopt;
  return RateSpec{*count, *count / *seconds};
}

}  // namespace tovrin
