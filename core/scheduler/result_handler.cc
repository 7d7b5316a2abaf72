// SPDX-License-Identifier: Apache-2.0
// The result handler: turns the outcome of each job attempt into durable
// state. Successes are completed (a batch at a time), failures retried with
// back-off under the task's retry budget or dead-lettered, cancellations
// marked, durable sleeps acknowledged.
//
// Design
// - Fence. An outcome belongs to the attempt named by the job's dispatch
//   record (taken from the in-flight table, or from its recent entries for
//   a late or duplicate outcome): claim owner, attempt (the retry count at
//   dispatch) and epoch. The record becomes a ClaimFence that the one
//   storage write applying the outcome (complete, retry, dead-letter move,
//   cancel) checks in its own transaction, so a lost claim changes nothing
//   and is answered Superseded. An outcome with no record (a job this
//   scheduler never dispatched) is applied unfenced. A slept outcome is not
//   fenced: storage ended that attempt when it committed the sleep.
// - One write per outcome. The reads an outcome needs come before that
//   write and the side records after it (error history, metric, breaker),
//   each logged and swallowed when it fails. So an outcome whose write
//   fails, or is superseded, leaves nothing behind: the job stays Running
//   for the timeout and orphan sweeps, and the error is that input's
//   answer.
// - The handler keeps no state; it changes the in-flight table only
//   through track_result. Breakers are fed only for tasks configured with
//   one (the tick loop consults no other), which spares a storage read per
//   success.
#include <utility>

#include "core/log.h"
#include "core/scheduler/retry_backoff.h"
#include "core/scheduler/scheduler.h"

namespace tovrin::scheduler {

namespace {

constexpr const char* kTarget = "tovrin_core::scheduler::result_handler";

std::string queue_of(const std::optional<Job>& job) {
  return job ? job->queue : std::string();
}

}  // namespace

// The handler's steps: a friend of the scheduler, so they reach its storage
// handles and tables without widening its interface.
class ResultHandler {
 public:
  // Ends the job's dispatch and returns the fence of its attempt; none when
  // this scheduler has no record of the job. Cannot fail.
  // `maybe_workflow_step`, when given, is set from the record (true when
  // there is none).
  static std::optional<storage::ClaimFence> attempt_fence(
      Scheduler& s, const std::string& job_id,
      bool* maybe_workflow_step = nullptr) {
    return fence_of(s, job_id, s.track_result(job_id), maybe_workflow_step);
  }

  // The fence of a finished attempt from the record track_result returned
  // (none: the one a late outcome finds among the recent finishes).
  static std::optional<storage::ClaimFence> fence_of(
      Scheduler& s, const std::string& job_id,
      std::optional<DispatchRecord> record, bool* maybe_workflow_step) {
    if (!record) record = s.in_flight_.find(job_id);
    if (maybe_workflow_step != nullptr) {
      *maybe_workflow_step = !record || record->maybe_workflow_step;
    }
    if (!record) return std::nullopt;
    return storage::ClaimFence{std::move(record->claim_owner), record->attempt,
                               record->epoch};
  }

  static ResultOutcome superseded(std::string job_id,
                                  const storage::ClaimFence& fence) {
    TOVRIN_LOG_ERROR(kTarget,
                     "dropping superseded result for job " + job_id +
                         " from attempt " + std::to_string(fence.attempt) +
                         ": the job is proceeding under another claim");
    return ResultOutcome::superseded(std::move(job_id));
  }

  // A write's error as the outcome: a lost claim of a fenced attempt is
  // Superseded, anything else is returned.
  static Result<ResultOutcome> refused(
      CoreError error, std::string job_id,
      const std::optional<storage::ClaimFence>& fence) {
    if (fence && error.is_claim_lost()) {
      return superseded(std::move(job_id), *fence);
    }
    return error;
  }

  static const TaskConfig* config_of(const Scheduler& s,
                                     const std::string& task_name) {
    auto it = s.task_configs_.find(task_name);
    return it == s.task_configs_.end() ? nullptr : &it->second;
  }

