// SPDX-License-Identifier: Apache-2.0
// ClaimStore: the life of a running job as the scheduler and the workers drive
// it: claiming due jobs, execution claims and their fences, completion, retry,
// dead-lettering, durable steps, and the sweeps that find jobs whose worker
// went away.
// One role of the storage interface (storage.h); the scheduler, the workers
// and the Python face each depend on the roles they use. Every backend
// builds every operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/job.h"
#include "core/options/debounce.h"
#include "core/result.h"
#include "core/storage/job_outcomes.h"
#include "core/storage/side_records.h"
#include "core/storage/step_store.h"
#include "core/storage/task_filter.h"

namespace tovrin::storage {

// The largest payload a claim returns with its job. A larger one stays in
// the store (Job::payload_in_store) and is read by read_payload on the
// thread that starts the job: the scheduler's thread, which claims for
// every slot, never waits for it, and neither do the jobs claimed with it.
inline constexpr std::size_t kPayloadClaimBytes = 1u << 20;

// How long a read of such a payload waits for the whole of the store's
// answer, as a Redis call waits for its reply: a read held back past it
// (a proxy that holds large replies, a link gone silent) fails with the
// retryable "no reply from the server within <bound> ms" (kNoReply), and
// its job goes back uncharged. A PostgreSQL read keeps to it (its
// statement is cancelled there); a Redis read is bounded by its calls'
// reply bound, the same 30 s; a SQLite read has no server to wait for.
inline constexpr std::chrono::milliseconds kPayloadReadBound{30000};
// The bound in force: kPayloadReadBound, unless a test set another. Any
// thread; cannot fail.
std::chrono::milliseconds payload_read_bound();
// For tests: a bound of `ms` (> 0), or kPayloadReadBound again (0).
void TEST_set_payload_read_bound_ms(std::int64_t ms);

// Jobs a scheduler claimed for dispatch: Running, with their execution
// claims.
struct ClaimedBatch {
  std::vector<Job> jobs;
  // One per job: the new claim's epoch, or none where the job already held
  // a claim row (left from an earlier attempt), which is not the caller's.
  std::vector<std::optional<std::int64_t>> epochs;
  // Set when the claims were written after the dequeue and that failed or
  // answered for a different number of jobs: the jobs are Running with
  // unknown claims, `epochs` is empty, and the caller claims them one by
  // one.
  std::optional<CoreError> claim_error;
  // Set when the call failed after it had claimed these jobs: a claim it
  // made next may have gone through with its reply lost (the caller looks
  // for such claims by their owner and instant).
  std::optional<CoreError> failed_after;
};

class ClaimStore {
 public:
  virtual ~ClaimStore() = default;

