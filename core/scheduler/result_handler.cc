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
// - The lease. A pool stamps each outcome with the lease of the dispatch
//   it ran under. Such an outcome ends only that dispatch: when the job was
//   failed meanwhile (the timeout sweep) and dispatched again, the table
//   holds the newer epoch, the outcome is Superseded at once, and the
//   newer attempt keeps its record, its lease and its claim. (Matching by
//   job id alone let the old attempt's success take the new record as its
//   fence, which the store then passed.)
// - One write per outcome. The reads an outcome needs come before that
//   write and the side records after it (error history, metric, breaker),
//   each logged and swallowed when it fails. So an outcome whose write
//   fails, or is superseded, leaves nothing behind.
// - Held outcomes. When the store refuses that write for now (a transient
//   error: full, restarting, unreachable) the attempt still ran: the
//   outcome is held with its fence (held_outcomes.h) and applied again,
//   oldest first, until the store takes it; the job stays Running under
//   this worker's claim meanwhile, and the timeout sweeps leave it (this
//   worker's, and another live worker's, see maintenance.h). The
//   single-outcome path (the sweeps' own failures) holds nothing: the
//   sweep comes round again.
// - The handler keeps no state of its own beyond the held outcomes; it
//   changes the in-flight table only through track_removals. Breakers are fed only for tasks configured with
//   one (the tick loop consults no other), which spares a storage read per
//   success.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "core/failure_text.h"
#include "core/log.h"
#include "core/scheduler/retry_backoff.h"
#include "core/scheduler/scheduler.h"
#include "core/sync/thread_name.h"

namespace tovrin::scheduler {

namespace {

constexpr const char* kTarget = "tovrin_core::scheduler::result_handler";

// Nanoseconds as seconds with three decimals and the unit: "25.104s".
std::string seconds_text(std::int64_t ns) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3fs", static_cast<double>(ns) / 1e9);
  return text;
}

std::string queue_of(const std::optional<Job>& job) {
  return job ? job->queue : std::string();
}

// An outcome ready to apply: the result, the fence of the attempt it
// answers (none: unfenced) or the finding that it answers a superseded one.
struct Prepared {
  JobResult result;
  std::optional<storage::ClaimFence> fence;
  bool maybe_workflow_step = true;
  bool superseded = false;
  // The timeout sweep failed the attempt before this outcome of it came.
  bool swept = false;
};

// Settles the outcomes of `ids` in the in-flight table as the handler's
// call ends, on every way out: until then the timeout sweep leaves their
// jobs to them.
struct SettleOnExit {
  InFlightTable& table;
  const std::vector<std::string>& ids;
  ~SettleOnExit() { table.settled(ids); }
};

}  // namespace

