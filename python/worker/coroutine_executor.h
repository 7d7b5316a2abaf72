// SPDX-License-Identifier: Apache-2.0
// The AsyncTaskExecutor (Python) that runs a run's coroutine jobs, started
// the first time it is needed: at the start when the registry holds a
// coroutine task, else when the first coroutine job arrives (a coroutine
// task added to the registry during the run). A worker of plain functions
// never starts it, and so never imports asyncio.
//
// THREAD SAFETY: every member is touched with the GIL held; the GIL is
// what orders the feeder's first start against the run's stop.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>

#include "core/scheduler/job_result.h"
#include "core/sync/channel.h"
#include "python/binding/ref.h"
#include "python/worker/past_timeout.h"

namespace tovrin::py::worker {

class CoroutineExecutor {
 public:
  // Takes its own references. REQUIRES the GIL.
  CoroutineExecutor(PyObject* registry, PyObject* steps,
                    sync::Sender<scheduler::JobResult> results,
                    std::uint64_t slots);
  // Drops the references (taking the GIL while the interpreter runs).
  ~CoroutineExecutor();
  CoroutineExecutor(const CoroutineExecutor&) = delete;
  CoroutineExecutor& operator=(const CoroutineExecutor&) = delete;

  // The running executor (borrowed), started now if it was not; nullptr
  // with the Python error set when it cannot start (a later call tries
  // again). REQUIRES the GIL.
  PyObject* get();
  // The executor if one was started (a new reference), to stop it. Later
  // calls of get() start none. REQUIRES the GIL.
  Ref take_for_stop();
  // The timeouts of the jobs submitted, read by the executor's result
  // sender. Any thread.
  CoroutineDeadlines& deadlines() const { return *deadlines_; }
  const std::shared_ptr<CoroutineDeadlines>& shared_deadlines() const {
    return deadlines_;
  }

 private:
  Ref registry_;
  Ref steps_;
  std::optional<sync::Sender<scheduler::JobResult>> results_;
  const std::uint64_t slots_;
  Ref executor_;
  bool closed_ = false;
  const std::shared_ptr<CoroutineDeadlines> deadlines_ =
      std::make_shared<CoroutineDeadlines>();
};

}  // namespace tovrin::py::worker
