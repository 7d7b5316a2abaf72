// SPDX-License-Identifier: Apache-2.0
// AttachedSteps: the Python face of the step channel one job run by an
// attached executor's prefork child opens its sessions over. The package
// builds one per job from the dispatch (the job frame's header line, the
// step snapshot that rode ahead of it, whether the scheduler offers a step
// store) and a relay object whose `commit` carries each step commit to the
// parent and returns the scheduler's acknowledgement.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace tovrin::py {

// The class object, created on first use; NULL with the error set.
PyTypeObject* attached_steps_type();

}  // namespace tovrin::py
