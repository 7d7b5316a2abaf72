// SPDX-License-Identifier: Apache-2.0
// PreforkPool: the WorkerPool that runs jobs in long-lived child processes
// speaking the worker protocol over pipes (a worker's pool=\"prefork\", or
// the pool of an attached executor).
// run() starts `child_count` children, a reader per child, the watchdog
// and the cancel router, then hands each job from the dispatch channel to
// a free child and returns after shutdown, with every thread joined and
// every child reaped.
//
// Design
// - One job per child. Dispatch chooses the lowest-indexed live child whose
//   slot is free (the least loaded: every other child holds a job) and
//   never overwrites a busy slot.
// - With a give-back installed (a worker's pool), a job for which no child
//   is free waits in the pool's buffer (job_buffer.h), up to
//   `buffered_jobs`, and the reader of the next child to answer writes it
//   at once. A job that waits too long, and every waiting job at shutdown,
//   is given back to the scheduler unstarted. A cancel reaches a waiting
//   job there: it ends Cancelled without having run.
// - With the buffer full (children are down and cannot be restarted, or
//   the scheduler sent more jobs than it may), such a job is given back
//   too, never charged an attempt. Without a give-back it is reported as
//   a retryable failure at once.
// - Each job that reached a slot gets exactly one outcome from the pool:
//   the child's answer, the watchdog's timeout, or a retryable failure when
//   its child dies, its frame cannot be decoded, or it cannot be written.
//   The exceptions: an answer under an outdated lease (the scheduler has
//   replaced that attempt, so nothing is reported for it), and a job whose
//   body never began (below).
// - The hand-off: a child that claimed "started" says when each body
//   begins (and when one returns a value). Until then its job is being
//   handed off: the frame's transfer and the payload's decode are charged
//   nothing. The gate asked at the write is the hand-off's
//   (AttemptHooks::hand_off), the attempt and its timeout count from the
//   child's "started" (AttemptHooks::began), and the body's time ends at
//   its "returned". A child that ends before its job began (killed, dead in
//   its decode, or killed by the watchdog once the hand-off outlasts
//   handoff_bound()) gives the job back uncharged through the scheduler
//   (AttemptHooks::unbegun, which ends a job whose hand-offs keep failing);
//   at a stop it is simply given back. A child that does not claim
//   "started" keeps the old rule: its job begins at the write.
// - A job whose payload is over the frame limit is sent to no child: it
//   ends at once through AttemptHooks::unrunnable (refuse_oversized).
// - Children start side by side and serve as they come: every child is
//   launched at once, and each one's reader takes its hello as it comes
//   (prefork_reader.h), so a child whose import is slow or hangs holds no
//   other back. Nothing on the pool's thread waits for a hello.
// - The scheduler claims only for children that can start a job now: with
//   a claim-ahead installed, a child's slot counts down (ClaimAhead::down)
//   from the start until its hello, and again from its death until its
//   restart has said hello. A worker whose children still import the
//   application therefore holds no job Running unstarted for them.
// - A child that has not said hello within the hello bound
//   (PreforkOptions::hello_timeout, kDefaultHelloBound by default) is
//   named in a warning with its pid, killed and launched again; it never
//   counted up meanwhile.
// - Dead children are launched again as soon as the pool sees them dead,
//   all together (a start that failed is tried again after kRestartRetry).
// - A job that no live child is free for waits in the buffer (a worker) or,
//   without one, while a child is starting, on the pool's thread until a
//   child is free or says hello. A job whose write breaks (the child died
//   before it got it) goes to another free child the same way. A start
//   gate's refusal gives the job back and leaves its child as it was.
// - A payload the claim left in the store (a large job's) is read on a
//   thread of its own (payload_reads.h), and its job placed once read:
//   a stop does not wait for such a read. The jobs claimed after it wait
//   in the dispatch channel meanwhile, so the job read takes the first
//   child free.
// - The worker's stop (stop_by, with a give-back installed) begins the
//   shutdown at once, whatever the scheduler is still doing: the waiting
//   jobs go back, every child is told to leave, and the pool waits for
//   them all together until the stop's deadline (a second interrupt
//   brings it forward); the children still running then are all killed
//   before any is reaped, so they end side by side. Until the dispatch
//   channel closes, jobs that still come go back unstarted.
// - Executor mode (an ExecutorRelay installed): children's progress and
//   task logs are relayed, their step commits relayed and answered with
//   the scheduler's step_ack. Each job received takes its dispatch from
//   the relay (lease, disabled middleware, recorded steps), and its
//   recorded steps are shipped ahead of it as a job_steps frame (when
//   `relay_steps`). A job whose recorded steps cannot be provided is
//   reported as a retryable failure without being written.
// - Worker mode (no relay): progress and task logs go to `reports` (the
//   worker's storage), step commits are refused.
// - Log target "_tovrin::prefork" (the watchdog's
// "_tovrin::prefork::watchdog").
//
// THREAD SAFETY: mu_ guards the cancel sender and the lease table handle;
// it is held only to read or swap them, never with another lock. The
// per-child locks are described in child_table.h. Nothing here takes the
// GIL: cancel() may be called by a Python thread that released it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/job.h"
#include "core/scheduler/in_flight.h"
#include "core/scheduler/job_result.h"
#include "core/sync/channel.h"
#include "core/sync/notify.h"
#include "core/util/thread_annotations.h"
#include "core/worker/prefork/child_process.h"
#include "core/worker/prefork/child_table.h"
#include "core/worker/prefork/executor_relay.h"
#include "core/worker/prefork/report_sink.h"
#include "core/worker/worker_pool.h"

