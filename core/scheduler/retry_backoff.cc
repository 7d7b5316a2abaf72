// SPDX-License-Identifier: Apache-2.0
// Retry instants over the scheduler's injected clock reading and random
// source; the ceiling and jitter rules are the shared ones of
// core/options/backoff.h.
#include "core/scheduler/retry_backoff.h"

#include "core/clock.h"
#include "core/options/backoff.h"

namespace tovrin::scheduler {

std::int64_t retry_due_at(const TaskConfig* config, std::int32_t attempt,
                          std::int64_t now, RandomSource& random) {
  const std::int64_t base =
      config != nullptr ? config->retry_base_delay_ms : kDefaultRetryBaseMs;
  const std::int64_t max =
      config != nullptr ? config->max_retry_delay_ms : kDefaultRetryMaxMs;
  if (config != nullptr && config->retry_delays && attempt >= 0 &&
      static_cast<std::size_t>(attempt) < config->retry_delays->size()) {
    return sat_add(now, (*config->retry_delays)[static_cast<std::size_t>(attempt)]);
  }
  const std::int64_t ceiling = retry_ceiling_ms(base, max, attempt);
  if (ceiling <= 0) return now;
  return sat_add(now, jitter_ms(ceiling, random.next_u64()));
}

std::string retry_budget_key(const std::optional<std::string>& ns,
                             std::string_view task_name) {
  std::string key = "retry::";
  if (ns) key += *ns;
  key += "::";
  key += task_name;
  return key;
}

}  // namespace tovrin::scheduler
