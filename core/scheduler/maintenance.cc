// SPDX-License-Identifier: Apache-2.0
// The maintenance pass and its reap and dead-letter auto-retry duties. The
// periodic duty lives in periodic.cc.
#include "core/scheduler/maintenance.h"

#include <algorithm>
#include <exception>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/storage/lock_patience.h"
#include "core/storage/storage.h"
#include "core/storage/worker_reaper.h"
#include "core/util/test_stop_point.h"

namespace tovrin::scheduler {

namespace {

bool starts_with(const std::optional<std::string>& text,
                 std::string_view prefix) {
  return text && std::string_view(*text).substr(0, prefix.size()) == prefix;
}

}  // namespace

MaintenanceStorage MaintenanceStorage::of(const storage::Storage& storage) {
  const std::shared_ptr<const storage::Backend>& b = storage.shared();
  return MaintenanceStorage{
      std::shared_ptr<const storage::JobStore>(b, b.get()),
      std::shared_ptr<const storage::ClaimStore>(b, b.get()),
      std::shared_ptr<const storage::CoordinationStore>(b, b.get()),
      std::shared_ptr<const storage::HistoryStore>(b, b.get()),
      [b] { return b->check_database_file(); }};
}

Maintenance::Maintenance(Scheduler& scheduler, MaintenanceStorage storage,
                         FailJob fail_job, std::shared_ptr<const Clock> clock)
    : scheduler_(scheduler),
      storage_(std::move(storage)),
      fail_job_(std::move(fail_job)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemClock>()),
      periodic_(storage_.coordination, scheduler.ns(),
                scheduler.shared_reach()),
      file_watch_(storage_.database_file) {}

void Maintenance::set_cleanup(std::function<void()> cleanup) {
  cleanup_ = std::move(cleanup);
}

void Maintenance::set_may_judge_others(std::function<bool()> may_judge) {
  may_judge_others_ = std::move(may_judge);
}

template <class F>
auto Maintenance::guarded(const char* duty, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    TOVRIN_LOG_ERROR(kMaintenanceTarget, std::string(duty) +
                                             " duty ended by an exception: " +
                                             e.what());
  } catch (...) {
    TOVRIN_LOG_ERROR(kMaintenanceTarget,
                     std::string(duty) + " duty ended by an exception");
  }
  return decltype(body())();
}

bool Maintenance::run_pass() {
  const SchedulerConfig& config = scheduler_.config();
  const storage::LockPatience patience(kMaintenanceLockPatience);
  // Unsigned: wraps around by definition.
  ++reap_counter_;
  ++periodic_counter_;
  ++cleanup_counter_;
  if (duty_due(reap_counter_, config.reap_interval)) {
    guarded("reap", [this] { reap(); });
    guarded("database file", [this] { file_watch_.run(); });
  }
  bool maintained = false;
  if (duty_due(periodic_counter_, config.periodic_interval)) {
    maintained = guarded("periodic", [this] { return run_periodic(); });
  }
  if (cleanup_ && duty_due(cleanup_counter_, config.cleanup_interval)) {
    guarded("cleanup", [this] { cleanup_(); });
  }
  ++retry_counter_;
  if (duty_due(retry_counter_, config.dlq_retry_interval) &&
      config.dlq_auto_retry_delay_ms) {
    guarded("dlq auto-retry", [this] { dlq_auto_retry(); });
  }
  return maintained;
}

// ---- reap ----

void Maintenance::log_reap_error(const CoreError& error) {
  TOVRIN_LOG_STORE_ERROR(scheduler_.reach(),
                         storage::StoreReach::error_level(error),
                         kSchedulerTarget, error,
                         "reap error: " + error.message());
}

void Maintenance::reap() {
  const std::int64_t now = clock_->now_ms();
  storage::StoreReach& reach = scheduler_.reach();
  Result<std::uint64_t> expired = storage_.jobs->expire_pending_jobs(now);
  if (!expired.ok()) {
    TOVRIN_LOG_STORE_ERROR(
        reach, log::Level::kWarn, kMaintenanceTarget, expired.error(),
        "expire_pending_jobs error: " + expired.error().message());
  } else {
    reach.reached();
  }
  Result<std::uint64_t> locks = storage_.coordination->reap_expired_locks(now);
  if (!locks.ok()) {
    TOVRIN_LOG_STORE_ERROR(
        reach, log::Level::kWarn, kMaintenanceTarget, locks.error(),
        "reap_expired_locks error: " + locks.error().message());
  }
  // Only claims whose job is no longer Running go (the store's contract).
  Result<std::uint64_t> purged = storage_.claims->purge_execution_claims(
      sat_sub(now, kStaleClaimAgeMs));
  if (!purged.ok()) {
    TOVRIN_LOG_STORE_ERROR(
        reach, log::Level::kWarn, kMaintenanceTarget, purged.error(),
        "purge_execution_claims error: " + purged.error().message());
  }
  archive_owed_moves();
  if (!fail_timed_out(now)) return;
  recover_orphans(now);
}

