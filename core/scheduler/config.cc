// SPDX-License-Identifier: Apache-2.0
// Normalisation and checks of the scheduler's configuration records.
#include "core/scheduler/config.h"

#include <algorithm>
#include <string>

#include "core/error.h"
#include "core/records/circuit_breaker_state.h"

namespace tovrin::scheduler {

// Works on its own copy, so the caller's record keeps the configured values. A poll_interval of 0
// becomes 1 ms; 50 ms stays.
SchedulerConfig normalized(SchedulerConfig config) {
  config.poll_interval = std::max(config.poll_interval,
                                  std::chrono::milliseconds(kMinPollInterval));
  config.batch_size = std::max<std::uint64_t>(config.batch_size, 1);
  return config;
}

Status check_task_config(const TaskConfig& config) {
  if (config.circuit_breaker) {
    // A bad rate returns its error from here; a task without a breaker passes.
    TOVRIN_TRY(check_half_open_success_rate(
        config.circuit_breaker->half_open_success_rate));
  }
  return ok_status();
}

Status check_codel_settings(const CodelSettings& settings) {
  // Sojourns are never negative, so with a target of 0 no job would count as below target and
  // shedding could not end.
  if (settings.target_ms <= 0 || settings.interval_ms <= 0) {
    return CoreError::config(
        "codel_target_ms and codel_interval_ms must be greater than 0");
  }
  return ok_status();
}

}  // namespace tovrin::scheduler