// The handler's steps: a friend of the scheduler, so they reach its storage
// handles and tables without widening its interface.
class ResultHandler {
 public:
  // Ends the dispatch each result answers and finds the fence of its
  // attempt. A result that carries a lease belongs to that dispatch only: a
  // job in flight under another epoch stays in flight, and the result is
  // superseded. Without a lease (the sweeps' made-up failures) the job's
  // current dispatch is taken. The dispatches stay settling until the
  // caller has applied the outcomes (SettleOnExit). `ids` receives the
  // results' job ids. Cannot fail.
  static std::vector<Prepared> prepare(Scheduler& s,
                                       std::vector<JobResult> results,
                                       std::vector<std::string>& ids) {
    std::vector<std::optional<std::int64_t>> epochs;
    ids.reserve(results.size());
    epochs.reserve(results.size());
    for (const JobResult& r : results) {
      ids.push_back(job_id_of(r));
      const std::optional<std::string>& lease = lease_of(r);
      epochs.push_back(lease ? decode_lease(*lease) : std::nullopt);
    }
    std::vector<InFlightTable::Removed> removed =
        s.track_removals(ids, epochs, /*settling=*/true);
    std::vector<Prepared> out;
    out.reserve(results.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
      Prepared p;
      p.result = std::move(results[i]);
      std::optional<DispatchRecord> record = std::move(removed[i].record);
      if (!record && !removed[i].other_attempt) record = s.in_flight_.find(ids[i]);
      p.maybe_workflow_step = !record || record->maybe_workflow_step;
      const bool leased = lease_of(p.result).has_value();
      // The sweep's own failure carries no lease: only a pool's outcome
      // comes after the sweep that failed its attempt.
      p.swept = leased && record && record->swept;
      if (removed[i].other_attempt ||
          (leased && (!record || record->epoch != epochs[i]))) {
        // The lease names a dispatch that is no longer the job's (or that
        // this scheduler no longer remembers): an older attempt's outcome.
        p.superseded = true;
        p.fence = storage::ClaimFence{
            s.claim_owner_, record ? record->attempt : 0, epochs[i]};
      } else if (record) {
        p.fence = storage::ClaimFence{std::move(record->claim_owner),
                                      record->attempt, record->epoch};
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  // A warning: the job goes on under its other claim (another worker
  // recovered it while this attempt ran, as it may after a freeze).
  static ResultOutcome superseded(std::string job_id,
                                  const storage::ClaimFence& fence) {
    TOVRIN_LOG_WARN(kTarget,
                     "dropping superseded result for job " + job_id +
                         " from attempt " + std::to_string(fence.attempt) +
                         ": the job is proceeding under another claim");
    return ResultOutcome::superseded(std::move(job_id));
  }

  // An outcome other than a success that came after the timeout sweep had
  // failed its attempt: the time-out stands.
  static ResultOutcome dropped_after_sweep(const JobResult& late) {
    std::visit(
        [](const auto& r) {
          TOVRIN_LOG_WARN(kTarget, "[tovrin] Task " + r.task_name + " [" +
                                       r.job_id + "] ended after " +
                                       seconds_text(r.wall_time_ns) +
                                       ", when its job had already timed "
                                       "out: this outcome is dropped");
        },
        late);
    return ResultOutcome::superseded(std::string(job_id_of(late)));
  }

  // A success that came after its job's timeout failed the attempt: what
  // happened is the time-out (logged when it failed the job), not a race.
  static ResultOutcome dropped_late(const JobSuccess& late) {
    TOVRIN_LOG_WARN(kTarget, "[tovrin] Task " + late.task_name + " [" +
                                 late.job_id + "] returned after " +
                                 seconds_text(late.wall_time_ns) +
                                 ", when its job had already timed out: "
                                 "its result is dropped");
    return ResultOutcome::superseded(late.job_id);
  }

  // Whether a success past its timeout comes too late: the job no longer
  // runs the attempt that succeeded (the timeout sweep failed it). A read
  // error answers false, and the fenced write then decides.
  static bool too_late(const Scheduler& s, const JobSuccess& success,
                       const std::optional<storage::ClaimFence>& fence) {
    if (!success.past_timeout || !fence) return false;
    Result<std::optional<Job>> job =
        s.storage_.jobs->get_job_state(success.job_id, s.ns_);
    return job.ok() && (!job.value() ||
                        job.value()->status != JobStatus::kRunning ||
                        job.value()->retry_count != fence->attempt);
  }

  // The log line of an applied failure that its pool did not log (a
  // time-out, a dead worker's job, ...), or that the retry budget turned
  // dead: every job that ends dead leaves exactly one error record.
  static void log_applied_failure(const JobFailure& f, bool dead,
                                  bool budget_spent) {
    if (dead && budget_spent) {
      TOVRIN_LOG_ERROR(kTarget, "retry budget exhausted for " + f.task_name +
                                    "; dead-lettering " + f.job_id);
      return;
    }
    if (f.logged) return;
    TOVRIN_LOG(dead ? log::Level::kError : log::Level::kWarn, kTarget,
               "[tovrin] Task " + f.task_name + " [" + f.job_id +
                   "] failed: " + f.error +
                   (dead ? "" : "; it will be retried"));
  }

  // Whether the job already stands completed by this very attempt, with
  // this result: what a batch piece that went through leaves behind when
  // its reply was lost. A read error answers false.
  static bool completed_by(const Scheduler& s,
                           const storage::CompletedJob& done) {
    if (!done.fence) return false;
    Result<std::optional<Job>> job =
        s.storage_.jobs->get_job_state(done.job_id, s.ns_);
    return job.ok() && job.value() &&
           job.value()->status == JobStatus::kComplete &&
           job.value()->retry_count == done.fence->attempt &&
           job.value()->result == done.result;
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

  // A side write that failed (its outcome stands): an error, a warning
  // when waiting mends it, debug while the store is told unavailable.
  static void log_side_error(const Scheduler& s, const char* target,
                             const CoreError& error, std::string text) {
    TOVRIN_LOG_STORE_ERROR(s.reach(), storage::StoreReach::error_level(error),
                           target, error, text + error.message());
  }

  static void log_breaker_error(const Scheduler& s,
                                const std::string& task_name,
                                const CoreError& error) {
    log_side_error(s, kTarget, error,
                   "circuit breaker error for " + task_name + ": ");
  }

  static void breaker_success(Scheduler& s, const std::string& task_name) {
    if (!has_breaker(s, task_name)) return;
    Status fed = s.breakers_.record_success(task_name);
    if (!fed.ok()) log_breaker_error(s, task_name, fed.error());
  }

  static void breaker_failure(Scheduler& s, const std::string& task_name) {
    if (!has_breaker(s, task_name)) return;
    Status fed = s.breakers_.record_failure(task_name);
    if (!fed.ok()) log_breaker_error(s, task_name, fed.error());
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

  static Result<ResultOutcome> failure(
      Scheduler& s, JobFailure f,
      const std::optional<storage::ClaimFence>& fence,
      bool maybe_workflow_step) {
    // Every failure passes here (the pools', the children's, the sweeps'),
    // and what it records must fit every store.
    f.error = bound_failure_text(std::move(f.error));
    // Judged by its fields: a large payload stays in the store, and a
    // dead-letter move takes it from there.
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                            s.storage_.jobs->get_job_state(f.job_id, s.ns_));
    // Settled without a write: the job has moved on from this attempt.
    if (fence && (!job || job->status != JobStatus::kRunning ||
                  job->retry_count != fence->attempt)) {
      return superseded(std::move(f.job_id), *fence);
    }

    const TaskConfig* config = config_of(s, f.task_name);
    bool dead = !attempt_retried(f.should_retry, f.retry_count, f.max_retries);
    std::optional<std::string> metadata;
    if (!dead && config != nullptr && config->retry_budget) {
      Result<bool> token = s.storage_.coordination->try_acquire_token(
          retry_budget_key(s.ns_, f.task_name), config->retry_budget->count,
          config->retry_budget->per_second);
      if (!token.ok()) {
        log_side_error(s, kSchedulerTarget, token.error(),
                       "retry budget check failed for " + f.task_name + ": ");
      } else if (!*token) {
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
    log_applied_failure(f, dead, metadata.has_value());

    Status recorded = s.storage_.claims->record_error(f.job_id, f.retry_count,
                                                      f.error, s.ns_);
    if (!recorded.ok()) {
      log_side_error(s, kTarget, recorded.error(),
                     "failed to record error for job " + f.job_id + ": ");
    }
    Status metric =
        record_metric(s, f.task_name, f.job_id, f.wall_time_ns, false);
    if (!metric.ok()) {
      log_side_error(s, kTarget, metric.error(),
                     "failed to record metric for job " + f.job_id + ": ");
    }
    breaker_failure(s, f.task_name);
    ResultOutcome out = ResultOutcome::failed(
        dead ? OutcomeKind::kDead : OutcomeKind::kRetrying, std::move(f),
        queue_of(job));
    out.maybe_workflow_step = maybe_workflow_step;
    return out;
  }

  static Result<ResultOutcome> cancelled(
      Scheduler& s, JobCancelled c,
      const std::optional<storage::ClaimFence>& fence,
      bool maybe_workflow_step) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                            s.storage_.jobs->get_job_state(c.job_id, s.ns_));
    Status marked = s.storage_.claims->mark_cancelled(c.job_id, s.ns_, fence);
    if (!marked.ok()) {
      if (!(fence && marked.error().is_claim_lost())) {
        log_side_error(s, kTarget, marked.error(),
                       "failed to mark job " + c.job_id + " as cancelled: ");
      }
      return refused(std::move(marked).error(), std::move(c.job_id), fence);
    }
    Status metric =
        record_metric(s, c.task_name, c.job_id, c.wall_time_ns, false);
    if (!metric.ok()) {
      log_side_error(s, kTarget, metric.error(),
                     "failed to record metric for cancelled job " + c.job_id +
                         ": ");
    }
    ResultOutcome out = ResultOutcome::cancelled(std::move(c), queue_of(job));
    out.maybe_workflow_step = maybe_workflow_step;
    return out;
  }

  static Result<ResultOutcome> slept(Scheduler& s, JobSlept sleep) {
    TOVRIN_ASSIGN_OR_RETURN(std::optional<Job> job,
                            s.storage_.jobs->get_job_state(sleep.job_id, s.ns_));
    return ResultOutcome::slept(std::move(sleep), queue_of(job));
  }

  // Holds an outcome the store refused for now; its answer is Held.
  static ResultOutcome hold(Scheduler& s, Prepared p, const CoreError& error,
                            std::uint32_t failures) {
    std::string job_id = job_id_of(p.result);
    if (failures == 0) {
      TOVRIN_LOG_STORE_ERROR(s.reach(), log::Level::kWarn, kTarget, error,
                             "holding the outcome of job " + job_id +
                                 " until the store takes it: " +
                                 error.message());
    }
    s.held_.hold(HeldOutcome{JobResult(std::move(p.result)), std::move(p.fence),
                             p.maybe_workflow_step, failures, 0},
                 s.monotonic_->now_ms(), failures > 0);
    return ResultOutcome::held(std::move(job_id));
  }

  // Answers one piece of the successes (`piece_slots[k]` is the slot of
  // piece[k]) after its complete_batch call returned `done`: every job
  // completed, or, when the call failed, each job finalized on its own.
  template <class RefusedForNow, class FailuresOf>
  static void settle_piece(
      Scheduler& s, std::vector<storage::CompletedJob>& piece,
      const std::size_t* piece_slots, const Status& done,
      std::vector<Prepared>& prepared,
      std::vector<std::optional<Result<ResultOutcome>>>& slots,
      const RefusedForNow& refused_for_now, const FailuresOf& failures_of) {
    if (done.ok()) {
      s.reach().reached();
      for (std::size_t k = 0; k < piece.size(); ++k) {
        storage::CompletedJob& job = piece[k];
        breaker_success(s, job.task_name);
        ResultOutcome out = ResultOutcome::completed(
            std::move(job.job_id), std::move(job.task_name),
            job.wall_time_ns);
        out.maybe_workflow_step = prepared[piece_slots[k]].maybe_workflow_step;
        slots[piece_slots[k]].emplace(std::move(out));
      }
      return;
    }
    // One superseded success fails the whole piece too; each job's own
    // fence then sorts it out and says what it found (so does a piece
    // written again after its reply was lost), which needs no warning here.
    TOVRIN_LOG_STORE_ERROR(
        s.reach(),
        done.error().is_claim_lost() ? log::Level::kDebug : log::Level::kWarn,
        kTarget, done.error(),
        "batch complete failed; finalizing successes per job: " +
            done.error().message());
    for (std::size_t k = 0; k < piece.size(); ++k) {
      const std::size_t i = piece_slots[k];
      storage::CompletedJob& job = piece[k];
      // A copy of the result: a refused write holds the original.
      Result<ResultOutcome> one = s.finalize_success(job);
      if (one.ok() && one.value().kind == OutcomeKind::kCompleted) {
        one.value().maybe_workflow_step = prepared[i].maybe_workflow_step;
      } else if (refused_for_now(one)) {
        std::get<JobSuccess>(prepared[i].result).result =
            std::move(job.result);
        one = hold(s, std::move(prepared[i]), one.error(), failures_of(i));
      }
      slots[i].emplace(std::move(one));
    }
  }

  // One complete_batch call per piece, up to `at_once` of them side by
  // side: the first on this thread, the others on threads of their own,
  // all joined before it returns (a piece whose thread cannot start runs
  // here). Touches nothing of the scheduler but its claim store.
  static std::vector<std::optional<Status>> complete_pieces(
      const Scheduler& s,
      const std::vector<std::vector<storage::CompletedJob>>& pieces,
      std::size_t at_once) {
    std::vector<std::optional<Status>> done(pieces.size());
    const storage::ClaimStore& claims = *s.storage_.claims;
    for (std::size_t first = 0; first < pieces.size(); first += at_once) {
      const std::size_t last = std::min(pieces.size(), first + at_once);
      std::vector<std::thread> helpers;
      std::vector<std::size_t> here{first};
      for (std::size_t p = first + 1; p < last; ++p) {
        try {
          helpers.emplace_back([&claims, &pieces, &done, &s, p] {
            sync::set_current_thread_name("tovrin-complete");
            done[p].emplace(claims.complete_batch(pieces[p], s.ns_));
          });
        } catch (const std::system_error&) {
          here.push_back(p);
        }
      }
      for (std::size_t p : here) {
        done[p].emplace(claims.complete_batch(pieces[p], s.ns_));
      }
      for (std::thread& t : helpers) t.join();
    }
    return done;
  }

  // Applies prepared outcomes in order, the successes in as few storage
  // transactions as the store completes cheaply (one per job when one
  // fails). With `hold`, an outcome the store refused for now is held and
  // answered Held; `failures` gives each outcome's earlier refusals (none:
  // all new). One answer per input.
  static std::vector<Result<ResultOutcome>> apply(
      Scheduler& s, std::vector<Prepared> prepared, bool hold_refused,
      const std::vector<std::uint32_t>* failures = nullptr) {
    std::vector<std::optional<Result<ResultOutcome>>> slots(prepared.size());
    std::vector<storage::CompletedJob> batch;
    std::vector<std::size_t> batch_slots;
    auto refused_for_now = [&](const Result<ResultOutcome>& answer) {
      // Only a store that refuses for now (full, restarting, unreachable),
      // or one whose answer was lost (the outcome is fenced by the claim:
      // written again, it is applied once): a lost claim or a value the
      // store cannot hold will not change by waiting, and holding it would
      // keep the job Running for as long as this worker lives.
      return hold_refused && !answer.ok() &&
             answer.error().fenced_write_may_repeat();
    };
    auto failures_of = [&](std::size_t i) -> std::uint32_t {
      return failures != nullptr ? (*failures)[i] : 0;
    };
    for (std::size_t i = 0; i < prepared.size(); ++i) {
      Prepared& p = prepared[i];
      if (auto* success = std::get_if<JobSuccess>(&p.result);
          success != nullptr &&
          (p.swept || (success->past_timeout &&
                       (p.superseded || too_late(s, *success, p.fence))))) {
        slots[i].emplace(dropped_late(*success));
        continue;
      }
      if (p.swept) {
        slots[i].emplace(dropped_after_sweep(p.result));
        continue;
      }
      if (p.superseded) {
        slots[i].emplace(superseded(std::string(job_id_of(p.result)), *p.fence));
        continue;
      }
      if (auto* success = std::get_if<JobSuccess>(&p.result)) {
        if (success->past_timeout) {
          // Its pool left this line to the handler (job_result.h).
          TOVRIN_LOG_INFO(kTarget, "[tovrin] Task " + success->task_name +
                                       " [" + success->job_id +
                                       "] succeeded in " +
                                       seconds_text(success->wall_time_ns) +
                                       ", past its timeout");
        }
        batch.push_back(storage::CompletedJob{
            success->job_id, success->task_name, std::move(success->result),
            success->wall_time_ns, p.fence});
        batch_slots.push_back(i);
        continue;
      }
      Result<ResultOutcome> answer = [&]() -> Result<ResultOutcome> {
        if (auto* f = std::get_if<JobFailure>(&p.result)) {
          return failure(s, *f, p.fence, p.maybe_workflow_step);
        }
        if (auto* c = std::get_if<JobCancelled>(&p.result)) {
          return cancelled(s, *c, p.fence, p.maybe_workflow_step);
        }
        return slept(s, std::get<JobSlept>(p.result));
      }();
      if (refused_for_now(answer)) {
        answer = hold(s, std::move(p), answer.error(), failures_of(i));
      }
      slots[i].emplace(std::move(answer));
    }
    // The successes in pieces the store completes cheaply, each all or
    // nothing (one transaction); a piece that fails is finalized job by job.
    const storage::ClaimStore::CompletionPieces shape =
        s.storage_.claims->completion_pieces();
    const std::size_t piece_size =
        shape.jobs == 0 ? std::max<std::size_t>(batch.size(), 1) : shape.jobs;
    std::vector<std::vector<storage::CompletedJob>> pieces;
    if (!batch.empty() && batch.size() <= piece_size) {
      pieces.push_back(std::move(batch));  // the common case: one piece
    } else {
      for (std::size_t first = 0; first < batch.size(); first += piece_size) {
        const std::size_t last = std::min(batch.size(), first + piece_size);
        pieces.emplace_back(std::make_move_iterator(batch.begin() + first),
                            std::make_move_iterator(batch.begin() + last));
      }
    }
    std::vector<std::optional<Status>> done =
        complete_pieces(s, pieces, std::max<std::size_t>(shape.at_once, 1));
    for (std::size_t p = 0; p < pieces.size(); ++p) {
      settle_piece(s, pieces[p], &batch_slots[p * piece_size], *done[p],
                   prepared, slots, refused_for_now, failures_of);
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
};

std::vector<Result<ResultOutcome>> Scheduler::handle_results(
    std::vector<JobResult> results) {
  auto wall_time = [](const JobResult& result) {
    return std::visit(
        [](const auto& r) -> std::int64_t { return r.wall_time_ns; }, result);
  };
  if (!has_coroutines_.load()) {
    for (const JobResult& result : results) {
      claim_ahead_.note(wall_time(result));
    }
  } else {
    // Each kind of slot keeps its own estimate.
    MutexLock lock(coroutine_mu_);
    for (const JobResult& result : results) {
      const std::string& task = std::visit(
          [](const auto& r) -> const std::string& { return r.task_name; },
          result);
      claim_ahead_.note(wall_time(result), coroutine_tasks_.contains(task)
                                               ? Lane::kCoroutines
                                               : Lane::kThreads);
    }
  }
  std::vector<std::string> ids;
  const SettleOnExit settle{in_flight_, ids};
  return ResultHandler::apply(
      *this, ResultHandler::prepare(*this, std::move(results), ids), true);
}

std::vector<Result<ResultOutcome>> Scheduler::retry_held() {
  std::vector<HeldOutcome> due = held_.take_due(monotonic_->now_ms());
  if (due.empty()) return {};
  std::vector<Prepared> prepared;
  std::vector<std::uint32_t> failures;
  prepared.reserve(due.size());
  failures.reserve(due.size());
  std::vector<HeldOutcome> give_backs, leaves;
  for (HeldOutcome& h : due) {
    if (const auto* back = std::get_if<GiveBackWrite>(&h.write)) {
      (back->leave_only ? leaves : give_backs).push_back(std::move(h));
      continue;
    }
    failures.push_back(h.failures);
    prepared.push_back(Prepared{std::get<JobResult>(std::move(h.write)),
                                std::move(h.fence), h.maybe_workflow_step,
                                false});
  }
  // The give-backs, in one write; they answer nothing (no job event), and
  // one still refused is held again.
  make_give_backs(std::move(give_backs)).ignore_error();
  // A stop's moves of large jobs' claims: held again while refused.
  leave_to_recovery(std::move(leaves), kTooLargeAtStop, /*hold_refused=*/true);
  std::vector<std::string> ids;
  ids.reserve(due.size());
  for (const Prepared& p : prepared) ids.push_back(job_id_of(p.result));
  std::vector<Result<ResultOutcome>> answers =
      ResultHandler::apply(*this, std::move(prepared), true, &failures);
  std::vector<Result<ResultOutcome>> out;
  for (std::size_t i = 0; i < answers.size(); ++i) {
    Result<ResultOutcome>& answer = answers[i];
    if (answer.ok() && answer.value().kind == OutcomeKind::kHeld) continue;
    // Applied, superseded, or refused for good (an error that waiting does
    // not mend): either way no longer held, and the sweeps may see the job.
    held_.settled(ids[i]);
    out.push_back(std::move(answer));
  }
  return out;
}

Result<ResultOutcome> Scheduler::handle_result(JobResult result) {
  std::vector<JobResult> one;
  one.push_back(std::move(result));
  std::vector<std::string> ids;
  const SettleOnExit settle{in_flight_, ids};
  return std::move(
      ResultHandler::apply(
          *this, ResultHandler::prepare(*this, std::move(one), ids), false)
          .front());
}

Result<ResultOutcome> Scheduler::finalize_success(storage::CompletedJob done) {
  // A copy of the result: a refusal compares it with what the store holds.
  Status completed =
      storage_.claims->complete_job(done.job_id, done.result, ns_, done.fence);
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
      return ResultHandler::failure(*this, std::move(failure), done.fence,
                                    /*maybe_workflow_step=*/true);
    }
    if (completed.error().is_claim_lost() &&
        ResultHandler::completed_by(*this, done)) {
      // The piece's one transaction wrote the job, its claim and its
      // metric; only the reply was lost. Nothing was superseded.
      TOVRIN_LOG_INFO(kTarget, "job " + done.job_id +
                                   " was already completed by this attempt: "
                                   "its batch went through, its reply was "
                                   "lost");
      ResultHandler::breaker_success(*this, done.task_name);
      return ResultOutcome::completed(std::move(done.job_id),
                                      std::move(done.task_name),
                                      done.wall_time_ns);
    }
    return ResultHandler::refused(std::move(completed).error(),
                                  std::move(done.job_id), done.fence);
  }
  Status cleared = storage_.claims->clear_execution_claim(done.job_id, ns_);
  if (!cleared.ok()) {
    ResultHandler::log_side_error(
        *this, kTarget, cleared.error(),
        "failed to clear execution claim for job " + done.job_id + ": ");
  }
  Status metric = ResultHandler::record_metric(
      *this, done.task_name, done.job_id, done.wall_time_ns, true);
  if (!metric.ok()) {
    ResultHandler::log_side_error(
        *this, kTarget, metric.error(),
        "failed to record metric for job " + done.job_id + ": ");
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
    ResultHandler::log_side_error(
        *this, kTarget, cleared.error(),
        "failed to clear the claim of vanished job " + job_id + ": ");
  }
  return ok_status();
}

}  // namespace tovrin::scheduler
