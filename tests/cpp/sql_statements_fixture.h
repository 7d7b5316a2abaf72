// SPDX-License-Identifier: Apache-2.0
// Helpers of the statement-family tests (archived jobs, dead letters,
// history, steps) on top of the shared dialect fixture: the neutral-notation
// renderer for pinning statement texts and the overflow edge values.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "tests/cpp/sql_dialect_fixture.h"

namespace tovrin::sql::stmt_test {

using OnBoth = DialectTest;
using sql::dialect_name;

// The members of a list, for comparisons that ignore order.
inline std::set<std::string> as_set(const std::vector<std::string>& v) {
  return {v.begin(), v.end()};
}

// Neutral notation to a dialect: lower-case words not followed by "("
// become quoted identifiers; "?" becomes "$n" on PostgreSQL. Upper-case
// words, digits and punctuation stay.
inline std::string dialect_text(const std::string& neutral, Dialect d) {
  const char q = d == Dialect::kPostgres ? '"' : '`';
  std::string out;
  int marker = 0;
  for (std::size_t i = 0; i < neutral.size();) {
    const char c = neutral[i];
    if (std::islower(static_cast<unsigned char>(c)) || c == '_') {
      std::size_t j = i;
      while (j < neutral.size() &&
             (std::islower(static_cast<unsigned char>(neutral[j])) ||
              std::isdigit(static_cast<unsigned char>(neutral[j])) ||
              neutral[j] == '_')) {
        ++j;
      }
      const std::string word = neutral.substr(i, j - i);
      if (j < neutral.size() && neutral[j] == '(') {
        out += word;
      } else {
        out += q + word + q;
      }
      i = j;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      std::size_t j = i;
      while (j < neutral.size() &&
             std::isdigit(static_cast<unsigned char>(neutral[j]))) {
        ++j;
      }
      out += neutral.substr(i, j - i);
      i = j;
    } else if (c == '?' && d == Dialect::kPostgres) {
      out += "$" + std::to_string(++marker);
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

inline constexpr Dialect kBothDialects[] = {Dialect::kSqlite,
                                            Dialect::kPostgres};

// The values that bracket every overflow of start + length and of the
// subtractions that replace it in the TTL windows.
inline constexpr std::int64_t kEdges[] = {
    std::numeric_limits<std::int64_t>::min(),
    std::numeric_limits<std::int64_t>::min() + 1,
    -1'000'000'000'000,
    -1,
    0,
    1,
    1'700'000'000'000,
    std::numeric_limits<std::int64_t>::max() - 1,
    std::numeric_limits<std::int64_t>::max()};

// start + length < bound in exact integer arithmetic.
inline bool exactly_before(std::int64_t start, std::int64_t length,
                           std::int64_t bound) {
  std::int64_t sum = 0;
  if (__builtin_add_overflow(start, length, &sum)) {
    return length < 0;  // below the 64-bit range: before any bound
  }
  return sum < bound;
}

}  // namespace tovrin::sql::stmt_test
