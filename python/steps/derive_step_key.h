// SPDX-License-Identifier: Apache-2.0
// The module function derive_step_key(name, key=None, occurrence=0): a
// step's key under the same rules a session applies, for code that runs a
// task without a worker (the package's inline path) and must still derive
// exactly the keys a worker would.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovrin::py {

// The method definition, alive for the process.
PyMethodDef* derive_step_key_def();

}  // namespace tovrin::py