  static bool has_breaker(const Scheduler& s, const std::string& task_name) {
    const TaskConfig* config = config_of(s, task_name);
    return config != nullptr && config->circuit_breaker.has_value();
  }

  static void breaker_success(Scheduler& s, const std::string& task_name) {
    if (!has_breaker(s, task_name)) return;
    Status fed = s.breakers_.record_success(task_name);
    if (!fed.ok()) {
      TOVRIN_LOG_ERROR(kTarget, "circuit breaker error for " + task_name +
                                    ": " + fed.error().message());
    }
  }

  static void breaker_failure(Scheduler& s, const std::string& task_name) {
    if (!has_breaker(s, task_name)) return;
    Status fed = s.breakers_.record_failure(task_name);
    if (!fed.ok()) {
      TOVRIN_LOG_ERROR(kTarget, "circuit breaker error for " + task_name +
                                    ": " + fed.error().message());
    }
  }

  static Status record_metric(const Scheduler& s, const std::string& task_name,
                              const std::string& job_id,
                              std::int64_t wall_time_ns, bool succeeded) {
    if (!s.storage_.history) {
      return CoreError::scheduler("the scheduler has no history store");
    }
    return s.storage_.history->record_metric(task_name, job_id, wall_time_ns, 0,
                                             succeeded, s.ns_);
  }

  static Result<ResultOutcome> failure(Scheduler& s, JobFailure f) {
    bool maybe_workflow_step = true;
    const std::optional<storage::ClaimFence> fence =
        attempt_fence(s, f.job_id, &maybe_workflow_step);
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                            s.storage_.jobs->get_job(f.job_id, s.ns_));
    // Settled without a write: the job has moved on from this attempt.
    if (fence && (!job || job->status != JobStatus::kRunning ||
                  job->retry_count != fence->attempt)) {
      return superseded(std::move(f.job_id), *fence);
    }

    const TaskConfig* config = config_of(s, f.task_name);
    bool dead = !f.should_retry || f.retry_count >= f.max_retries;
    std::optional<std::string> metadata;
    if (!dead && config != nullptr && config->retry_budget) {
      Result<bool> token = s.storage_.coordination->try_acquire_token(
          retry_budget_key(s.ns_, f.task_name), config->retry_budget->count,
          config->retry_budget->per_second);
      if (!token.ok()) {
        TOVRIN_LOG_ERROR(kSchedulerTarget, "retry budget check failed for " +
                                               f.task_name + ": " +
                                               token.error().message());
      } else if (!*token) {
        TOVRIN_LOG_WARN(kTarget, "retry budget exhausted for " + f.task_name +
                                     "; dead-lettering " + f.job_id);
        dead = true;
        metadata = std::string(kRetryBudgetExhaustedMetadata);
      }
    }

    Status applied = [&]() -> Status {
      if (dead) return s.dead_letter(f.job_id, f.error, job, metadata, fence);
      const std::int64_t due =
          retry_due_at(config, f.retry_count, s.clock_->now_ms(), *s.random_);
      return s.storage_.claims->retry_job(f.job_id, due, s.ns_, fence);
    }();
    if (!applied.ok()) {
      return refused(std::move(applied).error(), std::move(f.job_id), fence);
    }

    Status recorded = s.storage_.claims->record_error(f.job_id, f.retry_count,
                                                      f.error, s.ns_);
    if (!recorded.ok()) {
      TOVRIN_LOG_ERROR(kTarget, "failed to record error for job " + f.job_id +
                                    ": " + recorded.error().message());
    }
    Status metric =
        record_metric(s, f.task_name, f.job_id, f.wall_time_ns, false);
    if (!metric.ok()) {
      TOVRIN_LOG_ERROR(kTarget, "failed to record metric for job " + f.job_id +
                                    ": " + metric.error().message());
    }
    breaker_failure(s, f.task_name);
    ResultOutcome out = ResultOutcome::failed(
        dead ? OutcomeKind::kDead : OutcomeKind::kRetrying, std::move(f),
        queue_of(job));
    out.maybe_workflow_step = maybe_workflow_step;
    return out;
  }

