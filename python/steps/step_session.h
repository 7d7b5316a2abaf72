// SPDX-License-Identifier: Apache-2.0
// StepSession: one attempt's durable steps as Python holds them. It wraps
// a core session behind GuardedStepSession's mutex; every method releases
// the GIL before that mutex is taken, so a store that
// blocks (a database request, a relay waiting for its answer) never holds
// up other Python threads. A session whose operation ended abnormally is
// broken for good ("step session is poisoned").
//
// THREAD SAFETY: the GIL is never held while the session mutex is taken
// or waited for.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/steps/step_session.h"

namespace tovrin::py {

// The class object, created on first use; NULL with the error set.
PyTypeObject* step_session_type();

// A new StepSession owning `session`; NULL with the error set.
PyObject* wrap_step_session(steps::StepSession session);

}  // namespace tovrin::py