  // Claims due Pending jobs (Pending -> Running, started_at = now) from the
  // queues in order; expired candidates are archived as Cancelled, jobs
  // with unmet dependencies skipped. Only jobs of the tasks `tasks` admits
  // are claimed; the others are passed over wherever they stand in the
  // order (no run of them, however long, hides an admitted job behind it),
  // at the cost of reading past them.
  virtual Result<std::optional<Job>> dequeue(
      const std::vector<std::string>& queues, std::int64_t now,
      const std::optional<std::string>& ns, const LifoQueues& lifo_queues,
      const TaskFilter& tasks) const = 0;
  virtual Result<std::vector<Job>> dequeue_batch(
      const std::vector<std::string>& queues, std::int64_t now,
      const std::optional<std::string>& ns, std::uint64_t limit,
      const LifoQueues& lifo_queues, const TaskFilter& tasks) const = 0;
  // dequeue_batch and claim_executions for the jobs it returns. A backend
  // that can do both in one transaction does: then a failure leaves every
  // job Pending, and claim_error is never set. This form runs the two
  // calls one after the other (claim_store.cc).
  virtual Result<ClaimedBatch> dequeue_and_claim_batch(
      const std::vector<std::string>& queues, std::int64_t now,
      const std::optional<std::string>& ns, std::uint64_t limit,
      const LifoQueues& lifo_queues, const std::string& owner,
      const TaskFilter& tasks) const;
  // The payload of a job claimed without it (Job::payload_in_store), read
  // while `fence` holds (the job Running at fence.attempt in `ns`, its
  // claim naming fence.owner and fence.epoch); none when it no longer does
  // (the attempt was superseded: nothing to run). Reads only.
  virtual Result<std::optional<Bytes>> read_payload(
      const std::string& job_id, const std::optional<std::string>& ns,
      const ClaimFence& fence) const = 0;
  // The three claims for every task.
  Result<std::optional<Job>> dequeue(const std::vector<std::string>& queues,
                                     std::int64_t now,
                                     const std::optional<std::string>& ns,
                                     const LifoQueues& lifo_queues) const {
    return dequeue(queues, now, ns, lifo_queues, TaskFilter::all());
  }
  Result<std::vector<Job>> dequeue_batch(const std::vector<std::string>& queues,
                                         std::int64_t now,
                                         const std::optional<std::string>& ns,
                                         std::uint64_t limit,
                                         const LifoQueues& lifo_queues) const {
    return dequeue_batch(queues, now, ns, limit, lifo_queues,
                         TaskFilter::all());
  }
  Result<ClaimedBatch> dequeue_and_claim_batch(
      const std::vector<std::string>& queues, std::int64_t now,
      const std::optional<std::string>& ns, std::uint64_t limit,
      const LifoQueues& lifo_queues, const std::string& owner) const {
    return dequeue_and_claim_batch(queues, now, ns, limit, lifo_queues, owner,
                                   TaskFilter::all());
  }
  // The new epoch, or none when the job already holds a claim.
  virtual Result<std::optional<std::int64_t>> claim_execution(
      const std::string& job_id, const std::string& owner) const = 0;
  virtual Result<std::vector<std::optional<std::int64_t>>> claim_executions(
      const std::vector<std::string>& job_ids,
      const std::string& owner) const = 0;
  virtual Result<std::optional<std::int64_t>> reclaim_execution(
      const std::string& job_id, const std::string& from_owner,
      const std::string& to_owner) const = 0;
  virtual Status clear_execution_claim(
      const std::string& job_id,
      const std::optional<std::string>& ns) const = 0;
  // The claims `owner` holds that were written within [from_ms, to_ms], as
  // (job id, epoch; none for a claim written without one), oldest first
  // (ties by job id). For a worker that lost the reply of a claim call: the
  // claims it holds but never learnt of. Reads only; locks nothing.
  // The instant compared is the one the claim was written with: on SQL the
  // claimed_at column, which every claim write takes from the backend's
  // clock (dequeue_and_claim_batch reads it once per call, not the `now`
  // its caller passes); on Redis the claim's score in the claims-by-time
  // index, which dequeue_and_claim_batch writes as the caller's `now` and
  // claim_execution(s) and reclaim_execution as the backend's clock. A claim
  // moved to another owner (reclaim_execution) is that owner's, at the time
  // of the move.
  virtual Result<
      std::vector<std::pair<std::string, std::optional<std::int64_t>>>>
  claims_written_between(const std::string& owner, std::int64_t from_ms,
                         std::int64_t to_ms) const = 0;
  // Deletes claims older than the cutoff whose job is no longer Running.
  virtual Result<std::uint64_t> purge_execution_claims(
      std::int64_t cutoff) const = 0;
  // True when the attempt's claim is lost. Reads only.
  virtual Result<bool> verify_execution_claim(
      const std::string& job_id, const std::string& owner, std::int32_t attempt,
      std::optional<std::int64_t> epoch,
      const std::optional<std::string>& ns) const = 0;
  // The job's recorded steps in seq order (only the namespace's when one is
  // given). No fence is checked.
  virtual Result<std::vector<StepRecord>> load_steps(
      const std::string& job_id,
      const std::optional<std::string>& ns) const = 0;
  // Records a run step under the attempt's claim, in one atomic step (a
  // writing transaction on SQL, one script on Redis). True when the same
  // step and result were recorded before (nothing written). A lost claim, a
  // divergence or a limit fails and leaves the database unchanged.
  virtual Result<bool> commit_step(
      const StepToCommit& step, const std::string& owner, std::int32_t attempt,
      std::optional<std::int64_t> epoch, const StepLimits& limits,
      const std::optional<std::string>& ns) const = 0;
  // Records a durable sleep (or finds it recorded) and ends the attempt in
  // the same atomic step: the claim is deleted and the job goes back to
  // Pending with the wake time in force as its due time.
  virtual Result<SleepOutcome> commit_sleep(
      const StepToCommit& step, const std::string& owner, std::int32_t attempt,
      std::optional<std::int64_t> epoch, std::int64_t wake_at,
      const StepLimits& limits, const std::optional<std::string>& ns) const = 0;
  // With a fence, the claim is checked in the same transaction and a lost
  // claim ("execution claim lost for job ...") changes nothing.
  virtual Status complete_job(
      const std::string& id, std::optional<Bytes> result,
      const std::optional<std::string>& ns,
      const std::optional<ClaimFence>& fence = {}) const = 0;
  // All or nothing, one transaction; one success metric per job.
  virtual Status complete_batch(const std::vector<CompletedJob>& jobs,
                                const std::optional<std::string>& ns) const = 0;
  // How the result handler splits a large batch completion: pieces of at
  // most `jobs` jobs (0: one piece), up to `at_once` of them in flight
  // together (each complete_batch call then takes a session of its own).
  // A store whose transaction costs more than linearly in its jobs bounds
  // them; a server that runs transactions side by side takes several.
  struct CompletionPieces {
    std::size_t jobs = 0;
    std::size_t at_once = 1;
  };
  virtual CompletionPieces completion_pieces() const { return {}; }
  // Running -> Pending with one more retry; "job not found" when the job is
  // not Running (a superseded attempt changes nothing).
  virtual Status retry_job(
      const std::string& id, std::int64_t due_at,
      const std::optional<std::string>& ns,
      const std::optional<ClaimFence>& fence = {}) const = 0;
  // Running -> Pending, retry_count and claim row kept.
  virtual Status reschedule_job(const std::string& id, std::int64_t due_at,
                                const std::optional<std::string>& ns) const = 0;
  // Gives attempts' jobs back unstarted, a worker's whole give-back in one
  // call: each job Running -> Pending, due at its `due_at`, retry_count
  // unchanged (no attempt charged), started_at, completed_at and error
  // cleared as reschedule_job clears them, and its execution claim deleted,
  // only while its fence holds: the job Running at fence.attempt in `ns`,
  // its claim naming fence.owner and fence.epoch (a missing claim passes
  // only a fence without an epoch). Answers, per job in order, true when it
  // went back and false when its fence no longer held (that job left as it
  // was; a job named twice goes back once). SQL writes all of them in one
  // transaction; Redis in one script per kGiveBackChunk jobs, each atomic.
  // An error leaves every job as it was, or (a reply lost after a write
  // went through, or a later Redis script failed) some given back: asked
  // again, those answer false and read Pending at the same retry_count. An
  // empty list answers at once.
  virtual Result<std::vector<bool>> give_back_jobs(
      const std::vector<GiveBackJob>& jobs,
      const std::optional<std::string>& ns) const = 0;
  // Whether a give-back (or any write of a job's row) rebuilds a payload
  // that stayed in the store (Job::payload_in_store): SQLite writes a row
  // whole under its one write lock, seconds for a large payload, and no
  // deadline cuts that statement short. A stop leaves such a job to the
  // next worker's recovery instead of giving it back itself.
  virtual bool give_back_rewrites_payload() const { return false; }
  virtual Result<bool> requeue_job(const std::string& id,
                                   std::int64_t now) const = 0;
  virtual Status record_error(const std::string& id, std::int32_t attempt,
                              const std::string& error,
                              const std::optional<std::string>& ns) const = 0;
  virtual Status mark_cancelled(
      const std::string& id, const std::optional<std::string>& ns,
      const std::optional<ClaimFence>& fence = {}) const = 0;
  // Archives the job as Dead with the error, writes its dead letter and
  // cancels its pending dependents, all in one transaction. A job no longer
  // in `jobs` gets no dead letter (it was finished by someone else).
  virtual Status move_to_dlq(
      const Job& job, const std::string& error,
      const std::optional<std::string>& metadata, bool shed,
      const std::optional<ClaimFence>& fence = {}) const = 0;
  virtual Result<std::vector<Job>> list_timed_out_jobs(
      std::int64_t now, const std::optional<std::string>& ns) const = 0;
  // The owner of each job's execution claim, in the order of `job_ids`
  // (none: the job holds no claim). Reads only; locks nothing.
  virtual Result<std::vector<std::optional<std::string>>> claim_owners(
      const std::vector<std::string>& job_ids) const = 0;
  virtual Result<std::vector<std::pair<Job, std::string>>>
  recover_orphaned_jobs(const std::vector<std::string>& live_owners,
                        std::int64_t now,
                        const std::optional<std::string>& ns) const = 0;
};

}  // namespace tovrin::storage