  static Result<ResultOutcome> cancelled(Scheduler& s, JobCancelled c) {
    bool maybe_workflow_step = true;
    const std::optional<storage::ClaimFence> fence =
        attempt_fence(s, c.job_id, &maybe_workflow_step);
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                            s.storage_.jobs->get_job(c.job_id, s.ns_));
    Status marked = s.storage_.claims->mark_cancelled(c.job_id, s.ns_, fence);
    if (!marked.ok()) {
      if (!(fence && marked.error().is_claim_lost())) {
        TOVRIN_LOG_ERROR(kTarget,
                         "failed to mark job " + c.job_id +
                             " as cancelled: " + marked.error().message());
      }
      return refused(std::move(marked).error(), std::move(c.job_id), fence);
    }
    Status metric =
        record_metric(s, c.task_name, c.job_id, c.wall_time_ns, false);
    if (!metric.ok()) {
      TOVRIN_LOG_ERROR(kTarget, "failed to record metric for cancelled job " +
                                    c.job_id + ": " + metric.error().message());
    }
    ResultOutcome out = ResultOutcome::cancelled(std::move(c), queue_of(job));
    out.maybe_workflow_step = maybe_workflow_step;
    return out;
  }

  static Result<ResultOutcome> slept(Scheduler& s, JobSlept sleep) {
    (void)s.track_result(sleep.job_id);
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                            s.storage_.jobs->get_job(sleep.job_id, s.ns_));
    return ResultOutcome::slept(std::move(sleep), queue_of(job));
  }
};

std::vector<Result<ResultOutcome>> Scheduler::handle_results(
    std::vector<JobResult> results) {
  std::vector<std::optional<Result<ResultOutcome>>> slots(results.size());
  std::vector<storage::CompletedJob> batch;
  std::vector<std::size_t> batch_slots;
  std::vector<bool> batch_steps;
  // The successes leave the in-flight table together first.
  std::vector<std::string> success_ids;
  for (const JobResult& result : results) {
    if (const auto* success = std::get_if<JobSuccess>(&result)) {
      success_ids.push_back(success->job_id);
    }
  }
  std::vector<std::optional<DispatchRecord>> records =
      track_results(success_ids);
  std::size_t next_record = 0;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (auto* success = std::get_if<JobSuccess>(&results[i])) {
      bool maybe_workflow_step = true;
      std::optional<storage::ClaimFence> fence = ResultHandler::fence_of(
          *this, success->job_id, std::move(records[next_record++]),
          &maybe_workflow_step);
      batch_steps.push_back(maybe_workflow_step);
      batch.push_back(storage::CompletedJob{
          std::move(success->job_id), std::move(success->task_name),
          std::move(success->result), success->wall_time_ns, std::move(fence)});
      batch_slots.push_back(i);
    } else {
      slots[i].emplace(handle_result(std::move(results[i])));
    }
  }
  if (!batch.empty()) {
    Status done = storage_.claims->complete_batch(batch, ns_);
    if (done.ok()) {
      for (std::size_t k = 0; k < batch.size(); ++k) {
        storage::CompletedJob& job = batch[k];
        ResultHandler::breaker_success(*this, job.task_name);
        ResultOutcome out = ResultOutcome::completed(
            std::move(job.job_id), std::move(job.task_name), job.wall_time_ns);
        out.maybe_workflow_step = batch_steps[k];
        slots[batch_slots[k]].emplace(std::move(out));
      }
    } else {
      // One superseded success fails the whole batch too; each job's own
      // fence then sorts it out.
      TOVRIN_LOG_WARN(kTarget,
                      "batch complete failed; finalizing successes per job: " +
                          done.error().message());
      for (std::size_t k = 0; k < batch.size(); ++k) {
        Result<ResultOutcome> one = finalize_success(std::move(batch[k]));
        if (one.ok() && one.value().kind == OutcomeKind::kCompleted) {
          one.value().maybe_workflow_step = batch_steps[k];
        }
        slots[batch_slots[k]].emplace(std::move(one));
      }
    }
  }
  std::vector<Result<ResultOutcome>> out;
  out.reserve(slots.size());
  for (std::optional<Result<ResultOutcome>>& slot : slots) {
    // Every slot is filled above; an empty one would be a bug here, so it
    // is answered with an error rather than dropped.
    if (!slot) {
      out.emplace_back(
          CoreError::scheduler("result handler left an outcome unfilled"));
      continue;
    }
    out.push_back(std::move(*slot));
  }
  return out;
}

