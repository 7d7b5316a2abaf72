// SPDX-License-Identifier: Apache-2.0
// CoordinationStore: what workers share to coordinate: settings, locks, paused
// queues, token buckets, circuit breakers, periodic tasks and the worker
// registry. One role of the storage interface (storage.h); the scheduler, the
// workers and the Python face each depend on the roles they use. An operation a
// backend has not built yet answers its unbuilt() error.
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

// The unbuilt bodies name their parameters for the reader and use none.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"

namespace tovrin::storage {

class CoordinationStore {
 public:
  virtual ~CoordinationStore() = default;

  virtual Result<std::optional<std::string>> get_setting(
      std::string_view key) const {
    return unbuilt(__func__);
  }
  virtual Status set_setting(std::string_view key,
                             std::string_view value) const {
    return unbuilt(__func__);
  }
  // settings_locks.cc. A lock is taken in "BEGIN EXCLUSIVE": of two racing
  // acquirers exactly one wins.
  virtual Result<std::map<std::string, std::string>> list_settings() const {
    return unbuilt(__func__);
  }
  virtual Result<bool> delete_setting(std::string_view key) const {
    return unbuilt(__func__);
  }
  // Compare-and-set: expected absent means "only while the key is unset".
  virtual Result<bool> set_setting_if(
      std::string_view key, const std::optional<std::string>& expected,
      std::string_view value) const {
    return unbuilt(__func__);
  }
  virtual Result<bool> acquire_lock(const std::string& lock_name,
                                    const std::string& owner_id,
                                    std::int64_t ttl_ms) const {
    return unbuilt(__func__);
  }
  virtual Result<bool> extend_lock(const std::string& lock_name,
                                   const std::string& owner_id,
                                   std::int64_t ttl_ms) const {
    return unbuilt(__func__);
  }
  virtual Result<bool> release_lock(const std::string& lock_name,
                                    const std::string& owner_id) const {
    return unbuilt(__func__);
  }
  virtual Result<std::optional<LockInfo>> get_lock_info(
      const std::string& lock_name) const {
    return unbuilt(__func__);
  }
  virtual Result<std::uint64_t> reap_expired_locks(std::int64_t now) const {
    return unbuilt(__func__);
  }
  // flow_control.cc. try_acquire_token reads the clock once; the _at form
  // takes the caller's reading (tests, callers holding one already).
  virtual Status pause_queue(const std::string& queue) const {
    return unbuilt(__func__);
  }
  virtual Status resume_queue(const std::string& queue) const {
    return unbuilt(__func__);
  }
  virtual Result<std::vector<std::string>> list_paused_queues() const {
    return unbuilt(__func__);
  }
  virtual Result<bool> try_acquire_token(const std::string& key,
                                         double max_tokens,
                                         double refill_rate) const {
    return unbuilt(__func__);
  }
  virtual Result<std::optional<CircuitBreakerState>> get_circuit_breaker(
      const std::string& task_name) const {
    return unbuilt(__func__);
  }
  virtual Result<std::vector<CircuitBreakerState>> list_circuit_breakers()
      const {
    return unbuilt(__func__);
  }
  virtual Status save_circuit_breaker(const CircuitBreakerState& state) const {
    return unbuilt(__func__);
  }
  // periodic.cc
  virtual Status register_periodic(const PeriodicEntry& entry) const {
    return unbuilt(__func__);
  }
  virtual Result<std::vector<PeriodicEntry>> list_periodic() const {
    return unbuilt(__func__);
  }
  virtual Result<bool> delete_periodic(const std::string& name) const {
    return unbuilt(__func__);
  }
  virtual Result<bool> set_periodic_enabled(const std::string& name,
                                            bool enabled) const {
    return unbuilt(__func__);
  }
  virtual Result<std::vector<PeriodicEntry>> due_periodic_tasks(
      std::int64_t now) const {
    return unbuilt(__func__);
  }
  virtual Status update_periodic_schedule(const std::string& name,
                                          std::int64_t last_run,
                                          std::int64_t next_run) const {
    return unbuilt(__func__);
  }
  // Compare-and-set of a schedule: writes last_run (NULL when absent) and
  // next_run only while the entry's next_run still equals `expected_next_run`.
  // True when this call moved it; of several workers that found one slot due
  // exactly one wins.
  virtual Result<bool> advance_periodic_schedule(
      const std::string& name, std::int64_t expected_next_run,
      std::optional<std::int64_t> last_run, std::int64_t next_run) const {
    return unbuilt(__func__);
  }
  // workers.cc. reap_dead_workers returns only the ids it deleted.
  // worker_heartbeat renews an existing row and never creates one.
  virtual Status register_worker(const WorkerRegistration& registration) const {
    return unbuilt(__func__);
  }
  virtual Status worker_heartbeat(
      const std::string& worker_id,
      const std::optional<std::string>& resource_health) const {
    return unbuilt(__func__);
  }
  // The heartbeat of a worker that runs here: renews its row like
  // worker_heartbeat, and writes the row anew from `worker` (status
  // active, started now) when it is missing, so a worker whose row was
  // reaped while it stalled counts as live again with its next beat.
  virtual Status renew_worker(
      const WorkerRegistration& worker,
      const std::optional<std::string>& resource_health) const {
    return unbuilt(__func__);
  }
  virtual Status set_worker_status(const std::string& worker_id,
                                   WorkerStatus status) const {
    return unbuilt(__func__);
  }
  virtual Result<std::vector<WorkerRow>> list_workers() const {
    return unbuilt(__func__);
  }
  virtual Result<std::vector<std::string>> list_live_workers(
      std::int64_t cutoff) const {
    return unbuilt(__func__);
  }
  virtual Result<std::vector<std::string>> reap_dead_workers() const {
    return unbuilt(__func__);
  }
  virtual Status unregister_worker(const std::string& worker_id) const {
    return unbuilt(__func__);
  }

  // Extends the owner's lock and, only when that fails, acquires it: true
  // when the owner holds the lock afterwards.
  Result<bool> acquire_or_extend_lock(const std::string& lock_name,
                                      const std::string& owner_id,
                                      std::int64_t ttl_ms) const;

 protected:
  // The error of an operation this backend has not built yet.
  virtual CoreError unbuilt(const char* operation) const = 0;
};

}  // namespace tovrin::storage

#pragma GCC diagnostic pop
