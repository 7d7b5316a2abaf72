// SPDX-License-Identifier: Apache-2.0
// The in-process pool: synchronous tasks run on a pool of native threads
// (one per synchronous slot) through the task executor; coroutine tasks
// are handed to the Python AsyncTaskExecutor (started at the first
// coroutine job) with a PyJobPermit, which bounds how many run at once. The
// driver takes every job the scheduler hands over at once, including those
// it claimed ahead of the slots, so a slot that frees finds its next job
// waiting. Both kinds of slot tell the claim-ahead when their attempts
// start and end. Two kinds of job not started go back to the scheduler
// (back to Pending) before any stop: one that waits for a slot longer than
// the prefork pool lets its jobs wait, never left to time out unrun, and
// those held beyond what the claim-ahead's estimate covers now (the slots
// turned slow) once they have waited scheduler::waiting_give_back(). Log
// target "_tovrin::native_async::pool".
//
// Stopping (stop_by): jobs taken from then on, and those waiting for a
// slot, are given back; run() waits for the running synchronous tasks
// until the stop's deadline and then leaves the threads that still run one
// behind (sync::let_go): they keep the pool and the run's queues alive and
// end after their task, whose outcome is dropped. The tasks of either kind
// still running at the deadline are logged.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/in_flight.h"
#include "core/sync/semaphore.h"
#include "core/sync/thread_pool.h"
#include "core/worker/prefork/job_buffer.h"
#include "core/worker/worker_pool.h"
#include "python/binding/ref.h"
#include "python/worker/coroutine_executor.h"
#include "python/worker/job_permit.h"

namespace tovrin::py::worker {

class ReadyJobs;
struct ReadyJob;
struct PoolThreads;

// For tests: each payload read from the store takes `ms` longer (a large
// reply in transfer on a busy machine, which no deadline cuts), 0: as it
// is. Any thread.
void TEST_set_payload_read_pause_ms(std::int64_t ms);

// Whether the registry's task of that name is a coroutine task (its
// `_tovrin_is_async` is true): the pool runs its jobs on the async slots.
// REQUIRES the GIL; cannot fail (a lookup that raises counts as "no").
bool is_coroutine_task(PyObject* registry, const std::string& task_name);
// As is_coroutine_task, but none while the registry has no such task (it
// may be added later). REQUIRES the GIL; cannot fail.
std::optional<bool> coroutine_kind(PyObject* registry,
                                   const std::string& task_name);

// Made with std::make_shared: a stop can then leave task threads behind,
// each holding the pool (otherwise the stop waits for every task).
class NativeAsyncPool final
    : public tovrin::worker::WorkerPool,
      public std::enable_shared_from_this<NativeAsyncPool> {
 public:
  // Takes its own references to the three objects. REQUIRES the GIL.
  NativeAsyncPool(PyObject* registry, PyObject* retry_filters,
                  std::shared_ptr<CoroutineExecutor> executor, PyObject* steps,
                  std::size_t sync_slots, std::size_t async_slots,
                  std::size_t claim_ahead = 0);
  // Drops the references, taking the GIL when the interpreter still runs.
  // REQUIRES: not holding the GIL... or holding it: both are handled.
  ~NativeAsyncPool() override;

  // How a job that waited too long for a slot is returned: the
  // scheduler puts it back to Pending. Called without the GIL, from the
  // driver or a task thread. Before run(); none: such jobs run when reached.
  void set_give_back(::tovrin::worker::prefork::GiveBack give_back) {
    give_back_ = std::move(give_back);
  }

  // Told the name of each task the first time one of its jobs arrives,
  // and whether it is a coroutine task (the scheduler counts their jobs on
  // the async slots); not for a task the registry cannot resolve. Called
  // on the driver's thread, without the GIL. Before run().
  void set_on_task_kind(
      std::function<void(const std::string&, bool coroutine)> seen) {
    on_task_kind_ = std::move(seen);
  }

  // The scheduler's leases: each job's outcome is stamped with the lease
  // of the dispatch it ran under, so the result handler never applies an
  // older attempt's outcome under a newer claim. Before run().
  void set_leases(std::shared_ptr<const scheduler::LeaseTable> leases) {
    leases_ = std::move(leases);
  }

  // Called without the GIL, on the pool driver's thread. Returns once the
  // dispatch channel is closed, every synchronous task it took has sent its
  // outcome (or, after stop_by, the deadline has passed) and every
  // coroutine job it took was handed to the executor (or given back); after
  // stop_by, also once the coroutines have ended or the deadline passed.
  void run(sync::Receiver<Job> dispatch,
           sync::Sender<scheduler::JobResult> results) override;

 private:
  struct RunShared;

  // Whether a job that has not started goes back instead: it waited too
  // long for a slot, or the pool is stopping. Never without a give-back.
  bool give_back_now(const ReadyJob& job,
                     std::chrono::steady_clock::time_point now) const;
  // Hands a coroutine job to the executor; the failure to report when that
  // cannot be done. `decoded`: what the executor's decode made of the
  // payload (then not handed over), or null. REQUIRES the GIL.
  std::optional<scheduler::JobResult> submit_coroutine(
      Job& job, const std::optional<std::string>& lease, JobPermit permit,
      PyObject* decoded) const;
  // The executor's decode of the job's payload (released here), or null
  // when it cannot be asked (the payload then stays). REQUIRES the GIL.
  Ref decode(Job& job) const;
  // Hands the coroutine jobs of `waiting` to the executor as async slots
  // free, until `waiting` is closed and empty; a job waits for its slot in
  // `waiting` (where the driver's sweep finds it), and one it takes when
  // the pool stops or past its give-back instant goes back. Runs on a
  // thread of its own, without the GIL.
  void feed_coroutines(ReadyJobs& waiting, sync::Semaphore& slots,
                       const sync::Sender<scheduler::JobResult>& results,
                       PoolThreads& threads) const;
  // Waits for a free async slot: empty once `waiting` is drained or, with a
  // give-back, once the pool is stopping. Without the GIL.
  sync::Semaphore::Permit wait_for_async_slot(sync::Semaphore& slots,
                                              ReadyJobs& waiting) const;
  // Waits for the task threads to end: for ever, or (stopping) until the
  // stop's deadline, or until those left only read payloads (whose jobs
  // the stop gave back), after which the threads still running are let go.
  // Stopping, it waits as long for the coroutines to let go of the async
  // slots of `async_slots`, and logs the tasks of either kind still running
  // at the deadline.
  void finish(std::unique_ptr<sync::ThreadPool> threads,
              sync::Semaphore& async_slots, const PoolThreads& counts) const;
  // Whether every async slot of `slots` is free by the stop's deadline.
  bool coroutines_end(sync::Semaphore& slots) const;

  Ref registry_;
  Ref retry_filters_;
  const std::shared_ptr<CoroutineExecutor> executor_;
  Ref steps_;
  ::tovrin::worker::prefork::GiveBack give_back_;
  std::function<void(const std::string&, bool)> on_task_kind_;
  std::shared_ptr<const scheduler::LeaseTable> leases_;
  const std::size_t sync_slots_;
  const std::size_t async_slots_;
  const std::size_t claim_ahead_;
};

}  // namespace tovrin::py::worker
