// SPDX-License-Identifier: Apache-2.0
// Jobs the pool cannot run at all: moved to the dead letters as they stand,
// uncharged, so that retry_dead brings them back once the cause is mended.
#include "core/log.h"
#include "core/scheduler/scheduler.h"

namespace tovrin::scheduler {

// Takes dispatched jobs that could not be run out of this worker's hands. A failed handoff is
// tallied per job and the job given back with a delay, until the counted failures reach the limit
// and it goes to the dead letters instead. That move is made under the job's own claim, and if the
// store fails it, the job is given back. Both methods do nothing for a job that in_flight_ does
// not report as dispatched.
void Scheduler::end_unrunnable(const std::string& job_id,
                               const std::string& why) {
  // Stays in scope until the method returns, so it spans the read, the move and the fallback
  // give-back alike.
  const storage::StorageWaitBound bounded(stop_deadline_);
  const std::optional<DispatchRecord> record = in_flight_.find(job_id);
  if (!record || !in_flight_.dispatched(job_id)) return;
  const storage::ClaimFence fence{record->claim_owner, record->attempt,
                                  record->epoch};
  // Its state only: a payload left in the store is copied inside the store.
  Result<std::optional<Job>> read = storage_.jobs->get_job_state(job_id, ns_);
  // Folds three outcomes into one status: a failed read counts as a failed move, a job no longer
  // in the store counts as success with nothing moved, and otherwise the move's own result stands.
  Status moved = [&]() -> Status {
    if (!read.ok()) return read.error();
    if (!read.value()) return ok_status();  // finished elsewhere meanwhile
    return storage_.claims->move_to_dlq(*read.value(), why, std::nullopt,
                                        false, fence);
  }();
  if (!moved.ok()) {
    TOVRIN_LOG_STORE_ERROR(
        reach(), log::Level::kWarn, kPollerTarget, moved.error(),
        "could not move job " + job_id +
            ", which cannot run here, to the dead "
            "letters: " +
            moved.error().message() + "; giving it back instead");
    Status back = give_back_dispatched(job_id, clock_->now_ms());
    if (!back.ok()) {
      TOVRIN_LOG_WARN(kPollerTarget, "could not give job " + job_id +
                                         " back: " + back.error().message());
    }
    return;
  }
  // Reached for a moved job and for one that was gone; only the first is logged. An ok status here
  // implies the read succeeded, so read.value() may be used.
  track_result(job_id);
  if (!read.value()) return;  // finished elsewhere meanwhile
  TOVRIN_LOG_ERROR(kPollerTarget,
                   "job " + job_id + " (task '" + read.value()->task_name +
                       "') cannot run: " + why +
                       "; moved to the dead letters uncharged, from which "
                       "retry_dead brings it back");
}

void Scheduler::handoff_failed(const std::string& job_id,
                               const std::string& why) {
  if (!in_flight_.dispatched(job_id)) return;
  // A runner ended by the stop says nothing of the job.
  const bool counts = !stopping_by_deadline();
  const PayloadReadFailures::Tally tally =
      handoff_failures_.failed(job_id, counts, monotonic_->now_ms());
  if (tally.counted >= kHandoffFailuresBeforeGivingUp) {
    // The tally was returned by value, so its count is still there for the message below.
    handoff_failures_.forget(job_id);
    end_unrunnable(job_id, "the prefork child it was handed to ended " +
                               std::to_string(tally.counted) +
                               " times in a row before its body began (the "
                               "last: " +
                               why +
                               "); its payload may end or hang the "
                               "interpreter that decodes it");
    return;
  }
  TOVRIN_LOG_WARN(kPollerTarget,
                  "giving job " + job_id + " back uncharged: " + why);
  // The delay follows in_row, while giving up above is decided by counted, which leaves out
  // failures during a stop.
  const std::int64_t delay = PayloadReadFailures::delay_ms(tally.in_row);
  Status back = give_back_dispatched(std::span<const std::string>(&job_id, 1),
                                     clock_->now_ms(), delay, delay / 2);
  if (!back.ok()) {
    TOVRIN_LOG_WARN(kPollerTarget, "could not give job " + job_id +
                                       " back: " + back.error().message());
  }
}

}  // namespace tovrin::scheduler
