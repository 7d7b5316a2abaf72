// SPDX-License-Identifier: Apache-2.0
// WorkerPool: what every executor pool offers the worker. The scheduler's
// pool driver calls run() once on its own thread; run() takes jobs from
// the dispatch channel until it closes (or a job arrives after a stop
// request) and puts one outcome per finished attempt into the result
// channel. request_stop, stop_by and cancel may come from any thread.
//
// Two ways to stop, for two callers: request_stop (an attached executor)
// ends run() at the next job, which is neither run nor reported; stop_by (a
// worker's stop) makes the pool give back what it has not started and
// bounds how long run() waits for what it has.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "core/job.h"
#include "core/scheduler/claim_ahead.h"
#include "core/scheduler/in_flight.h"
#include "core/scheduler/job_result.h"
#include "core/storage/storage_wait_bound.h"
#include "core/sync/channel.h"
#include "core/util/thread_annotations.h"

namespace tovrin::worker {

class WorkerPool {
 public:
  virtual ~WorkerPool() = default;

  // Blocks until the pool stops taking jobs.
  virtual void run(sync::Receiver<Job> dispatch,
                   sync::Sender<scheduler::JobResult> results) = 0;
  // Sets the stop flag; true when it was set already. Cannot fail.
  bool request_stop() { return stop_requested_.exchange(true); }
  bool stop_requested() const { return stop_requested_.load(); }