void Maintenance::archive_owed_moves() {
  Result<std::uint64_t> moved = storage_.history->archive_owed_moves();
  if (!moved.ok()) {
    // The failed move was warned of when it failed; the store still
    // refuses it, and a later pass tries again.
    TOVRIN_LOG_DEBUG(kMaintenanceTarget, "archive_owed_moves error: " +
                                             moved.error().message());
    return;
  }
  if (moved.value() > 0) {
    TOVRIN_LOG_INFO(kMaintenanceTarget,
                    "moved " + std::to_string(moved.value()) +
                        " completed job(s) left in jobs to the archive");
  }
}

bool Maintenance::fail_timed_out(std::int64_t now) {
  Result<std::vector<Job>> timed_out =
      storage_.claims->list_timed_out_jobs(now, scheduler_.ns());
  if (!timed_out.ok()) {
    log_reap_error(timed_out.error());
    return false;
  }
  Result<std::vector<bool>> others_live =
      left_to_others(timed_out.value(), now);
  if (!others_live.ok()) {
    log_reap_error(others_live.error());
    return false;
  }
  std::size_t handled = 0;
  for (std::size_t i = 0; i < timed_out.value().size(); ++i) {
    const Job& job = timed_out.value()[i];
    if (handled == kMaxReapJobsPerPass) break;
    // The attempt ended here; its outcome waits for the store to take it.
    if (scheduler_.holds_outcome(job.id)) continue;
    // Another live worker's job (its own sweep times it out), or one left
    // unstarted (the recovery gives it back).
    if (others_live.value()[i]) continue;
    // The store counts from the claim; an attempt begins with its body. A
    // job of this worker whose body has not begun (its payload still read,
    // a slot still awaited) or began within its timeout is not charged,
    // and one whose outcome came first is left to it.
    if (const InFlightTable::SweepVerdict verdict =
            scheduler_.sweep_timeout(job, now);
        verdict != InFlightTable::SweepVerdict::kFail &&
        verdict != InFlightTable::SweepVerdict::kTimedOut) {
      continue;
    }
    ++handled;
    // The fence of a job this scheduler never dispatched is not checked:
    // the result handler finds no dispatch record for it.
    Status failed = fail_job_(
        job, "job timed out after " + std::to_string(job.timeout_ms) + "ms",
        true);
    if (!failed.ok()) {
      // Not failed after all: an outcome of the attempt that comes before
      // the next sweep stands.
      scheduler_.unsweep(job.id);
      log_reap_error(failed.error());
      // A row another session holds stops only its own job; the others
      // are failed on time.
      if (failed.error().cause() == StorageCause::kBusy) continue;
      return false;
    }
  }
  return true;
}

Result<std::vector<bool>> Maintenance::left_to_others(
    const std::vector<Job>& jobs, std::int64_t now) {
  std::vector<bool> out(jobs.size(), false);
  if (jobs.empty()) return out;
  std::vector<std::string> ids;
  ids.reserve(jobs.size());
  for (const Job& job : jobs) ids.push_back(job.id);
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::optional<std::string>> owners,
                          storage_.claims->claim_owners(ids));
  const std::string& self = scheduler_.claim_owner();
  auto another = [&](const std::optional<std::string>& owner) {
    return owner && *owner != self;
  };
  // A job a stopped worker left unstarted is the recovery's, which gives
  // it back uncharged: timed out here, it would be charged an attempt it
  // never started.
  for (std::size_t i = 0; i < jobs.size() && i < owners.size(); ++i) {
    out[i] = owners[i] && owners[i]->starts_with(kUnstartedClaimOwnerPrefix);
  }
  if (std::none_of(owners.begin(), owners.end(), another)) return out;
  // Not judging others now: every other owner counts as live.
  if (may_judge_others_ && !may_judge_others_()) {
    for (std::size_t i = 0; i < jobs.size() && i < owners.size(); ++i) {
      out[i] = out[i] || another(owners[i]);
    }
    return out;
  }
  // A live worker that never sweeps claims under its unswept form, which
  // is not among these: its timed-out jobs are failed here.
  TOVRIN_ASSIGN_OR_RETURN(std::set<std::string> live,
                          live_claim_owners(now, /*unswept_too=*/false));
  for (std::size_t i = 0; i < jobs.size() && i < owners.size(); ++i) {
    out[i] = out[i] || (another(owners[i]) && live.contains(*owners[i]));
  }
  return out;
}