namespace tovrin::worker::prefork {

class WatchdogStop;

inline constexpr std::size_t kCancelChannelCapacity = 1024;

struct PreforkOptions {
  std::size_t child_count = 1;
  // The interpreter the children run; "python" when empty.
  std::string python;
  // Given to every child as its last argument (may be empty).
  std::string app_path;
  // Exported as TOVRIN_CLAIM_OWNER; absent removes the variable.
  std::optional<std::string> claim_owner;
  // The children's environment before the claim owner is applied
  // ("NAME=value"); the caller usually passes current_environment().
  std::vector<std::string> environment;
  // How long a child may take from its launch to its hello.
  std::chrono::milliseconds hello_timeout{kDefaultHelloBound};
  std::chrono::milliseconds stop_grace{30000};
  std::chrono::milliseconds watchdog_period{250};
  // Executor mode: offer "steps" to the children and ship recorded steps.
  bool relay_steps = false;
  // Jobs the pool may hold for busy children (only with a give-back).
  std::size_t buffered_jobs = 0;
  // Where the children's progress and task-log lines go while no relay is
  // installed (a worker's storage); none drops them.
  std::shared_ptr<ReportSink> reports;
};

class PreforkPool final : public WorkerPool {
 public:
  explicit PreforkPool(PreforkOptions options);
  ~PreforkPool() override;

  // Blocks the calling thread (the pool driver) until shutdown: the
  // dispatch channel closed, or a job arrived after request_stop() (that
  // job is neither written nor reported), or the worker's stop (stop_by)
  // has ended and the channel closed.
  void run(sync::Receiver<Job> dispatch,
           sync::Sender<scheduler::JobResult> results) override;
  // Queues a cancel for the child running `job_id`; never blocks. Dropped
  // (with a warning) when 1024 are queued, silently before start and after
  // shutdown. Any thread.
  void cancel(const std::string& job_id) override EXCLUDES(mu_);
  void set_scheduler_handle(std::shared_ptr<const scheduler::LeaseTable> leases)
      override EXCLUDES(mu_);
  // Every child's slot counts down until the child has said hello.
  void set_claim_ahead(std::shared_ptr<scheduler::ClaimAhead> ahead) override;

  // Installs the give-back, which turns the job buffer on. Before run().
  void set_give_back(GiveBack give_back) EXCLUDES(mu_);

  // Executor mode: where progress, task logs, step commits and per-job
  // lookups go. May be installed while run() is already starting.
  void install_relay(std::shared_ptr<ExecutorRelay> relay) {
    relay_->install(std::move(relay));
  }

  // Restarts over the pool's life, all children together.
  std::uint64_t restarts() const { return restarts_.load(); }
  // The process ids of the children that have said hello and run, by
  // child index (tests).
  std::vector<std::optional<pid_t>> TEST_child_pids() const EXCLUDES(mu_);
  // How many children hold a job now (tests).
  std::size_t TEST_busy_children() const EXCLUDES(mu_);
  // How many jobs wait in the pool's buffer now (tests).
  std::size_t TEST_buffered_jobs() const EXCLUDES(mu_);
  // How many cancels wait for their job to be placed (tests).
  std::size_t TEST_pending_cancels() const EXCLUDES(mu_);

 private:
  // The worker is stopping (or asked the pool to end): no child is wanted
  // any more, and one that does not start is no failure.
  bool winding_down() const { return stopping() || stop_requested(); }
  struct RunContext;