  using Clock = std::chrono::steady_clock;
  // The worker is stopping: the pool starts no more jobs, and gives every
  // job it takes from now on or holds unstarted back to the scheduler (a
  // pool without a give-back runs them as before). Once the dispatch
  // channel has closed, run() waits for the work already running until
  // `deadline` at most; what still runs then is left behind (in-process
  // threads run on, their outcomes dropped) or ended (prefork children
  // are killed), and its jobs are left to the scheduler's recovery. A
  // later call can only bring the deadline forward. Never blocks; cannot
  // fail.
  void stop_by(Clock::time_point deadline) {
    const std::int64_t at =
        std::min(storage::steady_ns(deadline), kNoDeadline - 1);
    std::int64_t seen = stop_by_.load();
    while (at < seen && !stop_by_.compare_exchange_weak(seen, at)) {
    }
    stop_moved();
  }
  // The deadline of stop_by; none before it was called.
  std::optional<Clock::time_point> stop_deadline() const {
    const std::int64_t at = stop_by_.load();
    if (at == kNoDeadline) return std::nullopt;
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::nanoseconds(at)));
  }
  // The same deadline as the bound of the storage calls the pool's threads
  // make (give-backs, reports): they end by it (storage::StorageWaitBound).
  const storage::StorageWaitInstant& stop_bound() const { return stop_by_; }
  bool stopping() const { return stop_by_.load() != kNoDeadline; }
  // Asks the pool to cancel a running job; the in-process pool cannot.
  virtual void cancel(const std::string& job_id) { (void)job_id; }
  // The scheduler's lease table, for pools that check answers against it.
  virtual void set_scheduler_handle(
      std::shared_ptr<const scheduler::LeaseTable> leases) {
    (void)leases;
  }
  // The scheduler's claim-ahead: the pool tells it when the attempt of
  // each slot (a task thread, a prefork child) starts and ends, and gives
  // back the jobs it holds unstarted beyond what it allows once they have
  // waited scheduler::waiting_give_back() (a pool with a give-back). Before
  // run(); none: neither. A pool whose slots cannot start jobs at once
  // (prefork children before their hello) counts them down here.
  virtual void set_claim_ahead(std::shared_ptr<scheduler::ClaimAhead> ahead) {
    claim_ahead_ = std::move(ahead);
  }
  // How the pool reads the payload a claim left in the store
  // (Job::payload_in_store) on the thread about to start the job: true with
  // the payload in the job; false when the job must not start (no longer
  // this worker's, or given back after a failed read), which the call has
  // settled. Before run(); without one such a job is not started and stays
  // Running for the scheduler's recovery.
  using LoadPayload = std::function<bool(Job& job)>;
  void set_load_payload(LoadPayload load) { load_payload_ = std::move(load); }
  // The job's payload is in it (read now when the claim left it in the
  // store); false: do not start it (see set_load_payload). The pool's
  // threads, without the GIL.
  bool with_payload(Job& job) const {
    if (!job.payload_in_store) return true;
    return load_payload_ && load_payload_(job);
  }
  // The scheduler's start gate (scheduler::Scheduler::may_start), asked
  // just before a job's body starts, after every wait before it (a slot,
  // the GIL, a large payload's read): false when the job must not start (a
  // stop has begun, or the job is no longer this worker's), and the pool
  // gives it back instead. Before run(); none: every job may start.
  using MayStart = std::function<bool(const std::string& job_id)>;
  void set_may_start(MayStart gate) { may_start_ = std::move(gate); }
  bool may_start(const std::string& job_id) const {
    return !may_start_ || may_start_(job_id);
  }
  // The rest of an attempt's life as the scheduler keeps it, for a pool
  // whose runner says itself when a body begins and returns (a prefork
  // child) and for a body's return in any pool. Before run(); a hook left
  // empty lets every hand-off through and does nothing else.
  struct AttemptHooks {
    // The start gate for a job going to such a runner
    // (scheduler::Scheduler::may_hand_off): nothing is charged yet.
    std::function<bool(const std::string& job_id)> hand_off;
    // The runner says the body began (Scheduler::began).
    std::function<void(const std::string& job_id)> began;
    // The body returned; its outcome follows (Scheduler::body_returned).
    std::function<void(const std::string& job_id)> returned;
    // Whether the start gate, asked now for this job, reads the store (its
    // claim is checked after a long wait: Scheduler::start_reads_store): a
    // caller that holds the GIL lets it go around the gate then.
    std::function<bool(const std::string& job_id)> start_reads_store;
    // The job's runner ended before its body began (`why`): the job goes
    // back uncharged, or ends once it has done so too often in a row
    // (Scheduler::handoff_failed). Empty: the pool gives it back itself.
    std::function<void(const std::string& job_id, const std::string& why)>
        unbegun;
    // The job cannot run in this pool at all: to the dead letters,
    // uncharged, `why` saying what to do (Scheduler::end_unrunnable).
    // Empty: the pool reports it as a failure that is not retried.
    std::function<void(const std::string& job_id, const std::string& why)>
        unrunnable;
  };
  void set_attempt_hooks(AttemptHooks hooks) { hooks_ = std::move(hooks); }
  bool may_hand_off(const std::string& job_id) const {
    return !hooks_.hand_off || hooks_.hand_off(job_id);
  }
  void began(const std::string& job_id) const {
    if (hooks_.began) hooks_.began(job_id);
  }
  void body_returned(const std::string& job_id) const {
    if (hooks_.returned) hooks_.returned(job_id);
  }
  bool start_reads_store(const std::string& job_id) const {
    return hooks_.start_reads_store && hooks_.start_reads_store(job_id);
  }
  const AttemptHooks& attempt_hooks() const { return hooks_; }
  // Why run() stopped taking jobs by itself (it could not run any: no
  // prefork child started); none when it did not. Any thread.
  std::optional<std::string> failure() const EXCLUDES(failure_mu_) {
    MutexLock lock(failure_mu_);
    return failure_;
  }

 protected:
  const std::shared_ptr<scheduler::ClaimAhead>& claim_ahead() const {
    return claim_ahead_;
  }
  const MayStart& start_gate() const { return may_start_; }
  // What with_payload reads with, for a pool that reads on a thread that
  // may outlive it.
  const LoadPayload& payload_loader() const { return load_payload_; }
  // Called by every stop_by on its caller's thread, once the deadline is
  // set: a pool whose run() waits for something else than the dispatch
  // channel wakes up here to act on the stop. Must not block; cannot fail.
  virtual void stop_moved() {}
  // Called by run() before it returns on its own: the worker stops
  // claiming, gives back what the pool never took, and reports `why`.
  void fail(std::string why) EXCLUDES(failure_mu_) {
    MutexLock lock(failure_mu_);
    failure_ = std::move(why);
  }

 private:
  std::shared_ptr<scheduler::ClaimAhead> claim_ahead_;
  LoadPayload load_payload_;
  MayStart may_start_;
  AttemptHooks hooks_;
  mutable Mutex failure_mu_;
  std::optional<std::string> failure_ GUARDED_BY(failure_mu_);
  static constexpr std::int64_t kNoDeadline = storage::kNoStorageWaitBound;
  std::atomic<bool> stop_requested_{false};
  // stop_by's deadline (storage::steady_ns); kNoDeadline until then.
  storage::StorageWaitInstant stop_by_{kNoDeadline};
};

}  // namespace tovrin::worker
