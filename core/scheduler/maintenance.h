// SPDX-License-Identifier: Apache-2.0
// The scheduler's maintenance: the housekeeping the tick loop runs after
// each turn's polling. Its duties keep a shared store healthy for every
// worker that uses it: reaping (expired pending jobs, expired locks, stale
// execution claims, owed archive moves, timed-out jobs, jobs of dead
// workers), periodic tasks, the elected retention cleanup and the
// dead-letter auto-retry.
//
// Design
// - Each duty has a pass counter and a period from the SchedulerConfig. A
//   pass increments a counter (wrapping) before testing it; the duty is due
//   when the counter is a multiple of its period, a period of 0 meaning
//   only when the counter wraps to 0.
// - No duty stops the pass or the tick loop: every storage error is logged
//   with its duty's text and the pass goes on. An exception escaping a duty
//   (a callback's, or bad_alloc) is logged and ends only that duty.
// - Several workers run the same duties on one store. An orphan moves to
//   the worker whose reclaim wins; a periodic slot fires once (periodic.h);
//   one dead letter is retried once (retry_dead deletes the entry in the
//   transaction that makes the job, so the loser finds it gone).
// - Orphans: a claim owner is "scheduler-" + the worker id it registers and
//   beats under ("unswept-scheduler-" + the id for a worker that never
//   sweeps, scheduler.h), so the live owners are the live workers' owners
//   in both forms plus this scheduler's own. Only claims of such owners are
//   taken over, and nothing is taken over while no worker is seen live at
//   all (a registry that cannot be read or was never written would make
//   every claim an orphan).
// - Archive moves: a large job's completion on PostgreSQL marks it
//   Complete where it stands and moves it to the archive after; a move that
//   failed is owed, and each reap pass makes the owed moves (the backend
//   knows whether any is owed: a pass with none makes no round trip).
// - Unstarted jobs: a worker that stops while the store refuses to take
//   back jobs it claimed and never started leaves their claims to the
//   unstarted owner (scheduler.h). The recovery takes such a claim over
//   and gives the job back to Pending uncharged (held while the store
//   refuses, and run here meanwhile, held_give_backs.cc); the timeout
//   sweep leaves it to the recovery.
// - Time-outs: each worker fails the timed-out jobs it claimed, and those
//   whose claim belongs to no live worker (or to none at all); a job
//   claimed by another live worker that sweeps is that worker's. Its
//   attempt may have ended with an outcome the store refused for a while,
//   which the worker holds and applies under its claim once writes go
//   through (held_outcomes.h): failing the job from here first would run
//   it again. A live worker that never sweeps (reap_interval 0) would
//   leave its jobs Running for ever, so the others time them out.
//
// - Other workers' locks: a duty never waits long on rows another worker
//   holds. Such a worker may be frozen inside its transaction (a stopped
//   process, a paused VM), and the wait would stop this worker's claims
//   and periodic tasks with it. The orphan listing passes over the claims
//   another transaction holds, and every statement of a pass waits at most
//   kMaintenanceLockPatience for a lock (lock_patience.h): past it the
//   statement fails as busy, and the next pass tries again.
//
// THREAD SAFETY: run_pass() and the duties run on one thread at a time (the
// tick thread); the object holds no lock. It calls into the Scheduler
// (paused_queues, track_dispatch, untrack_dispatch), which locks itself.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/job.h"
#include "core/result.h"
#include "core/scheduler/database_file_watch.h"
#include "core/scheduler/periodic.h"
#include "core/scheduler/scheduler.h"
#include "core/storage/claim_store.h"
#include "core/storage/coordination_store.h"
#include "core/storage/history_store.h"
#include "core/storage/job_store.h"

namespace tovrin::storage {
class Storage;
}  // namespace tovrin::storage

namespace tovrin::scheduler {

// The storage roles the duties use, each a handle on the same backend.
struct MaintenanceStorage {
  std::shared_ptr<const storage::JobStore> jobs;
  std::shared_ptr<const storage::ClaimStore> claims;
  std::shared_ptr<const storage::CoordinationStore> coordination;
  std::shared_ptr<const storage::HistoryStore> history;
  // The backend's check_database_file, watched on the reap passes; empty:
  // none.
  std::function<Status()> database_file;

