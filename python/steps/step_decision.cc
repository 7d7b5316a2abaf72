// SPDX-License-Identifier: Apache-2.0
// The StepDecision class: three read-only attributes and a repr.
#include "python/steps/step_decision.h"

#include "python/binding/class_builder.h"
#include "python/py_queue/py_values.h"

namespace tovrin::py {

namespace {

// Carries one begin_run decision through Python and back. wrap_step_decision moves the value into
// a new instance, the getters and the repr read it in place, and step_decision_of recovers it when
// the object is handed to commit_run. The open step has no getter and does not show in the repr,
// so Python code holds it without seeing it.
const StepDecisionValue& decision(PyObject* self) {
  return value_of<StepDecisionValue>(self);
}

PyObject* get_memoized(PyObject* self) {
  const StepDecisionValue& d = decision(self);
  // Tests whether a result was recorded, not its size: an empty recorded result is still returned
  // as bytes, and None means only that nothing was recorded.
  if (!d.memoized) Py_RETURN_NONE;
  return py_bytes(*d.memoized);
}
PyObject* get_step_key(PyObject* self) { return py_str(decision(self).step_key); }
PyObject* get_idempotency_key(PyObject* self) {
  return py_str(decision(self).idempotency_key);
}

PyObject* decision_repr(PyObject* self) {
  const StepDecisionValue& d = decision(self);
  std::string s = "StepDecision(step_key='" + d.step_key + "', ";
  // Shows the length and not the content, for example memoized=12 bytes.
  s += d.memoized ? "memoized=" + std::to_string(d.memoized->size()) + " bytes)"
                  : std::string("memoized=None)");
  return py_str(s);
}

#define TOVRIN_ATTR(name, fn, doc) \
  PyGetSetDef { const_cast<char*>(name), &getter_entry<fn>, nullptr, doc, nullptr }

const PyGetSetDef kAttributes[] = {
    TOVRIN_ATTR("memoized", get_memoized,
                "The recorded result bytes, or None when the step must run."),
    TOVRIN_ATTR("step_key", get_step_key, "The step's key."),
    TOVRIN_ATTR("idempotency_key", get_idempotency_key,
                "The key to hand a downstream service: run key, ':', step key."),
};

#undef TOVRIN_ATTR

}  // namespace

PyTypeObject* step_decision_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) {
    ClassDef def;
    def.name = "tovrin._tovrin.StepDecision";
    def.doc =
        "What `begin_run` decided, and the token `commit_run` needs back.";
    def.basicsize = sizeof(Instance<StepDecisionValue>);
    def.dealloc = &instance_dealloc<StepDecisionValue>;
    def.repr = &repr_entry<decision_repr>;
    def.attribute_blocks = {kAttributes};
    type = build_class(def);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

PyObject* wrap_step_decision(StepDecisionValue value) {
  PyTypeObject* type = step_decision_type();
  if (type == nullptr) return nullptr;
  return wrap_value(type, std::move(value));
}

const StepDecisionValue* step_decision_of(PyObject* obj) {
  PyTypeObject* type = step_decision_type();
  if (type == nullptr) {
    // The caller is promised nullptr without an error set, so a failed class build is dropped and
    // looks like a wrong type.
    PyErr_Clear();
    return nullptr;
  }
  // value_of trusts the object's layout, so the type is compared first. The match is exact: an
  // instance of a subclass is refused too.
  if (Py_TYPE(obj) != type) return nullptr;
  return &value_of<StepDecisionValue>(obj);
}

}  // namespace tovrin::py
