// SPDX-License-Identifier: Apache-2.0
// The checks of a debounced enqueue, in their order, with their texts.
#include "core/options/debounce.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace tovrin {
namespace {

// Many rows break several rules at once, so the text shows which check wins: key, then window,
// then max_wait, then max_pending. For example, window -7 with wait -9 and cap -1 reports the
// window, while window 1000 with wait 999 and cap -1 reports the wait.
TEST(OptionsDebounce, ChecksRunInOrderWithExactTexts) {
  struct Case {
    std::optional<std::string> key;
    std::int64_t window, max_wait;
    // An absent value means no cap, which differs from a cap of zero; both are accepted.
    std::optional<std::int64_t> max_pending;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"k", 1000, 5000, std::nullopt, nullptr},
      {"k", 1000, 1000, 0, nullptr},  // equal wait and a zero cap pass
      {"  ", 1, 1, std::nullopt, nullptr},  // blanks are a key
      {std::nullopt, 0, -1, -1,
       "config error: enqueue_debounced requires a non-empty debounce_key"},
      {"", 0, -1, -1,
       "config error: enqueue_debounced requires a non-empty debounce_key"},
      {"k", 0, 5000, std::nullopt,
       "config error: debounce window_ms must be positive, got 0"},
      {"k", -7, -9, -1,
       "config error: debounce window_ms must be positive, got -7"},
      {"k", 1000, 999, -1,
       "config error: debounce max_wait_ms (999) must be at least window_ms (1000)"},
      {"k", 1000, -5, std::nullopt,
       "config error: debounce max_wait_ms (-5) must be at least window_ms (1000)"},
      {"k", 1000, 1000, -1,
       "config error: debounce max_pending must be non-negative, got -1 "
       "\xE2\x80\x94 an uncapped queue is `None`, not a negative cap"},
  };
  for (const auto& c : cases) {
    NewJob job;
    job.debounce_key = c.key;
    DebounceOptions opts{c.window, c.max_wait, c.max_pending, false};
    auto r = opts.validate(job);
    // Tested first because a null text must not reach the string comparison below.
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      // Success hands back the debounce key itself, unchanged. Accepted rows must therefore hold a
      // key, or this dereference would be invalid.
      EXPECT_EQ(*r, *c.key);
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().kind(), ErrorKind::kConfig);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tovrin
