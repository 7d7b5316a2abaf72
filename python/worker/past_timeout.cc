// SPDX-License-Identifier: Apache-2.0
#include "python/worker/past_timeout.h"

namespace tovrin::py::worker {

bool ran_past_timeout(std::int64_t timeout_ms, std::int64_t wall_time_ns) {
  // The division drops the partial millisecond, so with a timeout of 1000 an attempt of
  // 1,000,999,999 ns counts as 1000 and is not past it, while 1,001,000,000 ns is.
  return timeout_ms > 0 && wall_time_ns / 1'000'000 > timeout_ms;
}

std::string CoroutineDeadlines::key_of(
    const std::string& job_id, const std::optional<std::string>& lease) {
  std::string key = job_id;
  key.push_back('\0');
  // An absent lease gives the same key as an empty one.
  if (lease) key += *lease;
  return key;
}

void CoroutineDeadlines::submitted(const Job& job,
                                   const std::optional<std::string>& lease) {
  std::string key = key_of(job.id, lease);
  MutexLock lock(mu_);
  // Submitting the same id and lease again replaces the stored timeout.
  attempts_.insert_or_assign(std::move(key), job.timeout_ms);
}

bool CoroutineDeadlines::past_timeout(const std::string& job_id,
                                      const std::optional<std::string>& lease,
                                      std::int64_t wall_time_ns) const {
  const std::string key = key_of(job_id, lease);
  std::int64_t timeout_ms = 0;
  {
    MutexLock lock(mu_);
    auto it = attempts_.find(key);
    // Ask before reported() erases the entry; afterwards the answer is false however long the
    // attempt ran.
    if (it == attempts_.end()) return false;
    timeout_ms = it->second;
  }
  return ran_past_timeout(timeout_ms, wall_time_ns);
}

void CoroutineDeadlines::reported(const std::string& job_id,
                                  const std::optional<std::string>& lease) {
  const std::string key = key_of(job_id, lease);
  MutexLock lock(mu_);
  // Erasing a key that is not there does nothing, so a repeated report is harmless.
  attempts_.erase(key);
}

}  // namespace tovrin::py::worker
