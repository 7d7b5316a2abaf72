// SPDX-License-Identifier: Apache-2.0
// The Scheduler: the dispatch engine of one worker process. Its tick loop
// claims due jobs from storage, sheds overload (CoDel), applies pause
// states, rate limits, circuit breakers and concurrency limits, and sends
// each job into the dispatch channel that the worker pool drains. The
// result handler and the dispatch path meet in the in-flight table.
//
// Design
// - run() starts two threads, the tick loop and the pool driver, and joins
//   both. stop() (any thread) ends the tick loop at its next wait or
//   between two passes; the loop then drops its dispatch sender, so the
//   channel closes and the pool driver's receive loop ends.
// - A tick turn waits for a wake-up or its interval (no poll before the
//   first wait), polls while passes do work, at most kMaxPassesPerTurn
//   passes, then runs one maintenance pass. After work the interval returns
//   to the base; idle turns double it up to 200 ms. A turn cut short by the
//   bound starts the next one without waiting.
// - A pool that runs jobs on two kinds of slot (task threads and async
//   slots for coroutine tasks) has a lane per kind, each with its own room
//   and claim-ahead: a pass claims for each lane with room, asking the
//   store only for that lane's tasks (coroutine tasks, or every other
//   task; a task not yet known as a coroutine task is a thread's), once
//   the pool has tasks of both kinds. A lane whose own claim found nothing
//   is not asked for again for kMaxIdlePollInterval: such a claim reads
//   past every Pending job of the other lane's tasks. A pool of one kind
//   of task claims every task, as before any lanes (a worker of coroutine
//   tasks alone would otherwise read its whole backlog for the threads).
// - Every job a pass dequeues is sent, dead-lettered, or put back to
//   Pending (claim cleared, due time moved by a jittered delay) on every
//   path, errors included; none is left Running without a claim and an
//   in-flight record. Put-back steps are retried a few times before the job
//   is left to the timeout sweep.
//
// THREAD SAFETY: the configuration maps are written only before run() and
// read without a lock afterwards. The scheduler's own mutexes:
// - paused_mu_ guards the paused cache and is held across its storage
//   refresh;
// - codel_mu_ guards the CoDel states and is held across a batch's
//   dead-letter moves;
// - coroutine_mu_ guards the set of coroutine tasks, which the pool may
//   add to while it runs (the tick thread keeps its own copy as the lanes'
//   task filters); nothing else is taken under it;
// - stop_marks_mu_ keeps a stop's move of unstarted claims apart from the
//   reads of the dispatch records it moves: mark_unstarted_at_stop holds it
//   across the move (a store write per unstarted job, bounded by the
//   stop's deadline), give_back_dispatched while it takes the records it
//   gives back, load_payload while it looks one up after a read. A pool's
//   give-back or payload read may so wait for the move, up to that
//   deadline: take it with no lock of the caller's own held.
// No two of these four are ever held together. The in-flight table, the
// lease table, the held outcomes, the breakers and the failed payload reads
// lock themselves, each alone (none takes another's mutex or one of the
// four); the breakers' mutex is held across their storage calls.
// The order, outermost first:
//   1. paused_mu_, codel_mu_ or stop_marks_mu_ (one of them);
//   2. under stop_marks_mu_: the in-flight table's mutex, the lease
//      table's and wake_'s, one at a time (each released before the next);
//   3. the store's own locks, taken by a storage call under paused_mu_,
//      codel_mu_, stop_marks_mu_ or the breakers' mutex: a connection
//      pool's, the SQLite write turn, SQLite's file locks and the
//      checkpoint thread's (a commit that wakes it), every wait for them
//      bounded by the calling thread's storage wait bound;
//   4. last, the store reach's mutex (storage_.reach: taken by a storage
//      call or a log line that finds the store unavailable) and the log
//      sink's; they take nothing.
// No ACQUIRED_BEFORE states step 2: the tables' mutexes are private to
// their classes and taken inside their methods, where clang's order check
// (only under -Wthread-safety-beta, within one function) cannot see them.
// The functions that take stop_marks_mu_ (give_back_dispatched,
// mark_unstarted_at_stop, load_payload) and the entry points to them
// (give_back, leave_unstarted_at_stop) are annotated
// EXCLUDES(stop_marks_mu_). Nothing here takes the GIL, and no thread
// waits for it holding any of these.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/clock.h"
#include "core/job.h"
#include "core/result.h"
#include "core/scheduler/circuit_breaker.h"
#include "core/scheduler/claim_ahead.h"
#include "core/scheduler/codel.h"
#include "core/scheduler/config.h"
#include "core/scheduler/dispatch_decision.h"
#include "core/scheduler/held_outcomes.h"
#include "core/scheduler/in_flight.h"
#include "core/scheduler/job_result.h"
#include "core/scheduler/payload_read_failures.h"
#include "core/scheduler/random_source.h"
#include "core/storage/claim_store.h"
#include "core/storage/coordination_store.h"
#include "core/storage/history_store.h"
#include "core/storage/job_store.h"
#include "core/storage/storage_wait_bound.h"
#include "core/storage/task_filter.h"
#include "core/storage/store_reach.h"
#include "core/sync/channel.h"
#include "core/sync/notify.h"
#include "core/util/thread_annotations.h"

