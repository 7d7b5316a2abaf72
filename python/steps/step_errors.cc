// SPDX-License-Identifier: Apache-2.0
// The translation table from core errors to step exceptions.
#include "python/steps/step_errors.h"

#include "python/binding/errors.h"
#include "python/binding/ref.h"

namespace tovrin::py {

// Turns a core error into a Python exception in two stages. step_error_class picks a class name
// and a retry flag from the error's kind, then raise_step_error looks that class up in the
// package, calls it and sets the instance as the current error. Callers can return its NULL
// directly.
StepErrorClass step_error_class(const CoreError& error) {
  switch (error.kind()) {
    case ErrorKind::kStorage:
      // A refused row is a fault of the request, not of the store's reach.
      if (error.is_unique_violation()) return {"StepError", false};
      return {"StepUnavailableError", true};
    case ErrorKind::kJson:
    case ErrorKind::kTaskNotRegistered:
    case ErrorKind::kSerialization:
    case ErrorKind::kConfig:
    case ErrorKind::kContractTooOld:
    case ErrorKind::kPlain:
    case ErrorKind::kPermanent:
      return {"StepError", false};
    case ErrorKind::kClaimLost:
      return {"StepSupersededError", false};
    case ErrorKind::kStepDivergence:
    case ErrorKind::kStepSequenceChanged:
      return {"StepDivergedError", false};
    case ErrorKind::kStepLimit:
      return {"StepLimitExceededError", false};
    // A kind without a case of its own counts as retryable, so a new permanent kind must be listed
    // above.
    default:
      return {"StepUnavailableError", true};
  }
}

PyObject* raise_step_error(const CoreError& error) {
  const StepErrorClass cls = step_error_class(error);
  const std::string& message = error.message();
  // Failures are not handled one by one: a step whose input is missing is skipped, and the single
  // test of `instance` below catches them all.
  Ref module = Ref::steal(PyImport_ImportModule("tovrin.steps.errors"));
  Ref type = module ? Ref::steal(PyObject_GetAttrString(
                          module.get(), std::string(cls.name).c_str()))
                    : Ref();
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(
      message.data(), static_cast<Py_ssize_t>(message.size())));
  Ref args = text ? Ref::steal(PyTuple_Pack(1, text.get())) : Ref();
  Ref kwargs = Ref::steal(PyDict_New());
  Ref instance;
  if (type && args && kwargs &&
      PyDict_SetItemString(kwargs.get(), "should_retry",
                           cls.should_retry ? Py_True : Py_False) == 0) {
    instance = Ref::steal(PyObject_Call(type.get(), args.get(), kwargs.get()));
  }
  if (!instance) {
    PyErr_Clear();
    return raise_runtime(error);
  }
  // Passing the finished instance with its own type makes Python raise that object as it is, so
  // its should_retry flag survives.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.get())),
                  instance.get());
  return nullptr;
}

}  // namespace tovrin::py
