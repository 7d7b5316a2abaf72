// SPDX-License-Identifier: Apache-2.0
// The in-process pool: synchronous tasks run on a pool of native threads
// (one per synchronous slot) through the task executor; coroutine tasks
// are handed to the Python AsyncTaskExecutor with a PyJobPermit. Two
// counting semaphores bound the work in flight. Log target
// "_tovrin::native_async::pool".
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include <optional>

#include "core/sync/semaphore.h"
#include "core/worker/worker_pool.h"
#include "python/binding/ref.h"

namespace tovrin::py::worker {

class NativeAsyncPool final : public tovrin::worker::WorkerPool {
 public:
  // Takes its own references to the four objects. REQUIRES the GIL.
  NativeAsyncPool(PyObject* registry, PyObject* retry_filters,
                  PyObject* executor, PyObject* steps, std::size_t sync_slots,
                  std::size_t async_slots);
  // Drops the references, taking the GIL when the interpreter still runs.
  // REQUIRES: not holding the GIL... or holding it: both are handled.
  ~NativeAsyncPool() override;

  // Called without the GIL, on the pool driver's thread. Returns once the
  // dispatch channel is closed and every synchronous task it started has
  // sent its outcome.
  void run(sync::Receiver<Job> dispatch,
           sync::Sender<scheduler::JobResult> results) override;

 private:
  // Whether the job's task is a coroutine task (its `_tovrin_is_async` is
  // a true bool). REQUIRES the GIL; errors count as "no".
  bool is_coroutine_job(const Job& job) const;
  // Hands a coroutine job to the executor; the failure to report when that
  // cannot be done. REQUIRES the GIL.
  std::optional<scheduler::JobResult> submit_coroutine(
      const Job& job, sync::Semaphore::Permit permit) const;

  Ref registry_;
  Ref retry_filters_;
  Ref executor_;
  Ref steps_;
  const std::size_t sync_slots_;
  const std::size_t async_slots_;
};

}  // namespace tovrin::py::worker