namespace tovrin::storage {
class Storage;
}  // namespace tovrin::storage

namespace tovrin::scheduler {

// The storage roles the scheduler uses, each a handle on the same backend.
struct SchedulerStorage {
  std::shared_ptr<const storage::JobStore> jobs;
  std::shared_ptr<const storage::ClaimStore> claims;
  std::shared_ptr<const storage::CoordinationStore> coordination;
  // Metrics of finished attempts (the result handler); none: every metric
  // write fails and is logged.
  std::shared_ptr<const storage::HistoryStore> history;
  // Where the duties tell an outage (store_reach.h); none: one of the
  // scheduler's own.
  std::shared_ptr<storage::StoreReach> reach;

  static SchedulerStorage of(const storage::Storage& storage);
};

// Time and randomness, injected so tests are exact. Null members take the
// system wall clock, the steady clock and the default random source.
struct SchedulerEnv {
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<const Clock> monotonic;
  std::shared_ptr<RandomSource> random;
};

// A monotonic clock in milliseconds (std::chrono::steady_clock).
class SteadyMillisClock final : public Clock {
 public:
  std::int64_t now_ms() const override;
};

// The most passes one tick turn makes before its maintenance pass.
inline constexpr int kMaxPassesPerTurn = 64;

inline constexpr const char* kSchedulerTarget = "tovrin_core::scheduler";
inline constexpr const char* kPollerTarget = "tovrin_core::scheduler::poller";

// A worker's claims are owned by kClaimOwnerPrefix + the worker id it
// registers and beats under, so the other workers tell a live owner's
// claims from a dead one's. A worker that never sweeps (reap_interval 0)
// claims under kUnsweptClaimOwnerPrefix + its id instead: no "scheduler-"
// owner can be mistaken for it, and the others' timeout sweeps take its
// timed-out jobs (they leave a live sweeping worker's to it).
inline constexpr const char* kClaimOwnerPrefix = "scheduler-";
inline constexpr const char* kUnsweptClaimOwnerPrefix = "unswept-scheduler-";
// A worker that stops while the store refuses to take back jobs it claimed
// and never started moves their claims to kUnstartedClaimOwnerPrefix + its
// owner: no live worker owns such a claim, and the recovery of the next
// worker gives the job back to Pending without charging it an attempt
// (the timeout sweep leaves it to that recovery).
inline constexpr const char* kUnstartedClaimOwnerPrefix = "unstarted-";

class Scheduler {
 public:
  // `worker_id` is the id the worker registers and beats under; every claim
  // this scheduler takes is owned by "scheduler-" + worker_id, or by
  // "unswept-scheduler-" + worker_id when `config` never runs the reap
  // duty (reap_interval 0). Cannot fail.
  Scheduler(SchedulerStorage storage, std::vector<std::string> queues,
            SchedulerConfig config, std::optional<std::string> ns,
            std::string_view worker_id, SchedulerEnv env = {});
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // ---- setup: before run(), from one thread ----

  // Refuses a configuration check_task_config refuses (nothing changes).
  // A breaker whose row cannot be created is logged and the task still
  // registered. Replaces an earlier configuration of the task.
  Status register_task(const std::string& name, TaskConfig config);
  void set_queue_config(const std::string& queue, QueueConfig config);
  // Refuses settings check_codel_settings refuses.
  Status set_codel_settings(const std::string& queue, CodelSettings settings);
  // The queue's due jobs are taken latest first.
  void set_lifo(const std::string& queue);
  // The tasks the pool runs as coroutines (config.pool_slots counts their
  // jobs apart).
  void set_coroutine_tasks(std::vector<std::string> names)
      EXCLUDES(coroutine_mu_);
  // A coroutine task the pool met during the run (added to its registry
  // after the start): its jobs count on the async slots from now on. Any
  // thread.
  void note_coroutine_task(const std::string& name) EXCLUDES(coroutine_mu_);
  // The pool has a task that runs on its task threads (registered, or met
  // during the run). Until it has one beside a coroutine task, the async
  // slots are no lane of their own: a worker of coroutine tasks alone
  // claims every task, as many jobs as both kinds of slot could start.
  // Any thread.
  void note_thread_task() { has_thread_tasks_.store(true); }
  // Asked before each pass: false claims nothing this pass (a worker whose
  // heartbeat has gone stale may already count as dead elsewhere, and a
  // job it claimed would be taken from it and run twice). None: always.
  void set_claim_gate(std::function<bool()> open);
  // The maintenance pass the tick loop runs after each turn's polling; its
  // result counts as work done. None: no maintenance.
  void set_maintenance(std::function<bool()> pass);

