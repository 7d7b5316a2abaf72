// SPDX-License-Identifier: Apache-2.0
#include "python/worker/run_configuration.h"

#include "core/worker/run_config.h"
#include "python/binding/errors.h"
#include "python/py_task_config.h"

namespace tovrin::py::worker {

// Works in two steps: the Python values are first parsed into a separate RunConfig, and only a
// complete one is applied, so a value that fails to parse leaves `sched` untouched.
bool apply_run_configuration(PyObject* task_configs,
                             const std::optional<std::string>& queue_configs,
                             scheduler::Scheduler& sched) {
  tovrin::worker::RunConfig config;
  if (!run_config_from_py(task_configs, queue_configs, &config)) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      // Adds context to the pending exception without replacing it.
      add_note_to_current("while processing 'task_configs'");
    }
    return false;
  }
  Status applied = tovrin::worker::apply_run_config(config, sched);
  if (!applied.ok()) {
    raise_value(applied.error());
    return false;
  }
  return true;
}

}  // namespace tovrin::py::worker
