// SPDX-License-Identifier: Apache-2.0
#include "core/storage/redis_backend/started_jobs.h"

#include <utility>

namespace tovrin::storage::redis_backend {

void StartedJobs::put(const Job& job, std::string text) {
  MutexLock lock(mu_);
  if (text.size() > kMaxJobBytes) {
    // Not kept; an entry of an earlier attempt goes too.
    auto old = jobs_.find(job.id);
    if (old != jobs_.end()) {
      bytes_ -= old->second.text.size();
      jobs_.erase(old);
    }
    return;
  }
  // The check precedes the insert and still counts an entry about to be replaced, so a put at 4096
  // entries empties the table even when its id is already there.
  if (jobs_.size() >= kCapacity || bytes_ + text.size() > kMaxBytes) {
    jobs_.clear();
    bytes_ = 0;
  }
  bytes_ += text.size();
  auto [it, fresh] = jobs_.try_emplace(job.id);
  // try_emplace leaves an existing entry as it was, so its old size comes off before the
  // overwrite: 300 bytes replacing 100 add 200.
  if (!fresh) bytes_ -= it->second.text.size();
  it->second = StoredJob{job, std::move(text)};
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
    // Subtract before the move, which may empty the text. An id listed twice gets its entry once,
    // then none.
    bytes_ -= it->second.text.size();
    out.emplace_back(std::move(it->second));
    jobs_.erase(it);
  }
  return out;
}

}  // namespace tovrin::storage::redis_backend
