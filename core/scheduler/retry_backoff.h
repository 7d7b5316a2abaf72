// SPDX-License-Identifier: Apache-2.0
// Whether a failed job runs again and when, and the retry budget that may
// stop it: the rule for a retry (shared by the scheduler and the pools'
// logs); the back-off of a task's TaskConfig (an explicit delay for the
// attempt wins, else full jitter up to min(max, base * 2^min(attempt,
// 30))) computed from the scheduler's clock reading and random source, so
// tests are exact; and the token-bucket key of a task's retry budget.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/scheduler/config.h"
#include "core/scheduler/random_source.h"

namespace tovrin::scheduler {

// The dead-letter metadata of a job whose retry budget was spent. System
// metadata is always a JSON object.
inline constexpr std::string_view kRetryBudgetExhaustedMetadata =
    R"({"retry_budget_exhausted":true})";

// Whether a failed attempt is retried by its own rule: the failure allows
// a retry and the attempt (its retry count) is not the last. The task's
// retry budget may still refuse it. Cannot fail.
inline bool attempt_retried(bool should_retry, std::int32_t retry_count,
                            std::int32_t max_retries) {
  return should_retry && retry_count < max_retries;
}

// The instant (Unix ms) at which the attempt `attempt` (the retry count the
// failed attempt ran at) is retried. A null `config` (a task never
// registered) has no explicit delays, base 1000 ms and maximum 300000 ms.
// Draws from `random` only for a jittered delay. Saturates; cannot fail.
std::int64_t retry_due_at(const TaskConfig* config, std::int32_t attempt,
                          std::int64_t now, RandomSource& random);

// "retry::{namespace}::{task}", the namespace empty when there is none.
std::string retry_budget_key(const std::optional<std::string>& ns,
                             std::string_view task_name);

}  // namespace tovrin::scheduler