  // Launches child i; its reader takes its hello. `restarts`: the pool's
  // restarts, this one counted (0: a first start). False, logged, when it
  // could not be launched (it is tried again after kRestartRetry).
  bool launch_child(RunContext& run, std::size_t i, std::uint64_t restarts);
  // Launches again, side by side, the dead children whose restart is due.
  void restart_dead(RunContext& run);
  // When the next dead child may be launched again (none: none is dead, or
  // the pool is winding down).
  std::optional<MonoTime> next_restart(const RunContext& run) const;
  bool any_starting(const RunContext& run) const;
  // Joins the readers whose thread has ended.
  static void join_ended_readers(RunContext& run);
  // Whether the start has failed: every child of the start failed by
  // itself before any said hello (none was cut at the hello bound, and no
  // restart is on its way). Logs the pool's start
  // once every child of the start has said hello or failed.
  bool start_failed(RunContext& run);
  // The pool can run nothing: says so (unless it is winding down), gives
  // back what it took and shuts down.
  void abort_start(RunContext& run, sync::Receiver<Job>& dispatch);
  // Hands `job` to a free live child, trying the next one when a child's
  // pipe breaks before the job is written; true when the job is dealt with
  // (sent, refused by the start gate, or reported), false when no child
  // took it.
  bool place_job(RunContext& run, const Job& job,
                 const RelayedDispatch& dispatch, MonoTime arrived);
  // `dispatch` is what this dispatch of the job came with (its lease, and
  // in executor mode its middleware and recorded steps).
  void dispatch_job(RunContext& run, Job job, RelayedDispatch dispatch);
  // Places the held jobs that a child can take now, and refuses those no
  // child will (none is starting).
  void place_held(RunContext& run);
  // Ends a job whose payload is over the frame limit: to the dead letters
  // uncharged through the scheduler (AttemptHooks::unrunnable), or without
  // one reported as a failure that is not retried. No child is involved.
  void refuse_oversized(RunContext& run, const Job& job,
                        const std::optional<std::string>& lease);
  // Reports a job no child can run as a retryable failure (cancelled when
  // a cancel came for it).
  void refuse_unplaced(RunContext& run, const Job& job,
                       const std::optional<std::string>& lease, MonoTime now);
  // The job_steps body to ship ahead of `dispatch` (none: no recorded
  // steps), or why it cannot be dispatched.
  static Result<std::optional<Bytes>> snapshot_for(
      const RelayedDispatch& dispatch, bool steps_capable);
  void refuse_unreadable_steps(RunContext& run, const Job& job,
                               const std::optional<std::string>& lease,
                               const std::string& reason);
  // Writes buffered jobs to free live children.
  void drain_buffer(RunContext& run);
  // Gives back the buffered jobs due at `now`, and those the claim-ahead
  // no longer covers (all of them with none).
  void give_back(RunContext& run, std::optional<MonoTime> now);
  // Gives back jobs taken from the dispatch channel that will not start
  // (the worker is stopping); a cancelled one ends Cancelled instead.
  void give_back_unstarted(RunContext& run, std::vector<Job>& jobs);
  // Waits until every child has exited or the stop's deadline (without a
  // stop, the grace period) has passed, giving back the jobs that come
  // meanwhile.
  void wait_for_children(RunContext& run, sync::Receiver<Job>& dispatch);
  void shutdown(RunContext& run, sync::Receiver<Job>& dispatch) EXCLUDES(mu_);
  // Wakes the pool thread to look at the stop, and the watchdog to tell
  // the children of it.
  void stop_moved() override EXCLUDES(mu_);
  std::shared_ptr<const scheduler::LeaseTable> leases() EXCLUDES(mu_);

  const PreforkOptions options_;
  LaunchConfig launch_;
  std::atomic<std::uint64_t> restarts_{0};
  const std::shared_ptr<RelaySlot> relay_ = std::make_shared<RelaySlot>();
  // What the pool thread waits on: a job or the end of the dispatch
  // channel (the channel's item watch), the stop (stop_moved), or a
  // child's hello or end (its reader).
  sync::Notify wake_;

  mutable Mutex mu_;
  std::optional<sync::Sender<std::string>> cancel_sender_ GUARDED_BY(mu_);
  std::shared_ptr<const scheduler::LeaseTable> leases_ GUARDED_BY(mu_);
  GiveBack give_back_ GUARDED_BY(mu_);
  // The running pool's shared state (for TEST_child_pids).
  std::shared_ptr<PoolState> state_ GUARDED_BY(mu_);
  // The running pool's watchdog, once started (stop_moved nudges it).
  std::shared_ptr<WatchdogStop> watchdog_stop_ GUARDED_BY(mu_);
};

}  // namespace tovrin::worker::prefork