  // ---- running ----

  // Runs the tick loop and `pool_driver` on two threads until stop() and
  // until the pool driver returns; joins both. The loop owns `dispatch`
  // and drops it when it ends, so hand it the only sender (the channel
  // then closes, which is how the pool driver learns to end); a pool
  // driver that returns first (its pool could run nothing) stops the loop.
  // An exception escaping either thread is logged and counts as that
  // thread ending. Fails only when a thread cannot be started (every
  // started one joined).
  Status run(sync::Sender<Job> dispatch, std::function<void()> pool_driver);
  // Ends the tick loop at its next wait or between two passes. Any thread;
  // kept when called before run(). Cannot fail.
  void stop();
  // Wakes the tick loop for a turn now. Any thread.
  void wake();
  // The stop's drain budget ends at `deadline`: from then on no storage call
  // of the scheduler's threads (claims, maintenance, give-backs) waits for
  // the store, whether the wait began before or after. Any thread; a later
  // call can only bring it forward.
  void set_stop_deadline(std::chrono::steady_clock::time_point deadline);
  // The stop's deadline as set_stop_deadline left it, for the run's own
  // storage calls at the stop (storage::StorageWaitBound).
  const storage::StorageWaitInstant& stop_deadline() const {
    return stop_deadline_;
  }
  // Whether a stop has set its deadline (set_stop_deadline).
  bool stopping_by_deadline() const;
  // Whether the pool may start the job now: it is in flight here and no
  // stop has begun (set_stop_deadline closes the gate). The pool asks just
  // before a body starts, after any wait of its own (a slot, the GIL, a
  // large payload's read); a job refused here goes back. Any thread;
  // cannot fail.
  // The attempt begins here: the timeout counts from now. A job claimed
  // long enough ago for another worker to have recovered it meanwhile (this
  // one frozen, or a long read) has its claim checked in the store first
  // (one read; none after a short wait): a lost claim drops the job here,
  // uncharged, said at info level. The caller must not hold the GIL.
  bool may_start(const std::string& job_id) {
    return still_claimed(job_id) && in_flight_.start(job_id, clock_->now_ms());
  }
  // The same gate for a job the pool hands to a runner that says itself
  // when its body begins (a prefork child): nothing is charged yet, and
  // the timeout waits for began(). Any thread; cannot fail.
  bool may_hand_off(const std::string& job_id) {
    return still_claimed(job_id) && in_flight_.hand_off(job_id);
  }
  // How long a job may wait between its claim and its start before its
  // claim is checked again: half the window after which the others count
  // a silent worker dead (storage::worker_dead_after_ms).
  static std::int64_t claim_check_after_ms();
  // Whether may_start (or may_hand_off) for the job, asked now, reads the
  // store: the job waited long since its claim. In memory; any thread.
  bool start_reads_store(const std::string& job_id) const;
  // The runner of a job handed off says its body began: the attempt, and
  // the timeout, count from now. Any thread; cannot fail.
  void began(const std::string& job_id) {
    if (in_flight_.begin(job_id, clock_->now_ms())) {
      handoff_failures_.forget(job_id);
    }
  }
  // A job's body returned now; its outcome follows, and whatever encodes,
  // queues and stores it is no part of the body's time (the sweep judges
  // the body by its start and this return). Any thread; cannot fail.
  void body_returned(const std::string& job_id) {
    in_flight_.returned(job_id, clock_->now_ms());
  }
  // A job the pool cannot run at all (its payload is over what the pool
  // can hand to a runner, or it kills every runner that takes it up) is
  // moved to the dead letters uncharged, fenced by its dispatch's claim,
  // and said once at error level with `why` (what to do about it). A job
  // no longer in flight here is left alone. On a failed move (logged) the
  // job goes back to Pending instead, uncharged. Any thread; writes to
  // storage.
  void end_unrunnable(const std::string& job_id, const std::string& why);
  // The runner a job was handed off to ended before the job's body began
  // (`why`: how): the job goes back uncharged, due later the more often
  // this happened to it in a row, and once kHandoffFailuresBeforeGivingUp
  // runners ended so in a row (outside a stop), it ends by end_unrunnable.
  // Any thread; writes to storage.
  void handoff_failed(const std::string& job_id, const std::string& why);
  // The timeout sweep's look at a job of this worker that the store lists
  // Running past its timeout since its claim (InFlightTable::sweep_timeout):
  // only a body that began here and ran past its timeout, or a job this
  // worker does not know, is failed. Tick thread (the sweep).
  InFlightTable::SweepVerdict sweep_timeout(const Job& job, std::int64_t now) {
    return in_flight_.sweep_timeout(job.id, job.timeout_ms, now);
  }
  // The sweep could not fail the job it marked: its dispatch is no longer
  // swept while still in flight. Tick thread.
  void unsweep(const std::string& job_id) { in_flight_.unsweep(job_id); }
  // At a stop, before any give-back: moves the claims of the jobs in
  // flight that never started to the unstarted owner, one small write
  // each, so that whatever the give-backs then meet (a large payload's
  // read or rewrite, a slow store, the deadline, a crash) no sweep charges
  // those jobs an attempt: the next worker's recovery gives back what is
  // still left. Their dispatch records follow the claims, so the
  // give-backs that come after are fenced by the moved claims. Then gives
  // them all back in one write, without waiting for what the pool is doing
  // with them (a payload's read or decode): the gate is closed. Bounded by
  // the stop's deadline. Called by the tick thread once its loop ended: the
  // give-backs that a stop's pool made before then are left to it
  // (give_back), so that at a stop no two writes of this worker meet each
  // other's lock, which past the deadline (at once, with a drain budget of
  // 0) neither of them would wait for.
  void leave_unstarted_at_stop() EXCLUDES(stop_marks_mu_);
  // What the tick thread is doing with the store now ("a claim", "the
  // maintenance pass", ...), or null between its calls: a stop that waits
  // for it past its budget says what it waits for. Any thread.
  const char* tick_work() const {
    return tick_work_.load(std::memory_order_acquire);
  }

