// SPDX-License-Identifier: Apache-2.0
#include "python/worker/coroutine_executor.h"

#include <utility>

#include "python/binding/errors.h"
#include "python/binding/gil.h"
#include "python/worker/result_sender.h"

namespace tovrin::py::worker {

// Creates the Python coroutine executor on demand and hands it out once to be stopped. The
// constructor only takes references; get() builds and starts the executor on its first successful
// call and returns that same object afterwards. take_for_stop() closes this object and moves the
// executor out, after which get() raises RuntimeError.
CoroutineExecutor::CoroutineExecutor(PyObject* registry, PyObject* steps,
                                     sync::Sender<scheduler::JobResult> results,
                                     std::uint64_t slots)
    : registry_(Ref::borrow(registry)),
      steps_(Ref::borrow(steps)),
      results_(std::move(results)),
      slots_(slots) {}

CoroutineExecutor::~CoroutineExecutor() {
  // Python objects can no longer be touched during finalization, so the references are leaked.
  if (interpreter_finalizing()) {
    (void)registry_.release();
    (void)steps_.release();
    (void)executor_.release();
    return;
  }
  GilHold gil;
  // Cleared by hand because members are destroyed after `gil` is gone, when a decref would run
  // without the GIL.
  registry_ = Ref();
  steps_ = Ref();
  executor_ = Ref();
}

PyObject* CoroutineExecutor::get() {
  if (executor_) return executor_.get();
  if (closed_ || !results_) {
    PyErr_SetString(PyExc_RuntimeError,
                    "the worker is stopping: no coroutine starts now");
    return nullptr;
  }
  // Each step runs only if the one before it succeeded, so the first Python error stays set for
  // the caller.
  Ref sender = Ref::steal(wrap_result_sender(*results_, deadlines_));
  Ref module =
      sender ? Ref::steal(PyImport_ImportModule("tovrin.async_support.executor"))
             : Ref();
  Ref executor_class =
      module ? Ref::steal(PyObject_GetAttrString(module.get(), "AsyncTaskExecutor"))
             : Ref();
  Ref context = executor_class
                    ? Ref::steal(PyImport_ImportModule("tovrin.context"))
                    : Ref();
  Ref queue_ref =
      context ? Ref::steal(PyObject_GetAttrString(context.get(), "_queue_ref"))
              : Ref();
  Ref executor = queue_ref
                     ? Ref::steal(PyObject_CallFunction(
                           executor_class.get(), "OOOKO", sender.get(),
                           registry_.get(), queue_ref.get(),
                           static_cast<unsigned long long>(slots_), steps_.get()))
                     : Ref();
  Ref started = executor ? Ref::steal(PyObject_CallMethod(executor.get(),
                                                          "start", nullptr))
                         : Ref();
  if (!started) return nullptr;
  // Stored only once start() succeeded: a failed start leaves this empty, and the next get()
  // builds everything anew.
  executor_ = std::move(executor);
  return executor_.get();
}

Ref CoroutineExecutor::take_for_stop() {
  closed_ = true;
  // Its sender keeps the result channel open; the run no longer needs it.
  results_.reset();
  return std::move(executor_);
}

}  // namespace tovrin::py::worker
