// SPDX-License-Identifier: Apache-2.0
// Per-task circuit breakers: after `threshold` failures within the window a
// task stops being dispatched for the cooldown, then a few probe jobs go
// through and their outcomes close the breaker again or reopen it. The
// state is a CircuitBreakerState row in storage, shared by every worker of
// the store; each operation loads the row, decides and saves it whole.
//
//   closed --failures reach threshold within window--> open
//   open --allow after cooldown--> half_open (probe counters 0)
//   open --success--> closed           open --failure--> open
//   half_open --allow, probes left--> half_open (probe counted)
//   half_open --allow, none left, cooldown since half_open_at--> open
//   half_open --last probe reports: rate >= required--> closed, else open
//   half_open --a failure that makes the required rate unreachable--> open
//
// The probes are judged when the last one reports, whatever the order of
// successes and failures.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/records/circuit_breaker_state.h"
#include "core/result.h"
#include "core/scheduler/config.h"
#include "core/storage/coordination_store.h"
#include "core/util/thread_annotations.h"

namespace tovrin::scheduler {

// The decisions on a loaded row, with no storage: each returns whether the
// row changed (and must be saved). `now` is Unix ms.
namespace breaker {
bool allow(CircuitBreakerState& row, std::int64_t now, bool* allowed);
bool record_failure(CircuitBreakerState& row, std::int64_t now);
bool record_success(CircuitBreakerState& row, std::int64_t now);
}  // namespace breaker

// THREAD SAFETY: mu_ serialises the load-decide-save of every operation in
// this process, so the tick loop's allow and the result handler's records
// never overwrite each other's save. It is held across the two storage
// calls and nothing else is taken under it. Workers of other processes are
// not serialised (their last save wins).
class CircuitBreakers {
 public:
  CircuitBreakers(std::shared_ptr<const storage::CoordinationStore> store,
                  std::shared_ptr<const Clock> clock);

  // Saves a new closed row unless one exists (a stored row keeps its own
  // settings). Refuses a success rate outside [0, 1] before storing.
  Status get_or_create(const std::string& task, const BreakerSettings& settings)
      EXCLUDES(mu_);
  // True to dispatch; no row allows. Load or save errors are returned.
  Result<bool> allow(const std::string& task) EXCLUDES(mu_);
  Status record_failure(const std::string& task) EXCLUDES(mu_);
  Status record_success(const std::string& task) EXCLUDES(mu_);

 private:
  std::shared_ptr<const storage::CoordinationStore> store_;
  std::shared_ptr<const Clock> clock_;
  Mutex mu_;
};

}  // namespace tovrin::scheduler
