// SPDX-License-Identifier: Apache-2.0
#include "python/worker/past_timeout.h"

#include "core/clock.h"

namespace tovrin::py::worker {

bool ran_past_timeout(std::int64_t timeout_ms,
                      const std::optional<std::int64_t>& started_at,
                      std::int64_t wall_time_ns, std::int64_t now_ms) {
  return timeout_ms > 0 &&
         (wall_time_ns / 1'000'000 > timeout_ms ||
          (started_at && sat_sub(now_ms, *started_at) > timeout_ms));
}

std::string CoroutineDeadlines::key_of(
    const std::string& job_id, const std::optional<std::string>& lease) {
  std::string key = job_id;
  key.push_back('\0');
  if (lease) key += *lease;
  return key;
}

void CoroutineDeadlines::submitted(const Job& job,
                                   const std::optional<std::string>& lease) {
  std::string key = key_of(job.id, lease);
  MutexLock lock(mu_);
  attempts_.insert_or_assign(std::move(key),
                             Attempt{job.timeout_ms, job.started_at});
}

bool CoroutineDeadlines::past_timeout(const std::string& job_id,
                                      const std::optional<std::string>& lease,
                                      std::int64_t wall_time_ns) const {
  const std::string key = key_of(job_id, lease);
  Attempt attempt;
  {
    MutexLock lock(mu_);
    auto it = attempts_.find(key);
    if (it == attempts_.end()) return false;
    attempt = it->second;
  }
  return ran_past_timeout(attempt.timeout_ms, attempt.started_at, wall_time_ns,
                          ::tovrin::now_ms());
}

void CoroutineDeadlines::reported(const std::string& job_id,
                                  const std::optional<std::string>& lease) {
  const std::string key = key_of(job_id, lease);
  MutexLock lock(mu_);
  attempts_.erase(key);
}

}  // namespace tovrin::py::worker
