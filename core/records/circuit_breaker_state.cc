// SPDX-License-Identifier: Apache-2.0
// State-code mapping, the fresh-record constructor and the JSON form of
// CircuitBreakerState. The last five fields have defaults (5 probes, 0.8,
// counts 0) so documents written before they existed still read.

#include "core/records/circuit_breaker_state.h"

#include <cmath>
#include <utility>

#include "core/records/record_fields.h"

namespace tovrin {

// Stored codes become a BreakerState here, and breaker_state_text() turns that into the shown
// word; both fall back to closed, so code 7 ends up as "closed". New records pass through the
// success rate check first, and the descriptor at the end lays out their JSON fields. The stored
// code itself is never rewritten by this mapping.
BreakerState breaker_state_from_code(std::int32_t code) {
  switch (code) {
    case 1:
      return BreakerState::kOpen;
    case 2:
      return BreakerState::kHalfOpen;
    default:
      return BreakerState::kClosed;
  }
}

std::string_view breaker_state_text(BreakerState state) {
  switch (state) {
    // kClosed breaks out to the shared return, which also catches a value cast from outside the
    // enumerators.
    case BreakerState::kOpen:
      return "open";
    case BreakerState::kHalfOpen:
      return "half_open";
    case BreakerState::kClosed:
      break;
  }
  return "closed";
}

Status check_half_open_success_rate(double rate) {
  // Both ends are allowed: 0.0 and 1.0 pass, while -0.1, 1.01, NaN and the infinities go on to the
  // error.
  if (std::isfinite(rate) && rate >= 0.0 && rate <= 1.0) return ok_status();
  // Non-finite values are spelled out here because JSON numbers have no form for them;
  // format_float only receives finite ones.
  std::string text = std::isnan(rate)   ? std::string("NaN")
                     : std::isinf(rate) ? std::string(rate > 0 ? "inf" : "-inf")
                                        : json::format_float(rate);
  return CoreError::config(
      "circuit breaker half_open_success_rate must be a finite number "
      "between 0 and 1, got " +
      text);
}

Result<CircuitBreakerState> new_circuit_breaker_state(
    std::string task_name, std::int32_t threshold, std::int64_t window_ms,
    std::int64_t cooldown_ms, std::int32_t half_open_max_probes,
    double half_open_success_rate) {
  // Runs before task_name is moved or a record is built, so a refused rate returns just the error.
  TOVRIN_TRY(check_half_open_success_rate(half_open_success_rate));
  CircuitBreakerState s;
  s.task_name = std::move(task_name);
  s.threshold = threshold;
  s.window_ms = window_ms;
  s.cooldown_ms = cooldown_ms;
  s.half_open_max_probes = half_open_max_probes;
  s.half_open_success_rate = half_open_success_rate;
  return s;
}

namespace json {

const RecordDesc<CircuitBreakerState>&
RecordTraits<CircuitBreakerState>::desc() {
  using records::defaulted;
  using S = CircuitBreakerState;
  // The 14 in the text is the length of the list below, nine required fields and five defaulted
  // ones, and has to be changed with it. A further field should also be defaulted and go at the
  // end, or documents written without it would stop reading.
  static const RecordDesc<S> kDesc{
      "struct CircuitBreakerState",
      "struct CircuitBreakerState with 14 elements",
      {
          field<&S::task_name>("task_name"),
          field<&S::state>("state"),
          field<&S::failure_count>("failure_count"),
          field<&S::last_failure_at>("last_failure_at"),
          field<&S::opened_at>("opened_at"),
          field<&S::half_open_at>("half_open_at"),
          field<&S::threshold>("threshold"),
          field<&S::window_ms>("window_ms"),
          field<&S::cooldown_ms>("cooldown_ms"),
          defaulted<&S::half_open_max_probes>("half_open_max_probes"),
          defaulted<&S::half_open_success_rate>("half_open_success_rate"),
          defaulted<&S::half_open_probe_count>("half_open_probe_count"),
          defaulted<&S::half_open_success_count>("half_open_success_count"),
          defaulted<&S::half_open_failure_count>("half_open_failure_count"),
      }};
  return kDesc;
}

}  // namespace json
}  // namespace tovrin
