// SPDX-License-Identifier: Apache-2.0
// The in-process pool: synchronous tasks run on a pool of native threads
// (one per synchronous slot) through the task executor; coroutine tasks
// are handed to the Python AsyncTaskExecutor with a PyJobPermit, which
// bounds how many run at once. The driver takes every job the scheduler
// hands over at once, up to a claim batch ahead of the slots, so a slot
// that frees finds its next job waiting. A job that waits for a slot
// longer than the prefork pool lets its jobs wait is given back to the
// scheduler, never left to time out unrun. Log target
// "_tovrin::native_async::pool".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/scheduler/in_flight.h"
#include "core/sync/semaphore.h"
#include "core/worker/worker_pool.h"
#include "python/binding/ref.h"

namespace tovrin::py::worker {

class ReadyJobs;

// The str keys of a dict registry whose task is a coroutine task (its
// `_tovrin_is_async` is true), as the pool tells them apart. REQUIRES the
// GIL; cannot fail (a lookup that raises counts as "no").
std::vector<std::string> coroutine_task_names(PyObject* registry);

class NativeAsyncPool final : public tovrin::worker::WorkerPool {
 public:
  // Takes its own references to the four objects. REQUIRES the GIL.
  NativeAsyncPool(PyObject* registry, PyObject* retry_filters,
                  PyObject* executor, PyObject* steps, std::size_t sync_slots,
                  std::size_t async_slots, std::size_t claim_ahead = 0);
  // Drops the references, taking the GIL when the interpreter still runs.
  // REQUIRES: not holding the GIL... or holding it: both are handled.
  ~NativeAsyncPool() override;

  // How a job that waited too long for a slot is returned: the
  // scheduler puts it back to Pending. Called without the GIL, from the
  // driver or a task thread. Before run(); none: such jobs run when reached.
  void set_give_back(std::function<void(const std::string& job_id)> give_back) {
    give_back_ = std::move(give_back);
  }

  // The scheduler's leases: each job's outcome is stamped with the lease
  // of the dispatch it ran under, so the result handler never applies an
  // older attempt's outcome under a newer claim. Before run().
  void set_leases(std::shared_ptr<const scheduler::LeaseTable> leases) {
    leases_ = std::move(leases);
  }

  // Called without the GIL, on the pool driver's thread. Returns once the
  // dispatch channel is closed, every synchronous task it took has sent its
  // outcome and every coroutine job it took was handed to the executor
  // (or given back).
  void run(sync::Receiver<Job> dispatch,
           sync::Sender<scheduler::JobResult> results) override;

 private:
  // Whether the job's task is a coroutine task (its `_tovrin_is_async` is
  // a true bool). REQUIRES the GIL; errors count as "no".
  bool is_coroutine_job(const Job& job) const;
  // Hands a coroutine job to the executor; the failure to report when that
  // cannot be done. REQUIRES the GIL.
  std::optional<scheduler::JobResult> submit_coroutine(
      const Job& job, const std::optional<std::string>& lease,
      sync::Semaphore::Permit permit) const;
  // Hands the coroutine jobs of `waiting` to the executor as async slots
  // free, until `waiting` is closed and empty; gives back a job that waited
  // too long. Runs on a thread of its own, without the GIL.
  void feed_coroutines(ReadyJobs& waiting, sync::Semaphore& slots,
                       const sync::Sender<scheduler::JobResult>& results) const;

  Ref registry_;
  Ref retry_filters_;
  Ref executor_;
  Ref steps_;
  std::function<void(const std::string&)> give_back_;
  std::shared_ptr<const scheduler::LeaseTable> leases_;
  const std::size_t sync_slots_;
  const std::size_t async_slots_;
  const std::size_t claim_ahead_;
};

}  // namespace tovrin::py::worker
