// SPDX-License-Identifier: Apache-2.0
#include "core/scheduler/held_outcomes.h"

#include <algorithm>
#include <utility>

#include "core/clock.h"

namespace tovrin::scheduler {

// Queues writes the store refused and hands them out again for another try. hold stamps the retry
// time and appends at the back; the take methods move entries out, and the caller then reports
// each one through hold with `again` or through settled. The counts in jobs_ outlive the queue
// entries, so holds stays true while a taken write is being applied.
const std::string& held_job_id(const HeldOutcome& held) {
  if (const auto* back = std::get_if<GiveBackWrite>(&held.write)) {
    return back->job_id;
  }
  return job_id_of(std::get<JobResult>(held.write));
}

void HeldOutcomes::hold(HeldOutcome outcome, std::int64_t now_ms,
                        bool again) {
  // Read before the count goes up, so the waits run 50, 100, 200, 400, 800, then 1000 ms (50 << 5
  // is 1600, capped). The limit of 16 keeps the shift in range for any count.
  const std::uint32_t doublings = std::min<std::uint32_t>(outcome.failures, 16);
  ++outcome.failures;
  outcome.retry_at_ms = sat_add(
      now_ms, std::min(kHeldRetryMaxMs, kHeldRetryFirstMs << doublings));
  MutexLock lock(mu_);
  // Must come before the move below, which may empty the id. A write held again still has its
  // first count.
  if (!again) ++jobs_[held_job_id(outcome)];
  queue_.push_back(std::move(outcome));
}

std::vector<HeldOutcome> HeldOutcomes::take_due(std::int64_t now_ms) {
  {
    MutexLock lock(mu_);
    // The lock ends with this block because take_all locks mu_ itself; a write held in between is
    // taken too.
    if (queue_.empty() || queue_.front().retry_at_ms > now_ms) return {};
  }
  return take_all();
}

std::vector<HeldOutcome> HeldOutcomes::take_all() {
  std::vector<HeldOutcome> out;
  MutexLock lock(mu_);
  out.reserve(queue_.size());
  for (HeldOutcome& held : queue_) out.push_back(std::move(held));
  queue_.clear();
  return out;
}

std::vector<HeldOutcome> HeldOutcomes::take_give_backs(
    const std::function<bool(const GiveBackWrite&)>& take) {
  std::vector<HeldOutcome> out;
  MutexLock lock(mu_);
  std::deque<HeldOutcome> kept;
  for (HeldOutcome& held : queue_) {
    const auto* back = std::get_if<GiveBackWrite>(&held.write);
    if (back != nullptr && take(*back)) {
      out.push_back(std::move(held));
    } else {
      kept.push_back(std::move(held));
    }
  }
  queue_.swap(kept);
  return out;
}

void HeldOutcomes::settled(const std::string& job_id) {
  MutexLock lock(mu_);
  auto it = jobs_.find(job_id);
  // One job may have several writes held, so its entry goes only with the last of them.
  if (it != jobs_.end() && --it->second == 0) jobs_.erase(it);
}

bool HeldOutcomes::holds(const std::string& job_id) const {
  MutexLock lock(mu_);
  return jobs_.count(job_id) > 0;
}

std::size_t HeldOutcomes::size() const {
  MutexLock lock(mu_);
  return queue_.size();
}

bool HeldOutcomes::holds_outcomes() const {
  MutexLock lock(mu_);
  return std::any_of(queue_.begin(), queue_.end(), [](const HeldOutcome& h) {
    return std::holds_alternative<JobResult>(h.write);
  });
}

bool HeldOutcomes::holds_give_backs_to_run() const {
  MutexLock lock(mu_);
  return std::any_of(queue_.begin(), queue_.end(), [](const HeldOutcome& h) {
    const auto* back = std::get_if<GiveBackWrite>(&h.write);
    return back != nullptr && back->may_run_here;
  });
}

std::optional<std::int64_t> HeldOutcomes::next_due() const {
  MutexLock lock(mu_);
  if (queue_.empty()) return std::nullopt;
  return queue_.front().retry_at_ms;
}

}  // namespace tovrin::scheduler