Result<std::set<std::string>> Maintenance::live_claim_owners(std::int64_t now,
                                                             bool unswept_too) {
  TOVRIN_ASSIGN_OR_RETURN(std::vector<std::string> workers,
                          storage_.coordination->list_live_workers(
                              sat_sub(now, storage::worker_dead_after_ms())));
  std::set<std::string> owners;
  for (const std::string& id : workers) {
    owners.insert(kClaimOwnerPrefix + id);
    if (unswept_too) owners.insert(kUnsweptClaimOwnerPrefix + id);
  }
  return owners;
}

void Maintenance::recover_orphans(std::int64_t now) {
  // A job a stopped worker left unstarted is taken back whether or not the
  // others may be judged now: its claim is no worker's.
  const bool judge = !may_judge_others_ || may_judge_others_();
  Result<std::set<std::string>> workers =
      live_claim_owners(now, /*unswept_too=*/true);
  if (!workers.ok()) {
    TOVRIN_LOG_STORE_ERROR(
        scheduler_.reach(), log::Level::kWarn, kMaintenanceTarget,
        workers.error(),
        "recover_orphaned_jobs error: " + workers.error().message());
    return;
  }
  // No live worker seen: the registry tells nothing, so nothing is taken.
  if (workers.value().empty()) return;
  std::vector<std::string> live(workers.value().begin(), workers.value().end());
  const std::string& self = scheduler_.claim_owner();
  live.push_back(self);

  Result<std::vector<std::pair<Job, std::string>>> orphans =
      storage_.claims->recover_orphaned_jobs(live, now, scheduler_.ns());
  if (!orphans.ok()) {
    TOVRIN_LOG_STORE_ERROR(
        scheduler_.reach(), log::Level::kWarn, kMaintenanceTarget,
        orphans.error(),
        "recover_orphaned_jobs error: " + orphans.error().message());
    return;
  }
  if (orphans.value().empty()) return;
  // A worker that came back after the first listing registered before it
  // claimed again, so a second listing, taken after the claims were read,
  // names every owner of a claim made since: those are not taken.
  Result<std::set<std::string>> returned =
      judge ? live_claim_owners(now, /*unswept_too=*/true)
            : Result<std::set<std::string>>(std::set<std::string>());
  if (!returned.ok()) {
    TOVRIN_LOG_STORE_ERROR(
        scheduler_.reach(), log::Level::kWarn, kMaintenanceTarget,
        returned.error(),
        "recover_orphaned_jobs error: " + returned.error().message());
    return;
  }
  std::size_t handled = 0;
  for (const auto& [job, owner] : orphans.value()) {
    if (handled == kMaxReapJobsPerPass) break;
    if (owner.starts_with(kUnstartedClaimOwnerPrefix)) {
      ++handled;
      take_back_unstarted(job, owner);
      continue;
    }
    if (!judge) continue;
    // A claim that no scheduler took belongs to no worker we can judge.
    if (!owner.starts_with(kClaimOwnerPrefix) &&
        !owner.starts_with(kUnsweptClaimOwnerPrefix)) {
      continue;
    }
    if (returned.value().contains(owner)) continue;
    ++handled;
    Result<std::optional<std::int64_t>> epoch =
        storage_.claims->reclaim_execution(job.id, owner, self);
    if (!epoch.ok()) {
      if (epoch.error().cause() == StorageCause::kBusy) {
        // Its claim row is held (by its owner, frozen inside a write
        // maybe): taken up on a later pass.
        TOVRIN_LOG_DEBUG(kMaintenanceTarget,
                         "reclaim_execution for " + job.id +
                             ": its claim is held by another session; "
                             "a later pass takes it up");
        continue;
      }
      TOVRIN_LOG_STORE_ERROR(scheduler_.reach(), log::Level::kWarn,
                             kMaintenanceTarget, epoch.error(),
                             "reclaim_execution failed for " + job.id + ": " +
                                 epoch.error().message());
      continue;
    }
    // Taken over by another worker in the meantime: not ours.
    if (!epoch.value()) continue;
    scheduler_.track_dispatch(job.id, job.task_name, job.retry_count,
                              *epoch.value());
    Status failed = fail_job_(
        job, "worker " + owner + " died; recovering in-flight job", false);
    if (!failed.ok()) {
      // The job stays Running under our claim for the timeout sweep; its
      // dispatch record must not hold a slot of the in-flight limit.
      scheduler_.untrack_dispatch(job.id);
      TOVRIN_LOG_STORE_ERROR(
          scheduler_.reach(), log::Level::kWarn, kMaintenanceTarget,
          failed.error(),
          "recover_orphaned_jobs: handle_result failed for " + job.id + ": " +
              failed.error().message());
    }
  }
}

