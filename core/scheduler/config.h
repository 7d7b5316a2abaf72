// SPDX-License-Identifier: Apache-2.0
// The scheduler's configuration records: the worker-wide SchedulerConfig,
// one TaskConfig per registered task, one QueueConfig and CodelSettings per
// configured queue. The worker entry builds them from the queue's options;
// the checks here refuse what would make the dispatch engine misbehave (a
// zero tick period, a breaker success rate outside [0, 1]).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/options/rate.h"
#include "core/records/retention.h"
#include "core/result.h"

namespace tovrin::scheduler {

// The shortest tick period: a configured period of 0 runs at this one, so
// the adaptive interval never divides or doubles a zero.
inline constexpr std::chrono::milliseconds kMinPollInterval{1};
// The idle ceiling of the adaptive tick interval.
inline constexpr std::chrono::milliseconds kMaxIdlePollInterval{200};
struct SchedulerConfig {
  // Global limit on jobs dispatched and not yet finished; none = unlimited.
  std::optional<std::uint64_t> max_in_flight;
  // The most jobs claimed beyond max_in_flight (claim_ahead.h decides how
  // many, from how long the attempts take), so that a pool's slot that
  // frees finds its next job waiting instead of a storage round trip away
  // (and claims and completions share larger transactions).
  std::uint64_t claim_ahead = 0;
  // The pool's slots by kind, for a pool that runs jobs on threads and as
  // coroutines (the in-process pool). Each kind is a lane of its own: a
  // pass claims for a lane as many jobs as its slots could start now, plus
  // what is left of its claim-ahead, asking the store only for the lane's
  // tasks; so a worker that dies has claimed no more jobs than it was
  // running plus one claim batch per kind, and busy slots of one kind never
  // keep the other's from claiming. The async slots count only once the
  // scheduler knows a coroutine task (set_coroutine_tasks,
  // note_coroutine_task); until then every job is a thread's. None:
  // max_in_flight alone bounds the jobs in flight.
  struct PoolSlots {
    std::uint64_t threads = 0;
    std::uint64_t coroutines = 0;
  };
  std::optional<PoolSlots> pool_slots;
  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::int64_t> dlq_auto_retry_delay_ms;
  // The queue's retention windows; absent when it was opened without.
  std::optional<RetentionConfig> retention;
  std::chrono::milliseconds poll_interval{50};
  std::uint64_t batch_size = 1;
  std::uint32_t reap_interval = 100;
  std::uint32_t periodic_interval = 60;
  std::uint32_t cleanup_interval = 1200;
  std::uint32_t dlq_auto_retry_max = 1;
  std::uint32_t dlq_retry_interval = 60;
};

// The configuration as the scheduler runs it: poll_interval raised to
// kMinPollInterval, batch_size raised to 1. Cannot fail.
SchedulerConfig normalized(SchedulerConfig config);

struct BreakerSettings {
  std::int64_t window_ms = 60'000;
  std::int64_t cooldown_ms = 300'000;
  double half_open_success_rate = 0.8;
  std::int32_t threshold = 0;
  std::int32_t half_open_max_probes = 5;
};

struct TaskConfig {
  std::optional<RateSpec> rate_limit;
  std::optional<BreakerSettings> circuit_breaker;
  std::optional<RateSpec> retry_budget;
  // A value below 1 is raised to 1 at registration.
  std::optional<std::uint64_t> max_in_flight_per_task;
  std::optional<std::vector<std::int64_t>> retry_delays;
  std::int64_t retry_base_delay_ms = 1000;
  std::int64_t max_retry_delay_ms = 300'000;
  std::int32_t max_retries = 3;
  std::optional<std::int32_t> max_concurrent;
  bool on_excess_drop = false;
};

// Refuses a task configuration the scheduler cannot run: a breaker success
// rate that is not a finite number in [0, 1]. Cannot fail otherwise.
Status check_task_config(const TaskConfig& config);

struct QueueConfig {
  std::optional<RateSpec> rate_limit;
  std::optional<std::int32_t> max_concurrent;
};

// CoDel settings of one queue; both values greater than 0.
struct CodelSettings {
  std::int64_t target_ms = 0;
  std::int64_t interval_ms = 0;
};

// Refuses settings with a non-positive target or interval.
Status check_codel_settings(const CodelSettings& settings);

}  // namespace tovrin::scheduler
