// SPDX-License-Identifier: Apache-2.0
// How a core error leaves the durable-step classes: as one of the package's
// step exceptions (tovrin.steps.errors), chosen by the error's kind and
// called with the message and its `should_retry` flag. Task code can then
// tell a diverged sequence or a lost claim (never worth retrying) from a
// store that is merely out of reach (worth retrying).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "core/error.h"

namespace tovrin::py {

// The class name in tovrin.steps.errors for `error` and whether a retry
// may succeed. Cannot fail.
struct StepErrorClass {
  std::string_view name;
  bool should_retry = false;
};
StepErrorClass step_error_class(const CoreError& error);

// Raises the step exception for `error` and returns NULL. When the package
// module, the class or its call fails, RuntimeError with the same message
// is raised instead (the secondary failure is dropped). REQUIRES the GIL.
PyObject* raise_step_error(const CoreError& error);

}  // namespace tovrin::py