  // One pass of the poller: true when it sent a job or dropped one by a
  // rate limit. Errors are logged, never returned. Tick thread only.
  bool poll_once(const sync::Sender<Job>& dispatch);
  // The served queues that are not paused, in configured order. The paused
  // set is refreshed at most once a second; a failed refresh keeps the
  // last known set.
  std::vector<std::string> paused_queues() EXCLUDES(paused_mu_);

  // Sheds the jobs CoDel refuses (dead letters, shed); returns the kept
  // ones in order. On a dead-letter failure the error is returned and
  // `jobs` is left holding the jobs not yet decided, the failed one first,
  // all still Running: the caller puts them back.
  Result<std::vector<Job>> codel_check(std::vector<Job>& jobs, std::int64_t now)
      EXCLUDES(codel_mu_);
  // The queue bucket, the task's breaker and the task bucket, in order.
  Result<DispatchDecision> check_dispatch_rate(const Job& job);

  // ---- the result handler (result_handler.cc) ----
  // Any thread (the result loop, the maintenance duties); never takes the
  // GIL. Each outcome is fenced by its attempt's dispatch record (owner,
  // attempt, epoch) inside the transaction that applies it: an attempt that
  // no longer holds the job yields Superseded and changes nothing. A result
  // stamped with a lease answers that dispatch only (JobSuccess).

  // One answer per input, in input order; never fails as a whole. The
  // successes are completed in one storage transaction, falling back to one
  // completion per job when that fails. An outcome whose write the store
  // refuses for now (CoreError::is_transient) is held, answered
  // Held, and applied later by retry_held under the same fence. Its waits
  // for the store keep to the calling thread's bound (the run's calls
  // thread keeps to stop_deadline()).
  std::vector<Result<ResultOutcome>> handle_results(
      std::vector<JobResult> results) EXCLUDES(coroutine_mu_);
  // Applies the held outcomes once the oldest is due, oldest first; the
  // answers of those applied or refused for good (still refused ones stay
  // held, backed off). Empty when nothing was due. One thread at a time
  // (the result loop).
  std::vector<Result<ResultOutcome>> retry_held();
  // For a worker that stops: gives up the held outcomes (logged; their
  // jobs stay Running for the sweeps), makes the held give-backs once more
  // and leaves those the store still refuses to the next worker's recovery,
  // their claims moved to the unstarted owner (kUnstartedClaimOwnerPrefix),
  // each job named in the log. Its storage waits keep to the calling
  // thread's bound.
  void drop_held();
  // Whether an outcome of the job is held; the timeout sweep leaves it.
  bool holds_outcome(const std::string& job_id) const {
    return held_.holds(job_id);
  }
  std::size_t held_count() const { return held_.size(); }
  // Whether an attempt's outcome waits for the store (held give-backs do
  // not count: their jobs never started).
  bool holds_outcomes() const { return held_.holds_outcomes(); }
  std::optional<std::int64_t> next_held_retry_ms() const {
    return held_.next_due();
  }
  // One outcome, not held: a storage error is its answer (the maintenance
  // duties' made-up failures, whose sweeps come round again).
  Result<ResultOutcome> handle_result(JobResult result);
  // The per-job completion path of one success under its fence (none:
  // unfenced).
  Result<ResultOutcome> finalize_success(storage::CompletedJob done);
  // Dead-letters a failed job found in storage (`job`), with `metadata` as
  // the entry's metadata when given; a job no longer found has its claim
  // cleared and counts as done. A lost fence fails with claim_lost.
  Status dead_letter(const std::string& job_id, const std::string& error,
                     const std::optional<Job>& job,
                     const std::optional<std::string>& metadata,
                     const std::optional<storage::ClaimFence>& fence);
  friend class ResultHandler;

