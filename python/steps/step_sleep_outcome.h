// SPDX-License-Identifier: Apache-2.0
// StepSleepOutcome: what a durable sleep settled, as Python sees it.
// `elapsed` true: the recorded deadline has passed and the attempt carries
// on. False: storage holds the job Pending until `wake_at` and the task
// must stop at once (the package raises its sleep signal).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/steps/step_session.h"

namespace tovrin::py {

// The class object, created on first use; NULL with the error set.
PyTypeObject* step_sleep_outcome_type();

// A new StepSleepOutcome; NULL with the error set.
PyObject* wrap_step_sleep_outcome(steps::SleepResult result);

}  // namespace tovrin::py
