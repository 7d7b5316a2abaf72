// SPDX-License-Identifier: Apache-2.0
// WorkerSteps: the storage handle and execution-claim owner under which a
// task running for a worker opens its durable-step sessions. run_worker
// builds one with the worker's own id; a prefork child of a worker gets
// one from PyQueue.inherited_worker_steps(). Every session it opens reads
// and commits straight through the queue's storage, fenced by the owner and
// the attempt in the backend's own transaction.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "core/storage/storage.h"

namespace tovrin::py {

struct WorkerStepsValue {
  std::string owner;
  std::optional<std::string> namespace_;
  storage::Storage storage;
};

// The class object, created on first use; NULL with the error set.
PyTypeObject* worker_steps_type();

// A new WorkerSteps; NULL with the error set.
PyObject* wrap_worker_steps(WorkerStepsValue value);

}  // namespace tovrin::py