  // ---- the in-flight table (any thread) ----

  bool is_idle() const;
  // What a pass claims now, by lane. Each lane's room is its free slots
  // plus what is left of its claim-ahead, or (batch claims) 0 while every
  // slot of the lane is busy and more than half its claim-ahead waits.
  struct ClaimRoom {
    // The thread lane's, which is every job's unless `split` (the whole
    // pool's room); none: no limit at all (no max_in_flight).
    std::optional<std::uint64_t> threads;
    // The async slots' lane, when `split`.
    std::uint64_t coroutines = 0;
    // The pool runs coroutine tasks apart and has tasks of both kinds.
    bool split = false;
  };
  // When a lane's room is 0, the first removal of a job after which it is
  // not wakes the tick loop. Tick thread only.
  ClaimRoom claim_room();
  // The rooms of claim_room added up, without its mark. Any thread.
  std::optional<std::uint64_t> claimable() const;
  // One lane's room (split or not). Any thread.
  std::optional<std::uint64_t> claimable(Lane lane) const;
  // max_in_flight with what is claimed ahead of the slots now.
  std::optional<std::uint64_t> in_flight_limit() const;
  const ClaimAhead& claim_ahead() const { return claim_ahead_; }
  // The pool tells it when its slots' attempts start and end.
  ClaimAhead& claim_ahead() { return claim_ahead_; }
  void track_dispatch(const std::string& job_id, const std::string& task_name,
                      std::int32_t attempt, std::optional<std::int64_t> epoch,
                      bool maybe_workflow_step = true,
                      bool payload_in_store = false) EXCLUDES(coroutine_mu_);
  std::optional<DispatchRecord> track_result(const std::string& job_id);
  // track_result for each job, in order, with one lock of each table.
  std::vector<std::optional<DispatchRecord>> track_results(
      const std::vector<std::string>& job_ids);
  // track_results where each job ends only if its dispatch carries the
  // epoch given for it (none: whatever dispatch it has). With `settling`
  // the dispatches stay among the outcomes under way until
  // InFlightTable::settled (the result handler's, once applied).
  std::vector<InFlightTable::Removed> track_removals(
      const std::vector<std::string>& job_ids,
      const std::vector<std::optional<std::int64_t>>& epochs,
      bool settling = false);
  void untrack_dispatch(const std::string& job_id);
  // Gives jobs its pool took but never started back to Pending (due after
  // a short jittered delay, their claims cleared, no attempt charged), so
  // the timeout sweep never fails an attempt that did not run: all of them
  // in one storage write. Fenced by each dispatch's claim: a job recovered
  // by another worker meanwhile (this one stalled) is left alone. A
  // give-back the store refuses, for now or for longer, is held and made
  // later (retry_held); the job stays Running under this worker's claim
  // meanwhile, other jobs are still claimed, and the held job runs here
  // once a slot of its kind is free (poll_once). Nothing happens to a job
  // no longer in flight here. At a stop whose marks the tick thread has
  // not taken yet (it is still in a claim, a large job's rewrite of its row
  // on SQLite), nothing is written here: the jobs stay in flight, unstarted,
  // and the marks move and give back each of them (leave_unstarted_at_stop).
  // Any thread; writes to storage.
  Status give_back(std::span<const std::string> job_ids)
      EXCLUDES(stop_marks_mu_);
  Status give_back(const std::string& job_id) EXCLUDES(stop_marks_mu_);
  // Gives back uncharged a job a stopped worker left unstarted, whose claim
  // the recovery has just moved to this scheduler with `epoch`; held like
  // any give-back while the store refuses it. Tick thread (the recovery).
  // `owner` is the claim's owner: the recovery moves it to its own
  // unstarted owner, so a crash before the give-back is made leaves the
  // job under a claim that still says it never started.
  Status give_back_unstarted(const Job& job, std::int64_t epoch,
                             const std::string& owner);
  // Reads the payload of a job claimed without it (Job::payload_in_store)
  // under its dispatch's claim. True with the payload in `job`; false when
  // the job must not start: no longer this worker's (forgotten here), or
  // the read failed (given back, as give_back does, for longer while its
  // reads keep failing; a job whose reads keep failing outside an outage
  // of the store is moved to the dead letters instead, uncharged).
  // Bounded by the stop's deadline. Any thread; reads storage.
  bool load_payload(Job& job) EXCLUDES(stop_marks_mu_);
  // How many jobs' failed payload reads are remembered now.
  std::size_t TEST_payload_read_failures() const {
    return read_failures_.size();
  }
  // Makes (or holds again) give-backs, held or new, in one write; see
  // give_back.
  Status make_give_backs(std::vector<HeldOutcome> backs);
  std::optional<std::string> lease_of(const std::string& job_id) const {
    return leases_.get(job_id);
  }
  const InFlightTable& in_flight() const { return in_flight_; }
  // The lease of every job in flight, for pools that check answers.
  const LeaseTable& leases() const { return leases_; }

