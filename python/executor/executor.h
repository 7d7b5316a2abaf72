// SPDX-License-Identifier: Apache-2.0
// The Executor class: a Python process attached to a remote scheduler as
// an executor, running the jobs it is sent in a prefork pool.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovrin::py {

// The class object (borrowed, built on first use); NULL with an error set.
PyTypeObject* executor_type();

}  // namespace tovrin::py
