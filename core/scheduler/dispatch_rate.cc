// SPDX-License-Identifier: Apache-2.0
// The two gates between a dequeued job and the pool: CoDel shedding per
// queue and the dispatch decision (queue bucket, task breaker, task bucket).
#include <string>
#include <utility>

#include "core/log.h"
#include "core/scheduler/scheduler.h"

namespace tovrin::scheduler {

// Decides what becomes of dequeued jobs. codel_check takes a batch, moves jobs that waited too
// long to the dead letters and returns the rest; check_dispatch_rate takes one job and answers
// with a decision, turning to dispatch_backoff when a rate limit has no token. CoDel state lives
// in this Scheduler under codel_mu_, while the tokens come from the store's coordination, so a
// store error can end either check without a result.
DispatchDecision dispatch_backoff(bool drop_mode, std::string_view subject) {
  if (!drop_mode) return DispatchDecision::defer(kRateDeferMs);
  return DispatchDecision::drop(
      "rate_limit: " + std::string(subject) +
      " is over its dispatch rate limit, and its on_excess is drop");
}

// On success `jobs` is left for the returned vector; on an error it holds the jobs not shed, which
// the caller still has to deal with.
Result<std::vector<Job>> Scheduler::codel_check(std::vector<Job>& jobs,
                                                std::int64_t now) {
  if (codel_settings_.empty()) return std::move(jobs);
  std::vector<Job> kept;
  kept.reserve(jobs.size());
  MutexLock lock(codel_mu_);
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& job = jobs[i];
    auto settings = codel_settings_.find(job.queue);
    if (settings == codel_settings_.end()) {
      kept.push_back(std::move(job));
      continue;
    }
    const std::int64_t sojourn = codel_sojourn(now, job.scheduled_at);
    // The first job of a queue creates its state, which then carries over from batch to batch.
    CodelState& state = codel_state_[job.queue];
    if (!codel_should_shed(state, settings->second, sojourn, now)) {
      kept.push_back(std::move(job));
      continue;
    }
    Status moved = storage_.claims->move_to_dlq(
        job, codel_message(sojourn, settings->second.target_ms),
        std::string(kCodelMetadata), true);
    if (!moved.ok()) {
      // The undecided jobs stay with the caller (this one first), and so do
      // the kept ones: every job of the batch is still Running unclaimed.
      std::vector<Job> left;
      // For a batch A, B, C, D with A kept, B shed and C refused by the store, `jobs` becomes A,
      // C, D.
      left.reserve(jobs.size() - i + kept.size());
      for (Job& k : kept) left.push_back(std::move(k));
      for (std::size_t j = i; j < jobs.size(); ++j) {
        left.push_back(std::move(jobs[j]));
      }
      jobs = std::move(left);
      return std::move(moved).error();
    }
    TOVRIN_LOG_WARN(kPollerTarget, "codel shed " + job.id + " on queue '" +
                                       job.queue + "' (sojourn " +
                                       std::to_string(sojourn) + "ms)");
  }
  // What remains in `jobs` is moved from or already dead-lettered, so it must not be used again.
  jobs.clear();
  return kept;
}

Result<DispatchDecision> Scheduler::check_dispatch_rate(const Job& job) {
  auto task = task_configs_.find(job.task_name);
  const TaskConfig* config =
      task == task_configs_.end() ? nullptr : &task->second;
  // The task's setting also governs the queue's limit below; a task without a config is deferred.
  const bool drop_mode = config != nullptr && config->on_excess_drop;

  auto queue = queue_configs_.find(job.queue);
  if (queue != queue_configs_.end() && queue->second.rate_limit) {
    const RateSpec& rate = *queue->second.rate_limit;
    // The "queue:" prefix keeps a queue's bucket apart from that of a task with the same name.
    TOVRIN_ASSIGN_OR_RETURN(
        bool token, storage_.coordination->try_acquire_token(
                        "queue:" + job.queue, rate.count, rate.per_second));
    if (!token) return dispatch_backoff(drop_mode, "queue '" + job.queue + "'");
  }
  if (config == nullptr) return DispatchDecision::allow();
  // The breaker comes before the task's bucket, so a job it refuses spends no task token.
  if (config->circuit_breaker) {
    TOVRIN_ASSIGN_OR_RETURN(bool allowed, breakers_.allow(job.task_name));
    // A breaker refusal defers even in drop mode.
    if (!allowed) return DispatchDecision::defer(kBreakerDeferMs);
  }
  if (config->rate_limit) {
    TOVRIN_ASSIGN_OR_RETURN(
        bool token,
        storage_.coordination->try_acquire_token(
            job.task_name, config->rate_limit->count,
            config->rate_limit->per_second));
    if (!token) {
      return dispatch_backoff(drop_mode, "task '" + job.task_name + "'");
    }
  }
  return DispatchDecision::allow();
}

}  // namespace tovrin::scheduler