  const std::string& claim_owner() const { return claim_owner_; }
  const std::optional<std::string>& ns() const { return ns_; }
  // Whether the store is available, as every duty of this worker finds it.
  storage::StoreReach& reach() const { return *storage_.reach; }
  const std::shared_ptr<storage::StoreReach>& shared_reach() const {
    return storage_.reach;
  }
  const SchedulerConfig& config() const { return config_; }
  CircuitBreakers& breakers() { return breakers_; }
  const std::map<std::string, TaskConfig>& task_configs() const {
    return task_configs_;
  }
  std::optional<CodelState> TEST_codel_state(const std::string& queue)
      EXCLUDES(codel_mu_);
  // Whether a pass found no room in a lane and no job end has woken the
  // loop since.
  bool TEST_found_no_room() const { return starved_.load() != 0; }

 private:
  // One lane's room: what a pass may claim for it, its slots free of jobs,
  // and the claim-ahead that includes.
  struct Room {
    std::uint64_t capacity = 0;
    std::uint64_t free = 0;
    std::uint64_t ahead = 0;
  };
  struct Rooms {
    bool limited = false;  // false: no max_in_flight, no bound at all
    bool split = false;    // the async slots are a lane of their own
    Room lanes[kLanes];
    // The slots free of jobs now, threads' and async slots'; without
    // pool slots (`by_kind` false) both are the free room of any job.
    // The one count of free slots: each lane's `free` is made of it.
    bool by_kind = false;
    std::uint64_t free_of_kind[kLanes] = {0, 0};
  };
  Rooms rooms() const;
  // A lane's room as a pass claims by it (the half-started rule).
  std::uint64_t claimable_of(const Room& room) const;
  // Starved bits of the lanes that have room in `rooms`.
  unsigned roomy_lanes(const Rooms& rooms) const;
  // Whether a pass claims for `lane`, whose room is `room`: some room, and
  // no claim of the lane's own found nothing lately. Tick thread only.
  bool lane_open(Lane lane, std::uint64_t room) const;
  // The lane's claim found nothing: it is not asked for again for a while.
  // Tick thread only.
  void lane_found_nothing(Lane lane);
  // The tasks a claim for `lane` admits, from the coroutine tasks known
  // now. Tick thread only.
  const storage::TaskFilter& lane_tasks(Lane lane) EXCLUDES(coroutine_mu_);

  // Pass-local running counts of the concurrency limits.
  struct PassCounts {
    std::unordered_map<std::string, std::int64_t> by_task;
    std::unordered_map<std::string, std::int64_t> by_queue;
  };

