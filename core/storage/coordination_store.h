// SPDX-License-Identifier: Apache-2.0
// CoordinationStore: what workers share to coordinate: settings, locks, paused
// queues, token buckets, circuit breakers, periodic tasks and the worker
// registry. One role of the storage interface (storage.h); the scheduler, the
// workers and the Python face each depend on the roles they use. Every backend
// builds every operation.
#pragma once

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

namespace tovrin::storage {

class CoordinationStore {
 public:
  virtual ~CoordinationStore() = default;

  virtual Result<std::optional<std::string>> get_setting(
      std::string_view key) const = 0;
  virtual Status set_setting(std::string_view key,
                             std::string_view value) const = 0;
  // settings_locks.cc. A lock is taken in "BEGIN EXCLUSIVE": of two racing
  // acquirers exactly one wins.
  virtual Result<std::map<std::string, std::string>> list_settings() const = 0;
  virtual Result<bool> delete_setting(std::string_view key) const = 0;
  // Compare-and-set: expected absent means "only while the key is unset".
  virtual Result<bool> set_setting_if(
      std::string_view key, const std::optional<std::string>& expected,
      std::string_view value) const = 0;
  virtual Result<bool> acquire_lock(const std::string& lock_name,
                                    const std::string& owner_id,
                                    std::int64_t ttl_ms) const = 0;
  virtual Result<bool> extend_lock(const std::string& lock_name,
                                   const std::string& owner_id,
                                   std::int64_t ttl_ms) const = 0;
  virtual Result<bool> release_lock(const std::string& lock_name,
                                    const std::string& owner_id) const = 0;
  virtual Result<std::optional<LockInfo>> get_lock_info(
      const std::string& lock_name) const = 0;
  virtual Result<std::uint64_t> reap_expired_locks(std::int64_t now) const = 0;
  // flow_control.cc. try_acquire_token reads the clock once; the _at form
  // takes the caller's reading (tests, callers holding one already).
  virtual Status pause_queue(const std::string& queue) const = 0;
  virtual Status resume_queue(const std::string& queue) const = 0;
  virtual Result<std::vector<std::string>> list_paused_queues() const = 0;
  virtual Result<bool> try_acquire_token(const std::string& key,
                                         double max_tokens,
                                         double refill_rate) const = 0;
  virtual Result<std::optional<CircuitBreakerState>> get_circuit_breaker(
      const std::string& task_name) const = 0;
  virtual Result<std::vector<CircuitBreakerState>> list_circuit_breakers()
      const = 0;
  virtual Status save_circuit_breaker(
      const CircuitBreakerState& state) const = 0;
  // periodic.cc
  // Writes the entry over any of its name in one atomic step, keeping the
  // stored last_run, and the stored next run where registered_next_run
  // says so: a registration never moves a schedule back onto a slot
  // already fired, nor an unchanged one off a slot due and not yet fired.
  virtual Status register_periodic(const PeriodicEntry& entry) const = 0;
  // The zone the schedule of `entry` will run in once register_periodic
  // has written it, for the caller to compute entry.next_run in:
  // entry.timezone, or for an entry without one on PostgreSQL, whose
  // registration keeps the stored zone, that zone (none for a new task).
  virtual Result<std::optional<std::string>> registered_timezone(
      const PeriodicEntry& entry) const = 0;
  virtual Result<std::vector<PeriodicEntry>> list_periodic() const = 0;
  virtual Result<bool> delete_periodic(const std::string& name) const = 0;
  virtual Result<bool> set_periodic_enabled(const std::string& name,
                                            bool enabled) const = 0;
  virtual Result<std::vector<PeriodicEntry>> due_periodic_tasks(
      std::int64_t now) const = 0;
  virtual Status update_periodic_schedule(const std::string& name,
                                          std::int64_t last_run,
                                          std::int64_t next_run) const = 0;
  // Fires the due slot `slot` of the periodic task `name`: enqueues `job`
  // and moves the schedule to (last_run, next_run) in one atomic write,
  // only while the task is enabled and its next_run still equals `slot`.
  // The job goes in as enqueue_unique puts it (its unique key, which names
  // the slot, is required): a live job already holding the key is
  // answered instead, with true. None, and nothing written, when the slot
  // is no longer the task's (another worker fired it, or the task was
  // registered again, paused or deleted): of several workers that found
  // one slot due exactly one fires it. On an error nothing is written and
  // the slot stays due; never is the schedule moved without the job.
  virtual Result<std::optional<std::pair<Job, bool>>> fire_periodic_slot(
      const std::string& name, std::int64_t slot, std::int64_t last_run,
      std::int64_t next_run, NewJob job) const = 0;
  // workers.cc. reap_dead_workers returns only the ids it deleted.
  virtual Status register_worker(
      const WorkerRegistration& registration) const = 0;
  virtual Status worker_heartbeat(
      const std::string& worker_id,
      const std::optional<std::string>& resource_health) const = 0;
  // The heartbeat of a worker that runs here: renews its row like
  // worker_heartbeat, and writes the row anew from `worker` (status
  // active, started now) when it is missing, so a worker whose row was
  // reaped while it stalled counts as live again with its next beat.
  virtual Status renew_worker(
      const WorkerRegistration& worker,
      const std::optional<std::string>& resource_health) const = 0;
  virtual Status set_worker_status(const std::string& worker_id,
                                   WorkerStatus status) const = 0;
  virtual Result<std::vector<WorkerRow>> list_workers() const = 0;
  virtual Result<std::vector<std::string>> list_live_workers(
      std::int64_t cutoff) const = 0;
  virtual Result<std::vector<std::string>> reap_dead_workers() const = 0;
  virtual Status unregister_worker(const std::string& worker_id) const = 0;

  // Extends the owner's lock and, only when that fails, acquires it: true
  // when the owner holds the lock afterwards.
  Result<bool> acquire_or_extend_lock(const std::string& lock_name,
                                      const std::string& owner_id,
                                      std::int64_t ttl_ms) const;
};

}  // namespace tovrin::storage
