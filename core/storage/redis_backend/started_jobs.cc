// SPDX-License-Identifier: Apache-2.0
#include "core/storage/redis_backend/started_jobs.h"

#include <utility>

namespace tovrin::storage::redis_backend {

void StartedJobs::put(const Job& job, std::string text) {
  MutexLock lock(mu_);
  if (jobs_.size() >= kCapacity) jobs_.clear();
  jobs_.insert_or_assign(job.id, StoredJob{job, std::move(text)});
}

std::vector<std::optional<StoredJob>> StartedJobs::take(
    const std::vector<std::string>& ids) {
  std::vector<std::optional<StoredJob>> out;
  out.reserve(ids.size());
  MutexLock lock(mu_);
  for (const std::string& id : ids) {
    auto it = jobs_.find(id);
    if (it == jobs_.end()) {
      out.emplace_back();
      continue;
    }
    out.emplace_back(std::move(it->second));
    jobs_.erase(it);
  }
  return out;
}

}  // namespace tovrin::storage::redis_backend
