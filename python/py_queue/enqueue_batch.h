// SPDX-License-Identifier: Apache-2.0
// PyQueue.enqueue_batch: many jobs, one storage call (one transaction on
// the SQL backends), from parallel lists whose missing or None entries
// take the queue's defaults.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovrin::py {

PyObject* enqueue_batch(PyObject* self, PyObject* const* args,
                        Py_ssize_t nargs, PyObject* kwnames);

}  // namespace tovrin::py
