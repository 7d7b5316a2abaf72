// SPDX-License-Identifier: Apache-2.0
// Running one synchronous Python task for one job, and turning what
// happened into the attempt's outcome: the task executor (resolve the task,
// set its context, decode the payload, call it, encode the result, time
// the attempt) and the classifier of a raised exception (durable sleep,
// cancellation, or a failure with its error text and retry decision).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <optional>
#include <string>

#include "core/job.h"
#include "core/scheduler/job_result.h"

namespace tovrin::py::worker {

inline constexpr const char* kTaskExecutorTarget =
    "_tovrin::native_async::task_executor";
inline constexpr const char* kClassifierTarget = "_tovrin::py_worker";

// What the tasks of one run share: the task registry (name to callable),
// the retry filters (task name to {"dont_retry_on": [...], "retry_on":
// [...]}) and the worker's steps object. Borrowed; the pool owns them.
struct TaskShares {
  PyObject* registry = nullptr;
  PyObject* retry_filters = nullptr;
  PyObject* steps = nullptr;
};

// The task registered under `name`, as a new reference. The exact name
// first; else, for a name "__main__.f", the one str key that ends in ".f"
// (the dot included). None found: KeyError "task '{}' not registered";
// several: KeyError naming them, never the first of them. A registry that
// is not a dict: TypeError. REQUIRES the GIL; NULL with the error set.
PyObject* resolve_task(PyObject* registry, const std::string& name);

// A Python bool, or a NumPy boolean: its value; none for anything else
// (never an error left set). Task flags are read through it, so a flag set
// from a NumPy expression counts like a bool.
std::optional<bool> as_bool(PyObject* v);

// The start gate of one job (WorkerPool::may_start), asked with the GIL
// held once the payload is decoded, right before the body would begin:
// false keeps the job from starting. Empty: every job starts.
using StartGate = std::function<bool()>;
// Told, with the GIL held, the moment the job's body has returned or
// raised (WorkerPool::body_returned): what follows (encoding the result)
// is no part of the body's time. Empty: nobody is told.
using BodyReturned = std::function<void()>;

// Runs `job` with its task and returns the outcome. Every exception becomes
// an outcome; nothing escapes. The attempt begins once `may_start` lets it:
// a payload that fails to decode, or a task that cannot be found, is its
// failure only then, and the attempt's time counts from then, up to the
// body's end (`returned` is told then). None: the gate refused, the body
// never began and nothing was logged (the caller gives the job back). The
// job's payload is released as it is decoded. Called WITHOUT the GIL (it
// takes it).
std::optional<scheduler::JobResult> execute_task(
    Job& job, const TaskShares& shares, const StartGate& may_start,
    const BodyReturned& returned = {});

}  // namespace tovrin::py::worker
