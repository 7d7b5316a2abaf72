// SPDX-License-Identifier: Apache-2.0
// The rate grammar: accepted spellings with their bucket values, and the
// texts that are not rates.
#include "core/options/rate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovrin {
namespace {

// The second number is the count divided by the seconds in the unit, so 2.5 per hour gives 2.5 /
// 3600. Too large a count, such as 1e400, becomes infinity instead of failing.
TEST(OptionsRate, AcceptedForms) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double count;
    double per_second;
  } cases[] = {
      {"100/m", 100, 100.0 / 60},
      {"2.5 / hour", 2.5, 2.5 / 3600},
      {"1e3/s", 1000, 1000},
      {" 7 /sec ", 7, 7},
      {"\t3\n/\rsecond", 3, 3},
      {"5./min", 5, 5.0 / 60},
      {".5/hr", 0.5, 0.5 / 3600},
      {"+3/minute", 3, 3.0 / 60},
      {"1E-2/h", 0.01, 0.01 / 3600},
      {"0/s", 0, 0},
      {"-5/m", -5, -5.0 / 60},
      {"inf/h", kInf, kInf},
      {"-Infinity/s", -kInf, -kInf},
      {"1e400/s", kInf, kInf},
      // No-break space before and ideographic space after (Unicode blanks).
      {"\xC2\xA0" "4/s\xE3\x80\x80", 4, 4},
  };
  for (const auto& c : cases) {
    auto r = RateSpec::parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->count, c.count) << c.text;
    // The comparison is exact, with no tolerance, so the parser must round just as the division in
    // the table does.
    EXPECT_EQ(r->per_second, c.per_second) << c.text;
  }
  for (const char* nan_text : {"nan/s", "NaN/m", "-nan/h"}) {
    auto r = RateSpec::parse(nan_text);
    ASSERT_TRUE(r) << nan_text;
    // NaN is unequal even to itself, so these cases cannot join the table above.
    EXPECT_TRUE(std::isnan(r->count) && std::isnan(r->per_second));
  }
}

TEST(OptionsRate, TextsThatAreNotRates) {
  // Units are case-sensitive, and number spellings that C's strtod would take, such as 0x10 and
  // nan(1), are refused.
  for (const char* text :
       {"100/M", "100/mins", "100 per m", "/m", "100", "100/m/x", "100/", "",
        "/", "100/d", "100/ms", "100/Second", "100/ s s", "e5/s", "1e/s", "./s",
        "0x10/s", "1,5/s", "1 0/s", "nan(1)/s", "infinit/s", "--1/s", "+/s",
        "1_000/s", "100/\xC2\xA0"}) {
    EXPECT_FALSE(RateSpec::parse(text)) << text;
  }
}

}  // namespace
}  // namespace tovrin
