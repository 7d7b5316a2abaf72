// SPDX-License-Identifier: Apache-2.0
// The heartbeat of a running worker: a native thread of its own renews the
// worker's row every worker_heartbeat_interval_ms() and, as the elected
// reaper, removes the workers gone silent. It never takes the GIL, so a
// task that holds the GIL for a long C call, or a result loop busy with
// events, cannot make the worker look dead to the others (who would then
// run its jobs again while they still run here).
//
// THREAD SAFETY: the thread touches only the storage value, the LiveWorker
// (which orders its beats against the run's stop) and the stop signal.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/storage/storage_wait_bound.h"
#include "core/storage/storage.h"
#include "core/sync/notify.h"
#include "python/py_queue/live_workers.h"

namespace tovrin::py {

class WorkerHeartbeat {
 public:
  // Starts the thread ("tovrin-heartbeat"); its first beat comes one
  // interval after the start (the registration counts as the first).
  // Throws std::system_error when no thread can be started.
  WorkerHeartbeat(storage::Storage storage, std::string worker_id,
                  std::shared_ptr<LiveWorker> live);
  // Stops and joins the thread; a beat in progress ends first. Call
  // without the GIL (the beat may wait for storage).
  ~WorkerHeartbeat();

  // A beat's storage waits end by `at` (or the sooner instant given
  // before): the stop's deadline. Cannot fail.
  void give_up_by(std::chrono::steady_clock::time_point at);

  WorkerHeartbeat(const WorkerHeartbeat&) = delete;
  WorkerHeartbeat& operator=(const WorkerHeartbeat&) = delete;

 private:
  void run();

  const storage::Storage storage_;
  const std::string worker_id_;
  const std::shared_ptr<LiveWorker> live_;
  std::atomic<bool> stopping_{false};
  // Set to the stop's instant: a beat waiting for a lock then gives up, so
  // the stop never waits out another process's write lock.
  storage::StorageWaitInstant give_up_at_{storage::kNoStorageWaitBound};
  sync::Notify wake_;
  std::thread thread_;
};

}  // namespace tovrin::py
