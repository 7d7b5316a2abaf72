// SPDX-License-Identifier: Apache-2.0
// The periodic duty: due query, next-run computation and the firing of
// each due slot (its job and the move of the schedule in one write).
#include "core/scheduler/periodic.h"

#include <utility>
#include <vector>

#include "core/job.h"
#include "core/log.h"
#include "core/scheduler/cron.h"
#include "core/scheduler/scheduler.h"

namespace tovrin::scheduler {

namespace {

std::string definition_of(const PeriodicEntry& entry) {
  return entry.cron_expr + '\n' + entry.timezone.value_or("");
}

}  // namespace

std::string periodic_unique_key(const std::string& name, std::int64_t slot) {
  return "periodic:" + name + ":" + std::to_string(slot);
}

PeriodicDuty::PeriodicDuty(
    std::shared_ptr<const storage::CoordinationStore> coordination,
    std::optional<std::string> ns, std::shared_ptr<storage::StoreReach> reach)
    : coordination_(std::move(coordination)),
      ns_(std::move(ns)),
      reach_(reach ? std::move(reach)
                   : std::make_shared<storage::StoreReach>()) {}

bool PeriodicDuty::run(std::int64_t now) {
  Result<std::vector<PeriodicEntry>> due =
      coordination_->due_periodic_tasks(now);
  if (!due.ok()) {
    TOVRIN_LOG_STORE_ERROR(*reach_,
                           storage::StoreReach::error_level(due.error()),
                           kSchedulerTarget, due.error(),
                           "periodic check error: " + due.error().message());
    return false;
  }
  reach_->reached();
  std::size_t handled = 0;
  for (const PeriodicEntry& entry : due.value()) {
    if (handled == kMaxPeriodicPerPass) break;
    ++handled;
    fire(entry, now);
  }
  return true;
}

void PeriodicDuty::fire(const PeriodicEntry& entry, std::int64_t now) {
  const std::string& name = entry.name;
  // Computed first: a definition that no longer parses must not enqueue.
  Result<std::int64_t> next =
      entry.timezone ? cron_next_run(entry.cron_expr, now, *entry.timezone)
                     : cron_next_run_utc(entry.cron_expr, now);
  if (!next.ok()) {
    report_bad_definition(entry, next.error().message());
    return;
  }
  reported_.erase(name);

  const std::int64_t slot = entry.next_run;
  NewJob request;
  request.queue = entry.queue;
  request.task_name = entry.task_name;
  request.payload = entry.args.value_or(Bytes{});
  request.unique_key = periodic_unique_key(name, slot);
  request.namespace_ = ns_;
  request.scheduled_at = now;
  request.timeout_ms = kPeriodicJobTimeoutMs;
  request.priority = 0;
  request.max_retries = kPeriodicJobMaxRetries;
  // A live job already holding the slot's key counts as this slot's job.
  Result<std::optional<std::pair<Job, bool>>> fired =
      coordination_->fire_periodic_slot(name, slot, now, next.value(),
                                        std::move(request));
  if (!fired.ok()) {
    // Nothing was written: the entry stays due.
    if (fired.error().cause() == StorageCause::kBusy) {
      // Another session holds the schedule's row: a worker firing this
      // slot now, or one that froze while it did (until the store ends its
      // session). A later pass finds out which.
      TOVRIN_LOG_DEBUG(kMaintenanceTarget,
                       "periodic task '" + name + "': slot " +
                           std::to_string(slot) +
                           " held by another session; a later pass fires it");
      return;
    }
    TOVRIN_LOG_STORE_ERROR(*reach_,
                           storage::StoreReach::error_level(fired.error()),
                           kMaintenanceTarget, fired.error(),
                           "failed to enqueue periodic task '" + name +
                               "': " + fired.error().message());
    return;
  }
  if (!fired.value()) {
    // Another worker fired this slot first, or the entry was registered
    // again, paused or deleted in the meantime.
    TOVRIN_LOG_DEBUG(kMaintenanceTarget, "periodic task '" + name + "': slot " +
                                             std::to_string(slot) +
                                             " taken by another worker");
  }
}

void PeriodicDuty::report_bad_definition(const PeriodicEntry& entry,
                                         const std::string& error) {
  const std::string message =
      "failed to compute next run for '" + entry.name + "': " + error;
  const std::string definition = definition_of(entry);
  auto it = reported_.find(entry.name);
  if (it != reported_.end() && it->second == definition) {
    // Still broken: the entry stays due and is met on every periodic pass.
    TOVRIN_LOG_DEBUG(kMaintenanceTarget, message);
    return;
  }
  TOVRIN_LOG_ERROR(kMaintenanceTarget, message);
  reported_.insert_or_assign(entry.name, definition);
}

}  // namespace tovrin::scheduler
