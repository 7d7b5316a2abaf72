// SPDX-License-Identifier: Apache-2.0
// The two Python classes through which the asynchronous executor (Python)
// takes part in the in-process pool: PyResultSender pushes coroutine
// outcomes into the worker's result channel without ever waiting, and
// PyJobPermit carries one slot of the coroutine semaphore (and the
// claim-ahead slot of its attempt) in the coroutine's frame, so that every
// exit path gives it back, and asks the worker's start gate for the job
// right before its body begins, on the event loop's thread.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <memory>

#include "core/scheduler/job_result.h"
#include "core/sync/channel.h"
#include "python/worker/job_permit.h"
#include "python/worker/past_timeout.h"

namespace tovrin::py::worker {

PyTypeObject* result_sender_type();
PyTypeObject* job_permit_type();

// New Python objects around a sender / a permit; NULL with the error set.
// The sender marks a success past its job's timeout by `deadlines` (none:
// never) and forgets each attempt it reports.
PyObject* wrap_result_sender(sync::Sender<scheduler::JobResult> sender,
                             std::shared_ptr<CoroutineDeadlines> deadlines);
// `may_start` is the job's start gate, asked by the permit's start() (the
// GIL held; cannot fail); none: the job always starts. `returned` is told
// by its returned() (the GIL held), as the body ends; none: nobody is.
using CoroutineStartGate = std::function<bool()>;
PyObject* wrap_job_permit(JobPermit permit, CoroutineStartGate may_start,
                          std::function<void()> returned = {});

}  // namespace tovrin::py::worker
