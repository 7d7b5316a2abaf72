// SPDX-License-Identifier: Apache-2.0
// The run configuration of a worker: the per-task options the application
// gives (one TaskOptions per task, validated strictly) and the per-queue
// options JSON (read leniently) turned into the settings the scheduler runs
// with, and the one place that hands them to a Scheduler before it starts.
// Pure C++: the Python layer only copies its objects into TaskOptions.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/scheduler/config.h"

namespace tovrin::scheduler {
class Scheduler;
}

namespace tovrin::worker {

// The options of one task as the worker reads them, in the application's
// units (seconds) and unchecked. None means "not given".
struct TaskOptions {
  std::string name;
  std::int32_t max_retries = 3;
  double retry_backoff = 1.0;  // seconds
  std::optional<std::string> rate_limit;
  std::optional<std::int32_t> circuit_breaker_threshold;
  std::optional<std::int64_t> circuit_breaker_window;    // seconds
  std::optional<std::int64_t> circuit_breaker_cooldown;  // seconds
  std::optional<std::vector<double>> retry_delays;       // seconds each
  std::optional<std::int64_t> max_retry_delay;           // seconds
  std::optional<std::int32_t> max_concurrent;
  std::optional<std::int32_t> circuit_breaker_half_open_probes;
  std::optional<double> circuit_breaker_half_open_success_rate;
  std::optional<std::int32_t> max_in_flight_per_task;
  std::optional<std::string> retry_budget;
  std::optional<std::string> on_excess;
};

// One queue's settings from the queue options. Every key of the options
// object gets one, also when nothing in it was usable.
struct QueueRunSettings {
  scheduler::QueueConfig config;
  std::optional<scheduler::CodelSettings> codel;  // both values > 0
  bool lifo = false;
};

struct RunConfig {
  // In the order given. A name given twice appears twice: registering in
  // this order lets the later configuration take the name's place while a
  // breaker row is still created from the first one that asks for it.
  std::vector<std::pair<std::string, scheduler::TaskConfig>> tasks;
  std::map<std::string, QueueRunSettings> queues;
};

// Converts seconds to whole milliseconds: a finite value >= 0 becomes
// min(value, 9223372036854776.0) * 1000 rounded toward zero and capped at
// INT64_MAX; NaN, infinities and negative values become 0. Cannot fail.
std::int64_t seconds_to_ms(double seconds);

// One task's scheduler settings. Fails, with the text the Python layer
// raises as ValueError, on a rate_limit or retry_budget that is not a rate
// with a finite count above 0, an on_excess other than "defer" or "drop",
// a max_concurrent below 1, and a breaker success rate outside [0, 1].
Result<scheduler::TaskConfig> task_config_from_options(
    const TaskOptions& options);

// The settings of every queue in `json_text`, a JSON object mapping queue
// names to option objects. Never fails: text that is absent, not JSON or
// not an object gives no queues, and every malformed option is left out.
std::map<std::string, QueueRunSettings> read_queue_options(
    const std::optional<std::string>& json_text);

// The whole run configuration. Stops at the first invalid task (its error
// returned, nothing built); the queue options never fail.
Result<RunConfig> build_run_config(const std::vector<TaskOptions>& tasks,
                                   const std::optional<std::string>& queue_json);

// Hands `config` to `scheduler` before it runs: every task in order, then
// per queue its CoDel settings, its LIFO mark and its queue config.
// REQUIRES: the scheduler has not started. Fails only where the scheduler
// refuses a setting build_run_config already checked.
Status apply_run_config(const RunConfig& config, scheduler::Scheduler& scheduler);

}  // namespace tovrin::worker
