// SPDX-License-Identifier: Apache-2.0
// The periodic duty of the scheduler's maintenance: it enqueues a job for
// every cron-scheduled task that is due and moves the task's schedule to
// its next fire time. Several workers sharing one store run it at once.
//
// Design
// - A due slot is the entry's next_run. Its job and the move of the
//   schedule to the next fire time are one write of the store
//   (fire_periodic_slot), made only while next_run is still that slot. So
//   a slot fires once across workers however the passes of different
//   workers interleave, even after its job already finished; and a worker
//   that dies at any point leaves either the job with the schedule moved,
//   or the slot still due for the next pass. The job's unique key names the
//   slot, "periodic:<name>:<slot ms>".
// - The next fire time is computed before anything is written: an entry
//   whose expression or time zone no longer parses is logged (once per
//   definition at error level, then at debug) and skipped, never enqueued.
// - A failed write leaves the entry due: the next periodic pass fires it.
// - A worker that falls behind fires the entry once for all the slots it
//   missed: the next run is computed after now, not after the slot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/storage/coordination_store.h"
#include "core/storage/store_reach.h"

namespace tovrin::scheduler {

// The log target of the maintenance duties (some records of theirs carry
// the scheduler's own target, kSchedulerTarget).
inline constexpr const char* kMaintenanceTarget =
    "tovrin_core::scheduler::maintenance";

// Entries handled by one periodic pass; later ones stay due for the next.
inline constexpr std::size_t kMaxPeriodicPerPass = 100;

// Every periodic job is enqueued with these settings.
inline constexpr std::int64_t kPeriodicJobTimeoutMs = 300'000;
inline constexpr std::int32_t kPeriodicJobMaxRetries = 3;

// "periodic:<name>:<slot>", the unique key of the job of one due slot.
std::string periodic_unique_key(const std::string& name, std::int64_t slot);

class PeriodicDuty {
 public:
  // `reach`: where an unavailable store is told (none: errors are logged
  // at their own level).
  PeriodicDuty(std::shared_ptr<const storage::CoordinationStore> coordination,
               std::optional<std::string> ns,
               std::shared_ptr<storage::StoreReach> reach = nullptr);

  // One periodic pass at `now` (Unix ms). True exactly when the due query
  // succeeded, whether or not anything was due. Every error is logged,
  // never returned. One thread at a time (the tick thread).
  bool run(std::int64_t now);

 private:
  void fire(const PeriodicEntry& entry, std::int64_t now);
  // Logs a next-run failure once per definition of the entry.
  void report_bad_definition(const PeriodicEntry& entry,
                             const std::string& error);

  const std::shared_ptr<const storage::CoordinationStore> coordination_;
  const std::optional<std::string> ns_;
  const std::shared_ptr<storage::StoreReach> reach_;
  // name -> the definition (expression and zone) whose failure was logged.
  std::map<std::string, std::string> reported_;
};

}  // namespace tovrin::scheduler
