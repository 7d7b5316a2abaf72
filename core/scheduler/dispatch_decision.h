// SPDX-License-Identifier: Apache-2.0
// What the dispatch rate limits and circuit breaker decide for one job:
// send it, put it back to pending after a delay, or drop it to the dead
// letters with a message.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace tovrin::scheduler {

struct DispatchDecision {
  enum class Kind { kAllow, kDefer, kDrop };
  Kind kind = Kind::kAllow;
  std::int64_t delay_ms = 0;  // kDefer
  std::string message;        // kDrop

  static DispatchDecision allow() { return {}; }
  static DispatchDecision defer(std::int64_t delay_ms) {
    return {Kind::kDefer, delay_ms, {}};
  }
  static DispatchDecision drop(std::string message) {
    return {Kind::kDrop, 0, std::move(message)};
  }
};

// Deferral of a rate-limited job and of a job refused by its breaker.
inline constexpr std::int64_t kRateDeferMs = 1000;
inline constexpr std::int64_t kBreakerDeferMs = 5000;

// The dead-letter metadata of a rate-limit drop.
inline constexpr const char* kRateLimitShedMetadata =
    "{\"shed\":\"rate_limit\"}";

// Drop with "rate_limit: {subject} is over its dispatch rate limit, and its
// on_excess is drop" in drop mode, else Defer 1000 ms. Cannot fail.
DispatchDecision dispatch_backoff(bool drop_mode, std::string_view subject);

}  // namespace tovrin::scheduler
