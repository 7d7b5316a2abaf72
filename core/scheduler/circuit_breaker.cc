// SPDX-License-Identifier: Apache-2.0
// The circuit-breaker rules and their load-decide-save over storage.
#include "core/scheduler/circuit_breaker.h"

#include <utility>

namespace tovrin::scheduler {

namespace {

// Decides per task whether calls may run, from a stored row of failure and probe counts. A closed
// row opens when closely spaced failures reach the threshold, an open one turns half-open at the
// first allow() after the cooldown, and a half-open one closes or reopens by the success rate of
// its probes. The functions in `breaker` touch just the row they are given and return whether it
// changed; the CircuitBreakers methods load it under mu_, supply the time and save on true.
// get_or_create() must come first, since a task without a row is not limited.
constexpr std::int32_t kOpen = static_cast<std::int32_t>(BreakerState::kOpen);
constexpr std::int32_t kClosed =
    static_cast<std::int32_t>(BreakerState::kClosed);
constexpr std::int32_t kHalfOpen =
    static_cast<std::int32_t>(BreakerState::kHalfOpen);

// A missing time counts as 0, so an open row without opened_at is past its cooldown once `now`
// itself reaches cooldown_ms.
std::int64_t elapsed_since(std::int64_t now, std::optional<std::int64_t> t) {
  return t ? sat_sub(now, *t) : now;
}

void clear_probes(CircuitBreakerState& row) {
  row.half_open_probe_count = 0;
  row.half_open_success_count = 0;
  row.half_open_failure_count = 0;
}

// Restarts the cooldown from `now`. Unlike close(), it keeps failure_count.
void reopen(CircuitBreakerState& row, std::int64_t now) {
  row.state = kOpen;
  row.opened_at = now;
  row.half_open_at.reset();
  clear_probes(row);
}

// last_failure_at stays, which does no harm: with failure_count at 0 the next failure counts as 1
// inside or outside the window.
void close(CircuitBreakerState& row) {
  row.state = kClosed;
  row.failure_count = 0;
  row.opened_at.reset();
  row.half_open_at.reset();
  clear_probes(row);
}

// Stops at INT32_MAX, because signed overflow would be undefined.
std::int32_t plus_one(std::int32_t v) {
  return v == INT32_MAX ? v : v + 1;
}

// Judges the probes once all have reported.
void judge(CircuitBreakerState& row, std::int64_t now) {
  // Widened before adding, as two large 32-bit counts could overflow. With 4 successes and 1
  // failure the rate is 0.8, which closes a row asking for 0.8: equality is enough.
  const std::int64_t done = std::int64_t{row.half_open_success_count} +
                            row.half_open_failure_count;
  const double rate = done <= 0 ? 0.0
                                : static_cast<double>(row.half_open_success_count) /
                                      static_cast<double>(done);
  if (rate >= row.half_open_success_rate) {
    close(row);
  } else {
    reopen(row, now);
  }
}

}  // namespace

namespace breaker {

// The return value says whether the row must be saved; the verdict goes to `*allowed`. The two are
// independent: a closed row permits without a save, and a refusal that reopens the row needs one.
bool allow(CircuitBreakerState& row, std::int64_t now, bool* allowed) {
  switch (breaker_state_from_code(row.state)) {
    case BreakerState::kClosed:
      *allowed = true;
      return false;
    case BreakerState::kOpen:
      if (elapsed_since(now, row.opened_at) < row.cooldown_ms) {
        *allowed = false;
        return false;
      }
      row.state = kHalfOpen;
      row.half_open_at = now;
      clear_probes(row);
      *allowed = true;
      return true;
    case BreakerState::kHalfOpen:
      if (row.half_open_probe_count < row.half_open_max_probes) {
        ++row.half_open_probe_count;
        *allowed = true;
        return true;
      }
      *allowed = false;
      // Probes that never report would otherwise leave the row half-open and refusing for good.
      // Once cooldown_ms has passed since half_open_at, it reopens and waits out another cooldown.
      if (elapsed_since(now, row.half_open_at) < row.cooldown_ms) return false;
      reopen(row, now);
      return true;
  }
  *allowed = true;
  return false;
}

bool record_failure(CircuitBreakerState& row, std::int64_t now) {
  switch (breaker_state_from_code(row.state)) {
    case BreakerState::kClosed: {
      const bool in_window =
          row.last_failure_at &&
          elapsed_since(now, row.last_failure_at) <= row.window_ms;
      // The window runs from the previous failure, not the first. With window_ms 1000 and
      // threshold 3, failures at 0, 900 and 1800 count 1, 2, 3 and open the row, though they span
      // 1800 ms.
      const std::int32_t count = in_window ? plus_one(row.failure_count) : 1;
      row.failure_count = count;
      row.last_failure_at = now;
      if (count >= row.threshold) {
        row.state = kOpen;
        row.opened_at = now;
        row.half_open_at.reset();
      }
      return true;
    }
    case BreakerState::kOpen:
      // opened_at is left alone, so late failures do not prolong the cooldown.
      row.failure_count = plus_one(row.failure_count);
      row.last_failure_at = now;
      return true;
    case BreakerState::kHalfOpen: {
      row.failure_count = plus_one(row.failure_count);
      row.last_failure_at = now;
      row.half_open_failure_count = plus_one(row.half_open_failure_count);
      const std::int64_t done = std::int64_t{row.half_open_success_count} +
                                row.half_open_failure_count;
      // The best share still reachable if every outstanding probe succeeds.
      const double best =
          row.half_open_max_probes <= 0
              ? 0.0
              : static_cast<double>(std::int64_t{row.half_open_max_probes} -
                                    row.half_open_failure_count) /
                    row.half_open_max_probes;
      // With 5 probes and a required rate of 0.8, one failure leaves 4/5 reachable and the row
      // waits; a second leaves 3/5, so it reopens without waiting for the rest.
      if (done >= row.half_open_max_probes) {
        judge(row, now);
      } else if (row.half_open_success_rate > best) {
        reopen(row, now);
      }
      return true;
    }
  }
  return false;
}

bool record_success(CircuitBreakerState& row, std::int64_t now) {
  switch (breaker_state_from_code(row.state)) {
    case BreakerState::kClosed:
      if (row.failure_count == 0) return false;
      close(row);
      return true;
    case BreakerState::kOpen:
      // A success reported while open closes the row at once, with no probe phase.
      close(row);
      return true;
    case BreakerState::kHalfOpen: {
      row.half_open_success_count = plus_one(row.half_open_success_count);
      const std::int64_t done = std::int64_t{row.half_open_success_count} +
                                row.half_open_failure_count;
      if (done >= row.half_open_max_probes) judge(row, now);
      return true;
    }
  }
  return false;
}

}  // namespace breaker

CircuitBreakers::CircuitBreakers(
    std::shared_ptr<const storage::CoordinationStore> store,
    std::shared_ptr<const Clock> clock)
    : store_(std::move(store)), clock_(std::move(clock)) {}

// Settings are checked before the lock and any storage access. An existing row wins, so calling
// again with other settings changes nothing and keeps the counts.
Status CircuitBreakers::get_or_create(const std::string& task,
                                      const BreakerSettings& settings) {
  TOVRIN_ASSIGN_OR_RETURN(
      CircuitBreakerState fresh,
      new_circuit_breaker_state(task, settings.threshold, settings.window_ms,
                                settings.cooldown_ms,
                                settings.half_open_max_probes,
                                settings.half_open_success_rate));
  MutexLock lock(mu_);
  TOVRIN_ASSIGN_OR_RETURN(std::optional<CircuitBreakerState> row,
                          store_->get_circuit_breaker(task));
  if (row) return ok_status();
  return store_->save_circuit_breaker(fresh);
}

Result<bool> CircuitBreakers::allow(const std::string& task) {
  // Held from load to save, so that two calls on this object cannot start from the same row and
  // lose one update.
  MutexLock lock(mu_);
  TOVRIN_ASSIGN_OR_RETURN(std::optional<CircuitBreakerState> row,
                          store_->get_circuit_breaker(task));
  if (!row) return true;
  bool allowed = true;
  if (breaker::allow(*row, clock_->now_ms(), &allowed)) {
    // If the save fails, the caller gets the error instead of the verdict.
    TOVRIN_TRY(store_->save_circuit_breaker(*row));
  }
  return allowed;
}

Status CircuitBreakers::record_failure(const std::string& task) {
  MutexLock lock(mu_);
  TOVRIN_ASSIGN_OR_RETURN(std::optional<CircuitBreakerState> row,
                          store_->get_circuit_breaker(task));
  if (!row) return ok_status();
  if (!breaker::record_failure(*row, clock_->now_ms())) return ok_status();
  return store_->save_circuit_breaker(*row);
}

Status CircuitBreakers::record_success(const std::string& task) {
  MutexLock lock(mu_);
  TOVRIN_ASSIGN_OR_RETURN(std::optional<CircuitBreakerState> row,
                          store_->get_circuit_breaker(task));
  if (!row) return ok_status();
  if (!breaker::record_success(*row, clock_->now_ms())) return ok_status();
  return store_->save_circuit_breaker(*row);
}

}  // namespace tovrin::scheduler
