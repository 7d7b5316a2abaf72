// SPDX-License-Identifier: Apache-2.0
// The rate grammar shared by task rate limits, retry budgets and per-queue
// limits: a number, a slash and a unit, as in "100/m" or "2.5 / hour". A
// parsed rate becomes a token bucket: `count` its capacity, `per_second` its
// refill rate.
#pragma once

#include <optional>
#include <string_view>

namespace tovrin {

struct RateSpec {
  double count = 0;       // the number as written
  double per_second = 0;  // count / seconds of the unit (1, 60 or 3600)

  // None when `text` is not a rate. Units: s, sec, second, m, min, minute,
  // h, hr, hour (exact case). Blanks (Unicode White_Space) around the number
  // and the unit are accepted. No range check: 0, negative, inf and nan
  // counts parse; callers decide whether to refuse them. Cannot fail.
  static std::optional<RateSpec> parse(std::string_view text);
};

}  // namespace tovrin
