// SPDX-License-Identifier: Apache-2.0
// CircuitBreakerState: the stored breaker of one task. The record keeps
// whatever state code it is given; every reader maps the code through
// breaker_state_from_code, so an unknown code behaves as closed. The rules
// that change the record (open, probe, close) belong to the scheduler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/json.h"
#include "core/result.h"

namespace tovrin {

enum class BreakerState : std::int32_t {
  kClosed = 0,
  kOpen = 1,
  kHalfOpen = 2,
};

// 1 is open, 2 half-open; 0 and every other code read as closed.
BreakerState breaker_state_from_code(std::int32_t code);
// "closed", "open", "half_open": the text shown to Python.
std::string_view breaker_state_text(BreakerState state);

inline constexpr std::int32_t kDefaultHalfOpenMaxProbes = 5;
inline constexpr double kDefaultHalfOpenSuccessRate = 0.8;

struct CircuitBreakerState {
  std::string task_name;
  std::int32_t state = 0;  // stored code, unchecked
  std::int32_t failure_count = 0;
  std::optional<std::int64_t> last_failure_at;
  std::optional<std::int64_t> opened_at;
  std::optional<std::int64_t> half_open_at;
  std::int32_t threshold = 0;
  std::int64_t window_ms = 0;
  std::int64_t cooldown_ms = 0;
  std::int32_t half_open_max_probes = kDefaultHalfOpenMaxProbes;
  double half_open_success_rate = kDefaultHalfOpenSuccessRate;
  std::int32_t half_open_probe_count = 0;
  std::int32_t half_open_success_count = 0;
  std::int32_t half_open_failure_count = 0;

  bool operator==(const CircuitBreakerState&) const = default;
};

// Refuses a probe success rate that is not a finite number in [0, 1]: a NaN
// would never let a half-open breaker close, and the record's JSON form
// cannot carry a non-finite value back. Callers that build a breaker
// configuration run it there, before anything is stored.
Status check_half_open_success_rate(double rate);

// The record a task starts with when it has none stored: closed, no
// failures, no instants, probe counts 0, the configuration as given.
// Fails, storing nothing, when the success rate is refused (see above).
Result<CircuitBreakerState> new_circuit_breaker_state(
    std::string task_name, std::int32_t threshold, std::int64_t window_ms,
    std::int64_t cooldown_ms, std::int32_t half_open_max_probes,
    double half_open_success_rate);

namespace json {
template <>
struct RecordTraits<CircuitBreakerState> {
  static const RecordDesc<CircuitBreakerState>& desc();
};
}  // namespace json

}  // namespace tovrin
