// SPDX-License-Identifier: Apache-2.0
// The start gate's look at the store: a job that waited long between its
// claim and its start may no longer be this worker's.
#include "core/log.h"
#include "core/scheduler/scheduler.h"
#include "core/storage/worker_reaper.h"

namespace tovrin::scheduler {

std::int64_t Scheduler::claim_check_after_ms() {
  return storage::worker_dead_after_ms() / 2;
}

bool Scheduler::start_reads_store(const std::string& job_id) const {
  const std::optional<std::int64_t> tracked = in_flight_.tracked_at(job_id);
  // Not in flight (the gate refuses it), or a short wait: no other worker
  // can have counted this one dead since the claim. A stop moves the claims
  // of its unstarted jobs and gives them back itself; its gate refuses
  // them anyway.
  return tracked &&
         monotonic_->now_ms() - *tracked >= claim_check_after_ms() &&
         !stopping_by_deadline();
}

bool Scheduler::still_claimed(const std::string& job_id) {
  if (!start_reads_store(job_id)) return true;
  const std::optional<std::int64_t> tracked = in_flight_.tracked_at(job_id);
  const std::int64_t waited =
      tracked ? monotonic_->now_ms() - *tracked : std::int64_t{0};
  const std::optional<DispatchRecord> record = in_flight_.find(job_id);
  if (!record) return true;
  const storage::StorageWaitBound bounded(stop_deadline_);
  Result<bool> lost = storage_.claims->verify_execution_claim(
      job_id, record->claim_owner, record->attempt, record->epoch, ns_);
  if (!lost.ok() || !lost.value()) return true;
  track_result(job_id);
  TOVRIN_LOG_INFO(kPollerTarget,
                  "dropping job " + job_id +
                      ": its claim was superseded before it started (it "
                      "waited " +
                      std::to_string(waited / 1000) +
                      " s here, long enough for another worker to take it "
                      "over)");
  return false;
}

}  // namespace tovrin::scheduler
