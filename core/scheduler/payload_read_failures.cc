// SPDX-License-Identifier: Apache-2.0
#include "core/scheduler/payload_read_failures.h"

#include <algorithm>

namespace tovrin::scheduler {

namespace {
constexpr std::int64_t kFirstDelayMs = 500;
constexpr std::int64_t kMaxDelayMs = 60'000;
}  // namespace

PayloadReadFailures::Tally PayloadReadFailures::failed(
    const std::string& job_id, bool counts, std::int64_t now_ms) {
  MutexLock lock(mu_);
  auto found = jobs_.find(job_id);
  if (found == jobs_.end()) {
    // Only an id not yet in the table can evict another, so a repeat failure never costs a job its
    // tally. The scan is linear but covers at most 256 entries.
    if (jobs_.size() >= kMaxTracked) {
      jobs_.erase(std::min_element(
          jobs_.begin(), jobs_.end(), [](const auto& a, const auto& b) {
            return a.second.last_ms < b.second.last_ms;
          }));
    }
    found = jobs_.emplace(job_id, Entry{}).first;
  }
  Entry& entry = found->second;
  ++entry.tally.in_row;
  if (counts) ++entry.tally.counted;
  entry.last_ms = now_ms;
  return entry.tally;
}

void PayloadReadFailures::forget(const std::string& job_id) {
  MutexLock lock(mu_);
  // Erasing an id that was never recorded does nothing, so load_payload can call this after every
  // successful read.
  jobs_.erase(job_id);
}

std::size_t PayloadReadFailures::size() const {
  MutexLock lock(mu_);
  return jobs_.size();
}

std::int64_t PayloadReadFailures::delay_ms(std::uint32_t in_row) {
  std::int64_t delay = kFirstDelayMs;
  // Stopping at the cap bounds the doublings at seven, so a huge in_row cannot overflow: 1 gives
  // 500, 7 gives 32000, 8 reaches 64000 and is cut to 60000.
  for (std::uint32_t i = 1; i < in_row && delay < kMaxDelayMs; ++i) delay *= 2;
  return std::min(delay, kMaxDelayMs);
}

}  // namespace tovrin::scheduler
