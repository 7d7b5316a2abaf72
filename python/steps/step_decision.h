// SPDX-License-Identifier: Apache-2.0
// StepDecision: what StepSession.begin_run decided for one step, handed to
// Python and back. A memoized decision carries the recorded result; a fresh
// one carries, hidden, the open step (key, position, kind) that commit_run
// returns to the session. The position never reaches Python, so a caller
// cannot invent a commit for a step it was not handed.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "core/json/json.h"
#include "core/steps/recorded_step.h"

namespace tovrin::py {

struct StepDecisionValue {
  std::string step_key;
  std::string idempotency_key;
  std::optional<Bytes> memoized;
  std::optional<steps::OpenStep> open;  // fresh steps only
};

// The class object, created on first use; NULL with the error set.
PyTypeObject* step_decision_type();

// A new StepDecision holding `value`; NULL with the error set.
PyObject* wrap_step_decision(StepDecisionValue value);

// The value of `obj` when it is a StepDecision, else nullptr (no error
// set). Borrowed: valid while `obj` lives.
const StepDecisionValue* step_decision_of(PyObject* obj);

}  // namespace tovrin::py