Result<ResultOutcome> Scheduler::handle_result(JobResult result) {
  if (auto* success = std::get_if<JobSuccess>(&result)) {
    bool maybe_workflow_step = true;
    std::optional<storage::ClaimFence> fence = ResultHandler::attempt_fence(
        *this, success->job_id, &maybe_workflow_step);
    Result<ResultOutcome> done = finalize_success(storage::CompletedJob{
        std::move(success->job_id), std::move(success->task_name),
        std::move(success->result), success->wall_time_ns, std::move(fence)});
    if (done.ok() && done.value().kind == OutcomeKind::kCompleted) {
      done.value().maybe_workflow_step = maybe_workflow_step;
    }
    return done;
  }
  if (auto* failure = std::get_if<JobFailure>(&result)) {
    return ResultHandler::failure(*this, std::move(*failure));
  }
  if (auto* cancelled = std::get_if<JobCancelled>(&result)) {
    return ResultHandler::cancelled(*this, std::move(*cancelled));
  }
  return ResultHandler::slept(*this, std::move(std::get<JobSlept>(result)));
}

Result<ResultOutcome> Scheduler::finalize_success(storage::CompletedJob done) {
  Status completed = storage_.claims->complete_job(
      done.job_id, std::move(done.result), ns_, done.fence);
  if (!completed.ok()) {
    if (completed.error().is(ErrorKind::kPermanent)) {
      // The store can never take this outcome (a result too large for it):
      // the attempt fails for good, with the store's reason, rather than
      // staying Running until it times out and runs again.
      JobFailure failure;
      failure.job_id = std::move(done.job_id);
      failure.task_name = std::move(done.task_name);
      failure.error = completed.error().message();
      failure.retry_count = done.fence ? done.fence->attempt : 0;
      failure.wall_time_ns = done.wall_time_ns;
      failure.should_retry = false;
      return ResultHandler::failure(*this, std::move(failure));
    }
    return ResultHandler::refused(std::move(completed).error(),
                                  std::move(done.job_id), done.fence);
  }
  Status cleared = storage_.claims->clear_execution_claim(done.job_id, ns_);
  if (!cleared.ok()) {
    TOVRIN_LOG_ERROR(kTarget, "failed to clear execution claim for job " +
                                  done.job_id + ": " +
                                  cleared.error().message());
  }
  Status metric = ResultHandler::record_metric(
      *this, done.task_name, done.job_id, done.wall_time_ns, true);
  if (!metric.ok()) {
    TOVRIN_LOG_ERROR(kTarget, "failed to record metric for job " + done.job_id +
                                  ": " + metric.error().message());
  }
  ResultHandler::breaker_success(*this, done.task_name);
  return ResultOutcome::completed(std::move(done.job_id),
                                  std::move(done.task_name), done.wall_time_ns);
}

Status Scheduler::dead_letter(const std::string& job_id,
                              const std::string& error,
                              const std::optional<Job>& job,
                              const std::optional<std::string>& metadata,
                              const std::optional<storage::ClaimFence>& fence) {
  if (job)
    return storage_.claims->move_to_dlq(*job, error, metadata, false, fence);
  TOVRIN_LOG_WARN(kTarget, "job " + job_id + " disappeared before DLQ move");
  Status cleared = storage_.claims->clear_execution_claim(job_id, ns_);
  if (!cleared.ok()) {
    TOVRIN_LOG_ERROR(kTarget, "failed to clear the claim of vanished job " +
                                  job_id + ": " + cleared.error().message());
  }
  return ok_status();
}

}  // namespace tovrin::scheduler
