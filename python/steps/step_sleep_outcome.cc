// SPDX-License-Identifier: Apache-2.0
// The StepSleepOutcome class: three read-only attributes and a repr.
#include "python/steps/step_sleep_outcome.h"

#include "python/binding/class_builder.h"
#include "python/py_queue/py_values.h"

namespace tovrin::py {

namespace {

// Presents the core's sleep result to Python as a read-only object. wrap_step_sleep_outcome moves
// the result into a new instance of a class built on first use, and the getters and the repr read
// it from there. Nothing here acts on the outcome; stopping the task when `elapsed` is false is
// left to the caller.
const steps::SleepResult& outcome(PyObject* self) {
  return value_of<steps::SleepResult>(self);
}

PyObject* get_elapsed(PyObject* self) { return py_bool(outcome(self).elapsed); }
PyObject* get_step_key(PyObject* self) { return py_str(outcome(self).step_key); }
PyObject* get_wake_at(PyObject* self) { return py_int(outcome(self).wake_at); }

PyObject* outcome_repr(PyObject* self) {
  const steps::SleepResult& o = outcome(self);
  // Written in Python's spelling, for example StepSleepOutcome(elapsed=False, step_key='nap',
  // wake_at=1005000).
  return py_str("StepSleepOutcome(elapsed=" +
                std::string(o.elapsed ? "True" : "False") + ", step_key='" +
                o.step_key + "', wake_at=" + std::to_string(o.wake_at) + ")");
}

#define TOVRIN_ATTR(name, fn) \
  PyGetSetDef { const_cast<char*>(name), &getter_entry<fn>, nullptr, nullptr, nullptr }

// The macro leaves the setter slot null, so assigning to one of these attributes raises
// AttributeError.
const PyGetSetDef kAttributes[] = {
    TOVRIN_ATTR("elapsed", get_elapsed),
    TOVRIN_ATTR("step_key", get_step_key),
    TOVRIN_ATTR("wake_at", get_wake_at),
};

#undef TOVRIN_ATTR

}  // namespace

PyTypeObject* step_sleep_outcome_type() {
  // Kept for the life of the process. A failed build leaves it NULL, so the next call tries again.
  static PyObject* type = nullptr;
  if (type == nullptr) {
    ClassDef def;
    def.name = "tovrin._tovrin.StepSleepOutcome";
    def.doc = "Outcome of a sleep, as the shell sees it.";
    def.basicsize = sizeof(Instance<steps::SleepResult>);
    def.dealloc = &instance_dealloc<steps::SleepResult>;
    def.repr = &repr_entry<outcome_repr>;
    def.attribute_blocks = {kAttributes};
    type = build_class(def);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* wrap_step_sleep_outcome(steps::SleepResult result) {
  PyTypeObject* type = step_sleep_outcome_type();
  if (type == nullptr) return nullptr;
  return wrap_value(type, std::move(result));
}

}  // namespace tovrin::py
