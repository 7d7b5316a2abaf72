// SPDX-License-Identifier: Apache-2.0
// The PyQueue value: the constructor's configuration, the opened storage,
// the run state of `run_worker` and the cancel side channel. Each method
// block of the class lives in its own file and is gathered here.
//
// THREAD SAFETY: a queue value has two locks, RunState::mu_ and
// CancelChannel::mu_. Each is held only to read or change its own fields,
// never together, never across a storage call and never while calling the
// running pool; so neither is ordered against the other. Order: either
// one, then nothing; GIL last; never wait for the GIL while holding
// anything. Both are taken with the GIL released.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/records/retention.h"
#include "core/storage/storage.h"
#include "core/util/thread_annotations.h"
#include "python/interpreter_exit.h"
#include "python/py_queue/live_workers.h"
#include "workflows/store/store.h"

namespace tovrin::py {

// Live `run_worker` calls and the orderly-stop flag, shared by every run on
// one queue. Any thread may call; none of the methods can fail.
class RunState {
 public:
  // Counts a run as live, before its start-up work.
  void begin_run() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    ++live_runs_;
  }
  // Retires a run (never below zero); the last one out clears the stop
  // request, so the next run starts unstopped.
  void end_run() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (live_runs_ <= 1) shutdown_requested_ = false;
    if (live_runs_ > 0) --live_runs_;
  }
  // Asks every live run to stop; it stays asked until the last end_run.
  void request_shutdown() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    shutdown_requested_ = true;
  }
  bool shutdown_requested() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return shutdown_requested_;
  }

 private:
  Mutex mu_;
  std::uint64_t live_runs_ GUARDED_BY(mu_) = 0;
  bool shutdown_requested_ GUARDED_BY(mu_) = false;
};

// The pool of a running prefork worker, as job cancellation reaches it.
class RunningPool {
 public:
  virtual ~RunningPool() = default;
  // Must not block for long; called with no lock of the queue held.
  virtual void cancel(const std::string& job_id) = 0;
};

// Holds the running pool, if any. The mutex is held only to read or swap
// the handle, never while calling the pool: callers take a copy of the
// handle and call through it with no lock held.
class CancelChannel {
 public:
  std::shared_ptr<RunningPool> pool() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return pool_;
  }
  // Installs the pool of a starting run, or clears it (nullptr) when the
  // run stops. The old handle is dropped after the mutex is released.
  void set_pool(std::shared_ptr<RunningPool> pool) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      pool_.swap(pool);
    }
  }

 private:
  Mutex mu_;
  std::shared_ptr<RunningPool> pool_ GUARDED_BY(mu_);
};

// The queue's workflow store, opened on its first workflow call (or by
// migrate) and kept for the queue's life. A filled cell is never replaced.
class WorkflowCell {
 public:
  workflows::WorkflowStorePtr get() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return store_;
  }
  // Keeps the first store put in; the one it holds afterwards.
  workflows::WorkflowStorePtr fill(workflows::WorkflowStorePtr store)
      EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (!store_) store_ = std::move(store);
    return store_;
  }

 private:
  Mutex mu_;
  workflows::WorkflowStorePtr store_ GUARDED_BY(mu_);
};

struct QueueValue {
  explicit QueueValue(storage::Storage s) : storage(std::move(s)) {}

  std::optional<std::int64_t> result_ttl_ms;
  std::optional<std::int64_t> dlq_auto_retry_delay_ms;
  std::optional<RetentionConfig> retention;
  std::string db_path;
  // What repr shows of where the queue lives: the SQLite path, or the
  // backend and its URL with the password hidden.
  std::string shown_location;
  // What a starting worker's log line says of the store: the backend, its
  // file or its URL with the password hidden, and the PostgreSQL schema.
  std::string shown_store;
  std::optional<std::string> namespace_;
  storage::Storage storage;
  std::shared_ptr<RunState> run_state = std::make_shared<RunState>();
  std::shared_ptr<CancelChannel> cancel = std::make_shared<CancelChannel>();
  std::shared_ptr<WorkflowCell> workflows = std::make_shared<WorkflowCell>();
  std::shared_ptr<LiveWorkers> live_workers = std::make_shared<LiveWorkers>();
  std::uint64_t workers = 1;
  std::int64_t default_timeout = 300;
  std::uint64_t scheduler_poll_interval_ms = 50;
  std::uint64_t scheduler_batch_size = 1;
  std::int32_t default_retry = 3;
  std::int32_t default_priority = 0;
  std::uint32_t scheduler_reap_interval = 100;
  std::uint32_t scheduler_cleanup_interval = 1200;
  std::int32_t dlq_auto_retry_max = 1;
  bool push_dispatch = false;
  bool auto_migrate = true;
  // A queue alive at the interpreter's end may still be in use.
  interpreter_exit::Live live;
};

// The PyQueue class object, created on first use; NULL with the error set.
PyTypeObject* queue_type();

QueueValue& queue_of(PyObject* self);

// Method tables of the PyQueue blocks (without sentinels).
std::span<const PyMethodDef> queue_schema_methods();
std::span<const PyMethodDef> queue_enqueue_methods();
std::span<const PyMethodDef> queue_control_methods();
std::span<const PyMethodDef> queue_listing_methods();
std::span<const PyMethodDef> queue_settings_methods();
std::span<const PyMethodDef> queue_periodic_methods();
std::span<const PyMethodDef> queue_archive_methods();
std::span<const PyMethodDef> queue_retention_methods();
std::span<const PyMethodDef> queue_publish_methods();
std::span<const PyMethodDef> queue_topic_methods();
std::span<const PyMethodDef> queue_dead_letter_methods();
std::span<const PyMethodDef> queue_lock_methods();
std::span<const PyMethodDef> queue_metric_log_methods();
std::span<const PyMethodDef> queue_worker_methods();
std::span<const PyMethodDef> queue_step_methods();
std::span<const PyMethodDef> queue_run_methods();
std::span<const PyMethodDef> queue_workflow_compensation_methods();
std::span<const PyMethodDef> queue_workflow_lifecycle_methods();
std::span<const PyMethodDef> queue_workflow_node_methods();
std::span<const PyMethodDef> queue_workflow_query_methods();
std::span<const PyMethodDef> queue_workflow_gate_methods();
std::span<const PyMethodDef> queue_workflow_fan_out_methods();

}  // namespace tovrin::py