  void tick_loop(sync::Sender<Job> dispatch);
  bool poll_single(const std::vector<std::string>& active, std::int64_t now,
                   const sync::Sender<Job>& dispatch);
  bool poll_batch(const std::vector<std::string>& active, std::int64_t now,
                  const sync::Sender<Job>& dispatch);
  // What one batch claim of up to `limit` jobs of the tasks `tasks` admits
  // did: whether it sent a job or dropped one by a rate limit, and how many
  // jobs the store handed over (none: the claim failed).
  struct BatchClaim {
    bool did = false;
    std::optional<std::size_t> got;
  };
  BatchClaim claim_batch(const std::vector<std::string>& active,
                         std::int64_t now, std::uint64_t limit,
                         const storage::TaskFilter& tasks,
                         const sync::Sender<Job>& dispatch);
  // CoDel, the dispatch decisions and the sends of a claimed batch; true
  // when a job was sent or dropped by a rate limit.
  bool dispatch_claimed(storage::ClaimedBatch& batch, std::int64_t now,
                        const sync::Sender<Job>& dispatch);
  // Decision, claim and send for one unclaimed dequeued job. false or an
  // error leave the job put back (or, for a put-back that kept failing,
  // Running for the timeout sweep).
  Result<bool> claim_and_dispatch(Job job, std::int64_t now, PassCounts& counts,
                                  const sync::Sender<Job>& dispatch);
  // A claim refused by a stale row (the job was Pending when dequeued):
  // the row is cleared and the job put back.
  Result<bool> refused(const Job& job, std::int64_t now);
  // The decision for a job holding its claim, then limits and the send.
  // With an outbox (the batch path), a job that passes its limits is
  // tracked and moved into the outbox instead of sent; flush_outbox sends
  // the whole outbox with one channel operation.
  Result<bool> decide_claimed(Job job, std::int64_t now, std::int64_t epoch,
                              PassCounts& counts,
                              const sync::Sender<Job>& dispatch,
                              std::vector<Job>* outbox);
  Result<bool> send_to_worker(Job job, std::int64_t now, std::int64_t epoch,
                              PassCounts& counts,
                              const sync::Sender<Job>& dispatch,
                              std::vector<Job>* outbox = nullptr);
  // Sends the outbox; every job that does not fit is untracked and put
  // back. Returns how many were sent.
  std::size_t flush_outbox(std::vector<Job>& outbox, std::int64_t now,
                           const sync::Sender<Job>& dispatch);
  // Gives back the jobs claimed by the calls whose reply was lost (their
  // claims written within one of lost_claims_' windows): true once none is
  // left to look for. Tick thread only.
  bool give_back_lost_claims();
  // `now` + `base` + a uniform jitter of up to `span` ms.
  std::int64_t due_after(std::int64_t now, std::int64_t base,
                         std::int64_t span);
  // The give-back of a job this scheduler claimed (attempt, epoch), due
  // at `due`, fenced by that claim; `coroutine`: the job runs on an async
  // slot.
  // `owner`: the claim's owner when it is not this scheduler's own (a
  // claim moved to the unstarted owner).
  HeldOutcome give_back_write(const std::string& job_id, std::int32_t attempt,
                              std::optional<std::int64_t> epoch,
                              std::int64_t due, bool coroutine,
                              const std::string* owner = nullptr) const;
  // Whether the pool runs the task's jobs as coroutines.
  bool is_coroutine_task(const std::string& task_name) EXCLUDES(coroutine_mu_);
  // Sends to the pool held give-backs whose jobs a free slot of their kind
  // can start now: their claims are still this worker's. True when any was
  // sent. Tick thread only.
  bool run_held_here(const sync::Sender<Job>& dispatch, std::int64_t now);
  // Whether a job about to start is still this worker's: true at once
  // after a short wait since its claim; after a long one, true unless the
  // store says its claim was lost (another worker recovered the job), when
  // the job is dropped here (untracked, said at info level). A read that
  // fails answers true: the outcome's fenced write decides then.
  bool still_claimed(const std::string& job_id) EXCLUDES(stop_marks_mu_);
  // The marks of leave_unstarted_at_stop: closes the start gate and moves
  // the claims; the ids of every unstarted job in flight.
  std::vector<std::string> mark_unstarted_at_stop() EXCLUDES(stop_marks_mu_);
  // Moves the claim of a held give-back's job to the unstarted owner:
  // true when moved, false when the claim is no longer this attempt's.
  Result<bool> leave_unstarted(const HeldOutcome& back);
  // leave_unstarted for each give-back, at a stop: the jobs left are named
  // in one warning that says `why` they were not given back. Those whose
  // claim could not be moved are held, as leave_only give-backs, with
  // `hold_refused` (the stop's last writes try them once more: retry_held,
  // drop_held), else named in one error line. A give-back taken from the
  // held ones is settled or held again.
  void leave_to_recovery(std::vector<HeldOutcome> backs, std::string_view why,
                         bool hold_refused = false);
  // Why a stop leaves a large job to the recovery rather than give it back.
  static constexpr std::string_view kTooLargeAtStop =
      "too large to give back within the stop";
  // The give-backs a make_give_backs call held for the first time: how
  // many, the first few ids, and the store's first refusal.
  struct NewlyHeld {
    std::size_t count = 0;
    std::string ids;
    std::optional<CoreError> why;  // the first refusal's
  };
  // make_give_backs without its log line: a batch the store refuses for
  // good is split in halves, so only the refused jobs are held.
  void give_back_or_hold(std::vector<HeldOutcome> backs, NewlyHeld& newly);
  // Gives back a job this scheduler claimed (attempt, epoch) but did not
  // dispatch, fenced by that claim and held while the store refuses it.
  Status release_claimed(const std::string& job_id, std::int32_t attempt,
                         std::optional<std::int64_t> epoch, std::int64_t due);
  // Untracks a dispatched job and gives it back unstarted, due after a
  // short jittered delay from `now`; nothing for a job not in flight here.
  Status give_back_dispatched(const std::string& job_id, std::int64_t now)
      EXCLUDES(stop_marks_mu_);
  // `told`: one line says how many went back (the stop's own give-back).
  Status give_back_dispatched(std::span<const std::string> job_ids,
                              std::int64_t now, bool told = false)
      EXCLUDES(stop_marks_mu_);
  // The same, due `base` + a jitter of up to `span` ms after `now`.
  Status give_back_dispatched(std::span<const std::string> job_ids,
                              std::int64_t now, std::int64_t base,
                              std::int64_t span, bool told = false)
      EXCLUDES(stop_marks_mu_);
  // A large payload's read under `fence` failed with `error`: the job goes
  // back, due later the more reads of it failed in a row, or is ended by
  // end_unreadable once they keep failing outside an outage. Returns false
  // (the job does not start).
  bool payload_unread(const Job& job, const storage::ClaimFence& fence,
                      const CoreError& error);
  // Moves a job whose payload could not be read `reads` times in a row to
  // the dead letters, uncharged, fenced by its claim, and says once why it
  // cannot run. False when it was not moved (a stop has begun, or the move
  // failed: logged), and the job goes back as after any failed read.
  bool end_unreadable(const Job& job, const storage::ClaimFence& fence,
                      const CoreError& error, std::uint32_t reads);
  // Logs, untracks and gives back a job the channel refused.
  Status unsent(const std::string& job_id, bool closed, std::int64_t now);
  Result<bool> over_limit(const Job& job, PassCounts& counts);
  // Moves a rate-limited job to the dead letters.
  Status drop_job(const Job& job, const std::string& message);
  void release_counter(PassCounts& counts, const Job& job);
  // Pending again at now + base + uniform[0, span] ms, its claim cleared
  // first when `clear_claim`. Each step is tried up to three times; the
  // last error is logged and returned.
  Status put_back(const std::string& job_id, std::int64_t now,
                  std::int64_t base, std::int64_t span, bool clear_claim);
  // Puts back every job of `jobs` (claims cleared) after an error.
  void put_back_all(const std::vector<Job>& jobs, std::int64_t now,
                    bool clear_claim);

