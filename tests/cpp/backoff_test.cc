// SPDX-License-Identifier: Apache-2.0
// Retry instants: listed delays, the exponential ceiling with its exponent
// cap and saturation, and full jitter staying within [0, ceiling].
#include "core/options/backoff.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "core/clock.h"

namespace tovrin {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Runs next_retry_at and checks that it lies in [before + lo, after + hi].
void expect_within(const std::optional<std::vector<std::int64_t>>& delays,
                   std::int64_t base, std::int64_t max, std::int32_t attempt,
                   std::int64_t lo, std::int64_t hi) {
  std::int64_t before = now_ms();
  std::int64_t at = next_retry_at(delays, base, max, attempt);
  std::int64_t after = now_ms();
  EXPECT_GE(at, sat_add(before, lo)) << "attempt " << attempt;
  EXPECT_LE(at, sat_add(after, hi)) << "attempt " << attempt;
}

TEST(OptionsBackoff, ListedDelaysThenExponentialFromTheSameAttempt) {
  std::vector<std::int64_t> list{5000, 60000};
  expect_within(list, 1000, 300000, 0, 5000, 5000);
  expect_within(list, 1000, 300000, 1, 60000, 60000);
  // Past the list: k = 2, so up to 4000, not k = 0.
  std::int64_t highest = 0;
  for (int i = 0; i < 2000; ++i) {
    std::int64_t before = now_ms();
    std::int64_t at = next_retry_at(list, 1000, 300000, 2);
    std::int64_t after = now_ms();
    ASSERT_GE(at, before);
    ASSERT_LE(at, after + 4000);
    highest = std::max(highest, at - after);
  }
  EXPECT_GT(highest, 1000);  // some draw went past the k = 0 ceiling
  // An empty list is no list.
  expect_within(std::vector<std::int64_t>{}, 0, 300000, 0, 0, 0);
  // A listed delay near the limit saturates.
  EXPECT_EQ(next_retry_at(std::vector<std::int64_t>{kMax}, 1000, 1000, 0), kMax);
}

TEST(OptionsBackoff, CeilingTable) {
  struct Case {
    std::int64_t base, max;
    std::int32_t attempt;
    std::int64_t ceiling;
  } cases[] = {
      {1000, 300000, 0, 1000},
      {1000, 300000, 3, 8000},
      {1000, 300000, 8, 256000},
      {1000, 300000, 9, 300000},
      {1000, 300000, 40, 300000},
      {1, kMax, 30, std::int64_t{1} << 30},
      {1, kMax, 31, std::int64_t{1} << 30},  // the exponent stops at 30
      {1, kMax, std::numeric_limits<std::int32_t>::max(), std::int64_t{1} << 30},
      {kMax - 1, 5000, 40, 5000},             // saturates, then capped
      {kMax - 1, kMax, 40, kMax},
      {kMin / 2, 300000, 40, kMin},           // negative base saturates low
      {0, 300000, 5, 0},
      {1000, 0, 5, 0},
      {1000, -1, 0, -1},
      {1000, 300000, -3, 1000},  // a negative attempt acts as 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(retry_ceiling_ms(c.base, c.max, c.attempt), c.ceiling)
        << c.base << " " << c.max << " " << c.attempt;
  }
}

TEST(OptionsBackoff, NoDelayWithoutAPositiveCeiling) {
  expect_within(std::nullopt, 0, 300000, 3, 0, 0);
  expect_within(std::nullopt, 1000, 0, 3, 0, 0);
  expect_within(std::nullopt, kMin, kMax, 40, 0, 0);
}

TEST(OptionsBackoff, JitterCoversZeroToCeilingInclusive) {
  EXPECT_EQ(jitter_ms(10, 10), 10);
  EXPECT_EQ(jitter_ms(10, 11), 0);
  EXPECT_EQ(jitter_ms(10, 21), 10);
  EXPECT_EQ(jitter_ms(kMax, std::numeric_limits<std::uint64_t>::max()), kMax);
  EXPECT_EQ(jitter_ms(1, std::numeric_limits<std::uint64_t>::max()), 1);
}

TEST(OptionsBackoff, DrawsStayWithinBoundsAndSpread) {
  struct Case {
    std::int32_t attempt;
    std::int64_t ceiling;
  } cases[] = {{0, 1000}, {3, 8000}, {9, 300000}, {40, 300000}};
  for (const auto& c : cases) {
    std::int64_t low = kMax, high = 0;
    for (int i = 0; i < 5000; ++i) {
      std::int64_t before = now_ms();
      std::int64_t at = next_retry_at(std::nullopt, 1000, 300000, c.attempt);
      std::int64_t after = now_ms();
      ASSERT_GE(at, before);
      ASSERT_LE(at, after + c.ceiling);
      low = std::min(low, at - before);
      high = std::max(high, at - after);
    }
    // Full jitter: the draws reach both ends of the range.
    EXPECT_LT(low, c.ceiling / 4) << c.attempt;
    EXPECT_GT(high, c.ceiling * 3 / 4) << c.attempt;
  }
  // A huge ceiling saturates instead of overflowing.
  std::int64_t at = next_retry_at(std::nullopt, kMax - 1, kMax, 40);
  EXPECT_GE(at, 0);
}

}  // namespace
}  // namespace tovrin