void Maintenance::take_back_unstarted(const Job& job,
                                      const std::string& owner) {
  // To an unstarted claim of this worker's own: a crash before the job is
  // back leaves it under a claim that still says it never started, which
  // the next recovery gives back in its turn. A worker of the previous
  // release would charge it an attempt under an ordinary claim.
  const std::string self =
      kUnstartedClaimOwnerPrefix + scheduler_.claim_owner();
  Result<std::optional<std::int64_t>> epoch =
      storage_.claims->reclaim_execution(job.id, owner, self);
  if (!epoch.ok()) {
    TOVRIN_LOG_WARN(kMaintenanceTarget, "reclaim_execution failed for " +
                                            job.id + ": " +
                                            epoch.error().message());
    return;
  }
  // Taken over by another worker in the meantime: not ours.
  if (!epoch.value()) return;
  stop_point("unstarted-recovery-moved");
  Status back = scheduler_.give_back_unstarted(job, *epoch.value(), self);
  if (!back.ok()) {
    TOVRIN_LOG_WARN(kMaintenanceTarget, "could not give job " + job.id +
                                            " back: " + back.error().message());
    return;
  }
  TOVRIN_LOG_INFO(kMaintenanceTarget,
                  "job " + job.id + ", left unstarted by a stopped worker (" +
                      owner.substr(std::string_view(kUnstartedClaimOwnerPrefix)
                                       .size()) +
                      "), goes back to Pending uncharged");
}

// ---- periodic ----

bool Maintenance::run_periodic() { return periodic_.run(clock_->now_ms()); }

// ---- dead-letter auto-retry ----

void Maintenance::dlq_auto_retry() {
  const SchedulerConfig& config = scheduler_.config();
  if (!config.dlq_auto_retry_delay_ms) return;
  const std::int64_t now = clock_->now_ms();
  const std::int64_t cutoff = sat_sub(now, *config.dlq_auto_retry_delay_ms);
  const std::vector<std::string> active = scheduler_.paused_queues();
  // Every served queue paused: nothing may be retried into them.
  if (active.empty()) return;
  const std::uint32_t max = config.dlq_auto_retry_max;
  Result<std::vector<DeadJobEntry>> candidates =
      storage_.history->dlq_auto_retry_candidates(cutoff, max, scheduler_.ns(),
                                                  active, kDlqAutoRetryBatch);
  if (!candidates.ok()) {
    TOVRIN_LOG_STORE_ERROR(
        scheduler_.reach(),
        storage::StoreReach::error_level(candidates.error()), kSchedulerTarget,
        candidates.error(),
        "dlq auto-retry error: " + candidates.error().message());
    return;
  }
  std::size_t retried = 0;
  for (const DeadJobEntry& entry : candidates.value()) {
    // Jobs shed under overload or by a rate limit are never retried
    // automatically.
    if (starts_with(entry.error, "codel:") ||
        starts_with(entry.error, "rate_limit:")) {
      continue;
    }
    Result<std::string> job_id =
        storage_.history->retry_dead(entry.id, scheduler_.ns());
    if (!job_id.ok()) {
      if (job_id.error().is_not_found()) {
        // Retried (or deleted) by another worker since the listing.
        TOVRIN_LOG_DEBUG(kMaintenanceTarget,
                         "dlq auto-retry: " + entry.id + " already taken");
      } else {
        TOVRIN_LOG_STORE_ERROR(scheduler_.reach(), log::Level::kWarn,
                               kMaintenanceTarget, job_id.error(),
                               "dlq auto-retry failed for " + entry.id + ": " +
                                   job_id.error().message());
      }
      continue;
    }
    TOVRIN_LOG_INFO(kMaintenanceTarget,
                    "dlq auto-retry: " + entry.id + " -> " + job_id.value() +
                        " (attempt " +
                        std::to_string(static_cast<std::int64_t>(
                                           entry.dlq_retry_count) +
                                       1) +
                        "/" + std::to_string(max) + ")");
    ++retried;
  }
  if (retried > 0) {
    TOVRIN_LOG_INFO(kMaintenanceTarget, "dlq auto-retry: retried " +
                                            std::to_string(retried) +
                                            " entries");
  }
}

}  // namespace tovrin::scheduler
