// SPDX-License-Identifier: Apache-2.0
// PyTaskConfig: the mutable Python record of one task's worker options
// (retry policy, rate limit, concurrency limits, circuit breaker). Its
// constructor and setters only convert types; the worker checks the content
// when it reads the records (core/worker/run_config.h), and the package
// has the same check run when a task is registered (_check_task_config).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/worker/run_config.h"

namespace tovrin::py {

// The value of a PyTaskConfig: the fifteen options the worker reads and the
// three it does not.
struct TaskConfigValue {
  ::tovrin::worker::TaskOptions options;
  std::int64_t timeout = 300;  // seconds
  std::int32_t priority = 0;
  std::string queue = "default";
};

// The class object, created on first use; NULL with the error set.
PyTypeObject* task_config_type();

// The module's private _check_task_config (PyTaskConfig's arguments; None,
// or ValueError with the worker's text for an option it would refuse),
// alive for the process.
PyMethodDef* check_task_config_def();

// Copies the options of every PyTaskConfig in `configs` (None, or any
// sequence but a str) into `out`, in order. False with a TypeError set when
// `configs` or one of its items has the wrong type, or with RuntimeError
// when an item is being changed on another thread; `out` is then untouched.
// The caller attaches the "while processing" note. Requires the GIL.
bool task_options_from_py(PyObject* configs,
                          std::vector<::tovrin::worker::TaskOptions>* out);

// The worker's run configuration from a `task_configs` argument (as
// task_options_from_py takes it) and the `queue_configs` JSON text. False
// with the error set: a wrong type as above, an invalid option as
// ValueError with the option's text. Requires the GIL; touches no storage.
bool run_config_from_py(PyObject* task_configs,
                        const std::optional<std::string>& queue_configs,
                        ::tovrin::worker::RunConfig* out);

}  // namespace tovrin::py
