// SPDX-License-Identifier: Apache-2.0
// The bridge from native log records to Python `logging`, installed by
// `_init_rust_logging()`. Native threads only push records onto a bounded
// queue; one forwarder thread ("tovrin-log-fwd"), holding nothing but the
// GIL, hands them to the logger named by the record's target.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovrin::py::log_bridge {

// `_init_rust_logging()`: installs the bridge once; later calls change
// nothing. Returns None, or NULL with the error set.
PyObject* init_rust_logging(PyObject* module);

// Delivers every record logged before the call: waits (with the GIL
// released) for a batch the forwarder is delivering, then delivers the
// queued records on the calling thread. REQUIRES: the GIL, and nothing
// else locked. Does nothing when the bridge is not installed, or when
// called from a logging handler the bridge itself is running.
void flush();

}  // namespace tovrin::py::log_bridge