  const SchedulerStorage storage_;
  const std::vector<std::string> queues_;
  const SchedulerConfig config_;
  const std::optional<std::string> ns_;
  const std::string claim_owner_;
  const std::shared_ptr<const Clock> clock_;
  const std::shared_ptr<const Clock> monotonic_;
  const std::shared_ptr<RandomSource> random_;

  std::map<std::string, TaskConfig> task_configs_;
  std::map<std::string, QueueConfig> queue_configs_;
  std::map<std::string, CodelSettings> codel_settings_;
  storage::LifoQueues lifo_queues_;
  Mutex coroutine_mu_;
  std::unordered_set<std::string> coroutine_tasks_ GUARDED_BY(coroutine_mu_);
  // Whether coroutine_tasks_ holds any: until then every job is a thread's,
  // and the lanes ignore the async slots.
  std::atomic<bool> has_coroutines_{false};
  // Whether the pool has a task of the task threads (note_thread_task).
  std::atomic<bool> has_thread_tasks_{false};
  // Moves on with every change of coroutine_tasks_ (written under
  // coroutine_mu_).
  std::atomic<std::uint64_t> coroutine_version_{0};
  // Tick thread only: the lanes' task filters as of filters_version_, and
  // per lane the steady instant (ms) before which a claim for it waits.
  std::uint64_t filters_version_ = 0;
  storage::TaskFilter lane_filters_[kLanes];
  std::int64_t lane_dry_until_[kLanes] = {0, 0};
  std::function<bool()> maintenance_;
  std::function<bool()> claim_gate_;
  bool gate_closed_ = false;  // tick thread only: logs each closing once
  // Tick thread only: the closing was a warning of its own, not a part of
  // an outage already told, so its reopening is told too.
  bool gate_closing_told_ = false;
  // The instants [from, to] of batch claims that failed with a transient
  // error: their reply may have been lost after they went through. Tick
  // thread only.
  std::deque<std::pair<std::int64_t, std::int64_t>> lost_claims_;

  std::atomic<bool> stop_requested_{false};
  // Written by the tick thread only (tick_work()).
  std::atomic<const char*> tick_work_{nullptr};
  // Per lane (bit 1 << lane index), a pass found no room there
  // (claim_room): a removal after which the lane has room wakes the tick
  // loop.
  std::atomic<unsigned> starved_{0};
  // The drain budget's end (steady ns), bounding every storage wait of the
  // scheduler's storage calls once a stop has set it.
  storage::StorageWaitInstant stop_deadline_{storage::kNoStorageWaitBound};
  sync::Notify wake_;
  // How many jobs to claim beyond the free slots now.
  ClaimAhead claim_ahead_;

  Mutex paused_mu_;
  std::vector<std::string> paused_ GUARDED_BY(paused_mu_);
  std::int64_t paused_refreshed_at_ GUARDED_BY(paused_mu_) = 0;

  Mutex codel_mu_;
  std::map<std::string, CodelState> codel_state_ GUARDED_BY(codel_mu_);

  // Held by leave_unstarted_at_stop while it moves claims, and by a
  // give-back while it takes its dispatch records: a give-back then reads
  // each claim as the move left it. Guards no field: it orders the move
  // against those reads. Held across store writes; see THREAD SAFETY above
  // for what is taken under it.
  Mutex stop_marks_mu_;
  // Whether the tick loop runs and has not taken a stop's marks yet: a
  // stop's give-back leaves its jobs to those marks meanwhile.
  bool marks_to_come_ GUARDED_BY(stop_marks_mu_) = false;
  InFlightTable in_flight_;
  LeaseTable leases_;
  HeldOutcomes held_;
  CircuitBreakers breakers_;
  PayloadReadFailures read_failures_;
  // The jobs whose runners ended before their bodies began lately.
  PayloadReadFailures handoff_failures_;
};

// Runners that end before a job's body begins, in a row, after which the
// job is ended as one that cannot run.
inline constexpr std::uint32_t kHandoffFailuresBeforeGivingUp = 3;

}  // namespace tovrin::scheduler