  static MaintenanceStorage of(const storage::Storage& storage);
};

// Execution claims older than this whose job is no longer Running go.
inline constexpr std::int64_t kStaleClaimAgeMs = 3'600'000;
// Timed-out jobs, and orphans, failed by one reap pass; the rest wait for
// the next one, so a backlog never holds up dispatch for long.
inline constexpr std::size_t kMaxReapJobsPerPass = 500;
// How long a statement of a maintenance pass waits for a lock another
// session holds. Workers hold rows for milliseconds as they go; a hold
// longer than this is most likely a worker that froze holding it.
inline constexpr std::chrono::milliseconds kMaintenanceLockPatience{500};
// Dead letters one auto-retry pass takes.
inline constexpr std::int64_t kDlqAutoRetryBatch = 50;

// Whether a duty with `period` is due on the pass whose counter is
// `counter`: a multiple of the period; with period 0 only counter 0.
constexpr bool duty_due(std::uint32_t counter, std::uint32_t period) {
  return period == 0 ? counter == 0 : counter % period == 0;
}

class Maintenance {
 public:
  // Fails a Running job the reap duty took away from its attempt: a
  // timed-out job (`timed_out` true, error "job timed out after <ms>ms"),
  // or a dead worker's job (`timed_out` false, error "worker <owner> died;
  // recovering in-flight job"), already reclaimed by this scheduler and
  // tracked with the new epoch so the fence accepts the outcome. Wire it to
  // the result handler with a failure JobResult {id, task_name, error,
  // wall_time_ns 0, retry_count, max_retries, should_retry true,
  // timed_out}. An error it returns stops the time-outs of this pass (and
  // the orphan recovery after them); for an orphan it is logged and the
  // next orphan follows. Called on the tick thread.
  using FailJob = std::function<Status(const Job& job, const std::string& error,
                                       bool timed_out)>;

  // `scheduler` supplies the namespace, claim owner, configuration, the
  // active queues and the in-flight table, and must outlive this object.
  // `clock` null: the system wall clock. Cannot fail.
  Maintenance(Scheduler& scheduler, MaintenanceStorage storage,
              FailJob fail_job, std::shared_ptr<const Clock> clock = nullptr);
  Maintenance(const Maintenance&) = delete;
  Maintenance& operator=(const Maintenance&) = delete;

  // The elected retention cleanup, run on the passes due for it (every
  // cleanup_interval). Before the first pass. None: no cleanup.
  void set_cleanup(std::function<void()> cleanup);
  // Asked before the sweeps judge another worker dead by its heartbeat
  // (its timed-out jobs, its orphans): false leaves the others' jobs alone
  // this pass. After an outage every heartbeat in the store is old; a
  // worker that judged by them at once would take the jobs of workers
  // that hold their outcomes and are about to beat again. None: always.
  // Before the first pass.
  void set_may_judge_others(std::function<bool()> may_judge);

  // One maintenance pass: the reap duty and the database file's watch,
  // the periodic and cleanup duties when due, then the dead-letter
  // auto-retry when due and a delay is configured.
  // True exactly when the periodic duty ran and its due query succeeded
  // (the tick loop counts that as work). Never fails. Tick thread only.
  bool run_pass();

  // The duties themselves, run now whatever their counters say. Each reads
  // the clock once. Errors are logged, never returned.
  void reap();
  bool run_periodic();  // as run_pass()'s result
  void dlq_auto_retry();

 private:
  // The reap duty's move of the completed jobs this handle's completions
  // left in `jobs` when their move to the archive failed (a flag test
  // while none is owed).
  void archive_owed_moves();
  // Steps 4 and 5 of the reap duty. fail_timed_out answers false after an
  // error, which skips the orphans of this pass.
  bool fail_timed_out(std::int64_t now);
  void recover_orphans(std::int64_t now);
  // Takes over the claim of a job a stopped worker left unstarted (its
  // claim under the unstarted `owner`) and gives the job back uncharged.
  void take_back_unstarted(const Job& job, const std::string& owner);
  // "reap error: {}": an error, a warning when waiting mends it, debug
  // while the store is told unavailable.
  void log_reap_error(const CoreError& error);
  // The claim owners of the workers whose heartbeat is within the
  // dead-worker window at `now`: the sweeping form only (the owners whose
  // timed-out jobs are left to them), or both forms (the owners whose
  // claims are not orphans).
  Result<std::set<std::string>> live_claim_owners(std::int64_t now,
                                                  bool unswept_too);
  // For each job, whether another sweep takes care of it: its claim
  // belongs to another worker that is live at `now`, or to the unstarted
  // owner (the recovery's). Reads the live workers only when some claim is
  // another's.
  Result<std::vector<bool>> left_to_others(
      const std::vector<Job>& jobs, std::int64_t now);
  // Runs `duty`, logging an exception that escapes it.
  template <class F>
  auto guarded(const char* duty, F&& body) -> decltype(body());

  Scheduler& scheduler_;
  const MaintenanceStorage storage_;
  const FailJob fail_job_;
  const std::shared_ptr<const Clock> clock_;
  std::function<void()> cleanup_;
  std::function<bool()> may_judge_others_;
  PeriodicDuty periodic_;
  DatabaseFileWatch file_watch_;

  std::uint32_t reap_counter_ = 0;
  std::uint32_t periodic_counter_ = 0;
  std::uint32_t cleanup_counter_ = 0;
  std::uint32_t retry_counter_ = 0;
};

}  // namespace tovrin::scheduler
