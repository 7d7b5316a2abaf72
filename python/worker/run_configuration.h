// SPDX-License-Identifier: Apache-2.0
// The run configuration of a worker: each PyTaskConfig registered with the
// scheduler as its task's settings, and the queue options (a JSON text)
// applied as each queue's settings.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "core/scheduler/scheduler.h"

namespace tovrin::py::worker {

// Applies `task_configs` (a sequence of PyTaskConfig) and `queue_configs`
// to `sched`. False with the Python error set on the first invalid option.
// REQUIRES the GIL.
bool apply_run_configuration(PyObject* task_configs,
                             const std::optional<std::string>& queue_configs,
                             scheduler::Scheduler& sched);

}  // namespace tovrin::py::worker
