// SPDX-License-Identifier: Apache-2.0
// Jobs whose give-back the store refused: a job the worker claimed and
// never started stays Running under this worker's claim while the store
// refuses to take it back (held_outcomes.h). It does not wait there idle:
// - Runs here. The claim is still this worker's, so once a slot of the
//   job's kind is free the tick loop sends the job to the pool under that
//   claim (run_held_here), before anything new is claimed.
// - At a stop, what the store still refuses is left to the next worker:
//   the job's claim moves to the unstarted owner ("unstarted-" + this
//   worker's owner), which no live worker holds, and each such job is
//   named in the log (drop_held).
// - So does a stop's give-back of a job whose payload stayed in the store,
//   on a store where giving it back writes that payload again (SQLite
//   rebuilds the whole row under its write lock: seconds for a large one,
//   which no deadline cuts short): no give-back is tried
//   (give_back_dispatched, leave_to_recovery).
// - The recovery of the next worker (maintenance.cc) takes such a claim
//   over and gives the job back uncharged (give_back_unstarted), held in
//   its turn while the store refuses: no sweep charges an attempt that
//   never started.
#include <limits>
#include <utility>

#include "core/log.h"
#include "core/scheduler/scheduler.h"

namespace tovrin::scheduler {

namespace {

constexpr const char* kTarget = "tovrin_core::scheduler::result_handler";

// Whether enough of the job's timeout is left for it to start now: its
// timeout counts in the store from the claim, and a job that starts late in
// it would be failed as timed out for an attempt it hardly had. Half of it,
// as a job claimed ahead waits at most a quarter of it.
bool time_left_to_run(const Job& job, std::int64_t now) {
  if (job.timeout_ms <= 0 || !job.started_at) return true;
  const std::int64_t left =
      sat_sub(sat_add(*job.started_at, job.timeout_ms), now);
  return left >= job.timeout_ms / 2;
}

// "a, b, c": every id, so an operator can find each job the line is about.
std::string joined(const std::vector<std::string>& ids) {
  std::string out;
  for (const std::string& id : ids) out += (out.empty() ? "" : ", ") + id;
  return out;
}

}  // namespace

bool Scheduler::is_coroutine_task(const std::string& task_name) {
  if (!has_coroutines_.load()) return false;
  MutexLock lock(coroutine_mu_);
  return coroutine_tasks_.count(task_name) > 0;
}

bool Scheduler::run_held_here(const sync::Sender<Job>& dispatch,
                              std::int64_t now) {
  if (!held_.holds_give_backs_to_run()) return false;
  std::uint64_t channel = dispatch.free_slots();
  if (channel == 0) return false;
  // The slots free now, by kind: the jobs in flight already hold the rest.
  constexpr std::uint64_t kAny = std::numeric_limits<std::uint64_t>::max();
  const Rooms r = rooms();
  std::uint64_t threads = r.limited ? r.free_of_kind[0] : kAny;
  std::uint64_t coroutines = r.limited ? r.free_of_kind[1] : kAny;
  const bool one_kind = !r.by_kind;
  std::vector<HeldOutcome> taken =
      held_.take_give_backs([&](const GiveBackWrite& back) {
        if (!back.may_run_here || channel == 0) return false;
        std::uint64_t& free =
            one_kind || !back.coroutine ? threads : coroutines;
        if (free == 0) return false;
        if (free != kAny) --free;
        --channel;
        return true;
      });
  if (taken.empty()) return false;
  const std::int64_t mono = monotonic_->now_ms();
  std::vector<Job> outbox;
  std::vector<std::string> sent;
  for (HeldOutcome& held : taken) {
    auto& back = std::get<GiveBackWrite>(held.write);
    const storage::ClaimFence& fence = *held.fence;
    Result<std::optional<Job>> read = storage_.jobs->get_job_state(back.job_id, ns_);
    const bool ours = read.ok() && read.value() &&
                      read.value()->status == JobStatus::kRunning &&
                      read.value()->retry_count == fence.attempt;
    Result<bool> lost =
        ours ? storage_.claims->verify_execution_claim(
                   back.job_id, fence.owner, fence.attempt, fence.epoch, ns_)
             : Result<bool>(false);
    if (!read.ok() || !lost.ok()) {
      // Looked at again on a later pass.
      held_.hold(std::move(held), mono, /*again=*/true);
      continue;
    }
    if (!ours || lost.value()) {
      // The attempt ended or moved on meanwhile (the give-back went
      // through with its reply lost, a cancel, another worker's recovery
      // during a stall): neither to give back nor to run.
      held_.settled(back.job_id);
      continue;
    }
    Job& job = *read.value();
    const bool coroutine = is_coroutine_task(job.task_name);
    if (coroutine != back.coroutine) {
      // Counted on the other kind's slots (a give-back of a job that never
      // reached the pool): looked at again with its kind.
      back.coroutine = coroutine;
      held_.hold(std::move(held), mono, /*again=*/true);
      continue;
    }
    if (!time_left_to_run(job, now)) {
      // Too late in its timeout to start: it only goes back.
      back.may_run_here = false;
      held_.hold(std::move(held), mono, /*again=*/true);
      continue;
    }
    std::optional<std::int64_t> epoch = fence.epoch;
    if (fence.owner != claim_owner_) {
      // A job a recovery took over stays under this worker's unstarted
      // claim until it is back or starts: its claim becomes an ordinary
      // one now, as its slot is free, so its outcome and a crash during
      // its run charge the attempt.
      Result<std::optional<std::int64_t>> moved =
          storage_.claims->reclaim_execution(back.job_id, fence.owner,
                                             claim_owner_);
      if (!moved.ok()) {
        held_.hold(std::move(held), mono, /*again=*/true);
        continue;
      }
      if (!moved.value()) {
        held_.settled(back.job_id);
        continue;
      }
      epoch = *moved.value();
    }
    held_.settled(back.job_id);
    track_dispatch(job.id, job.task_name, fence.attempt, epoch,
                   /*maybe_workflow_step=*/true, job.payload_in_store);
    sent.push_back(job.id);
    outbox.push_back(std::move(job));
  }
  if (outbox.empty()) return false;
  TOVRIN_LOG_INFO(kPollerTarget,
                  "running " + std::to_string(sent.size()) +
                      (sent.size() == 1 ? " job" : " jobs") +
                      " here whose give-back the store refused (the claim is "
                      "still this worker's): " +
                      joined(sent));
  // What the channel does not take is untracked and given back again
  // (held again while the store refuses).
  return flush_outbox(outbox, now, dispatch) > 0;
}

Status Scheduler::give_back_unstarted(const Job& job, std::int64_t epoch,
                                      const std::string& owner) {
  std::vector<HeldOutcome> back;
  back.push_back(give_back_write(job.id, job.retry_count, epoch,
                                 clock_->now_ms(),
                                 is_coroutine_task(job.task_name), &owner));
  return make_give_backs(std::move(back));
}

void Scheduler::leave_unstarted_at_stop() {
  std::vector<std::string> unstarted_ids = mark_unstarted_at_stop();
  if (unstarted_ids.empty()) return;
  // Then back to Pending, all in one write, whatever the pool is doing with
  // them (a large payload's read, a decode, a wait for a slot or the GIL):
  // none of them can start now, and the stop waits for none of that.
  give_back_dispatched(unstarted_ids, clock_->now_ms(), /*told=*/true)
      .ignore_error();
}

std::vector<std::string> Scheduler::mark_unstarted_at_stop() {
  MutexLock lock(stop_marks_mu_);
  // The give-backs that come after these marks make their own writes.
  marks_to_come_ = false;
  const std::string unstarted = kUnstartedClaimOwnerPrefix + claim_owner_;
  std::size_t moved = 0;
  std::optional<CoreError> failed;
  std::vector<std::string> ids;
  for (const auto& [id, record] : in_flight_.close_starts()) {
    ids.push_back(id);
    if (record.claim_owner != claim_owner_) continue;  // moved already
    Result<std::optional<std::int64_t>> epoch =
        storage_.claims->reclaim_execution(id, claim_owner_, unstarted);
    if (!epoch.ok()) {
      // Past the deadline every later call fails at once as well.
      if (!failed) failed = epoch.error();
      continue;
    }
    // No claim of this worker's: the job went back or moved on meanwhile.
    if (!epoch.value()) continue;
    ++moved;
    if (in_flight_.move_claim(id, record.epoch, unstarted, *epoch.value())) {
      leases_.insert(id, encode_lease(*epoch.value()));
    }
  }
  if (moved > 0) {
    TOVRIN_LOG_DEBUG(kTarget, "the stop marked " + std::to_string(moved) +
                                  " claims of unstarted jobs unstarted");
  }
  if (failed) {
    TOVRIN_LOG_STORE_ERROR(
        reach(), log::Level::kWarn, kTarget, *failed,
        "the stop could not mark every unstarted job's claim unstarted; "
        "those not given back are left to recovery: " +
            failed->message());
  }
  return ids;
}

Result<bool> Scheduler::leave_unstarted(const HeldOutcome& back) {
  const std::string& id = held_job_id(back);
  const storage::ClaimFence& fence = *back.fence;
  // Only the claim of the attempt given back: a job that went back and was
  // claimed again since (a give-back whose reply was lost) keeps its claim.
  TOVRIN_ASSIGN_OR_RETURN(
      bool lost, storage_.claims->verify_execution_claim(
                     id, fence.owner, fence.attempt, fence.epoch, ns_));
  if (lost) return false;
  // Moved there already (at the stop's start, or by a recovery).
  if (fence.owner.starts_with(kUnstartedClaimOwnerPrefix)) return true;
  TOVRIN_ASSIGN_OR_RETURN(
      std::optional<std::int64_t> moved,
      storage_.claims->reclaim_execution(
          id, claim_owner_, kUnstartedClaimOwnerPrefix + claim_owner_));
  return moved.has_value();
}

void Scheduler::drop_held() {
  std::vector<std::string> outcomes;
  std::vector<HeldOutcome> give_backs, leaves;
  for (HeldOutcome& h : held_.take_all()) {
    if (const auto* back = std::get_if<GiveBackWrite>(&h.write)) {
      (back->leave_only ? leaves : give_backs).push_back(std::move(h));
      continue;
    }
    outcomes.push_back(held_job_id(h));
    held_.settled(outcomes.back());
  }
  // The give-backs once more, whatever their back-off: the store may take
  // them now. Those it refuses again are held again.
  make_give_backs(std::move(give_backs)).ignore_error();
  if (!outcomes.empty()) {
    TOVRIN_LOG_ERROR(kTarget, "the stop ended with " +
                                  std::to_string(outcomes.size()) +
                                  " outcomes the store had not taken; those "
                                  "jobs are left Running for recovery: " +
                                  joined(outcomes));
  }
  leave_to_recovery(std::move(leaves), kTooLargeAtStop);
  leave_to_recovery(held_.take_all(), "the store refusing to take them back");
}

void Scheduler::leave_to_recovery(std::vector<HeldOutcome> backs,
                                  std::string_view why, bool hold_refused) {
  std::vector<std::string> left, not_left;
  const std::int64_t mono = monotonic_->now_ms();
  for (HeldOutcome& h : backs) {
    const std::string id = held_job_id(h);
    // Taken from the held ones: settled, or held again below.
    const bool was_held = h.failures > 0;
    Result<bool> moved = leave_unstarted(h);
    if (!moved.ok() && hold_refused) {
      // A small write the store refused for now (past a deadline of 0,
      // any other writer's lock refuses it at once): the stop's last
      // writes, which may wait a little, try it again.
      auto& back = std::get<GiveBackWrite>(h.write);
      back.leave_only = true;
      back.may_run_here = false;
      held_.hold(std::move(h), mono, was_held);
      continue;
    }
    if (was_held) held_.settled(id);
    if (!moved.ok()) {
      not_left.push_back(id);
    } else if (moved.value()) {
      left.push_back(id);
    }
  }
  if (!left.empty()) {
    TOVRIN_LOG_WARN(kTarget, "the stop left " + std::to_string(left.size()) +
                                 (left.size() == 1 ? " job" : " jobs") +
                                 " Running unstarted, " + std::string(why) +
                                 "; the next worker's recovery gives them "
                                 "back uncharged: " +
                                 joined(left));
  }
  if (!not_left.empty()) {
    TOVRIN_LOG_ERROR(kTarget,
                     "the stop ended with " + std::to_string(not_left.size()) +
                         " give-backs of unstarted jobs the store had not "
                         "taken; those jobs are left Running for recovery: " +
                         joined(not_left));
  }
}

}  // namespace tovrin::scheduler
